#!/usr/bin/env bash
# Writes docs/conformance.md: the conformance sweep's table of every VST3
# audio class on this machine (/usr/lib/vst3, VELL_CONFORMANCE_PATH and the
# project's test bundles) and what each step found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 8 --target vell-plugin-host vell_test_plugins conformance_sweep_test
VELL_CONFORMANCE_TABLE="$PWD/docs/conformance.md" "$build/tests/conformance/conformance_sweep_test"
echo "Wrote docs/conformance.md"
