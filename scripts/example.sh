#!/usr/bin/env bash
# Sets everything up, builds the program and runs it on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja >/dev/null
cmake --build build/release -j "$(nproc)" --target vell-plugin-host
build/release/src/vell-plugin-host version
