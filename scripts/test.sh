#!/usr/bin/env bash
# Sets everything up and runs every test: a normal build, its Debian package
# installed into a scratch root and run from there, an AddressSanitizer
# + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the
# threaded tests, and a short fuzzing pass over every fuzz target. Exits
# non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Each stage configures, builds and tests its preset (CMakePresets.json): the
# sanitizer trees build only what they run, the ThreadSanitizer one just the
# binaries labelled threaded.
stage() {  # stage PRESET
  local name=$1
  echo "== $name build"
  cmake --preset "$name" >/dev/null
  cmake --build --preset "$name" -j "$jobs"
  echo "== $name tests"
  ctest --preset "$name" -j "$jobs"
}

stage release
echo "== package"
bash scripts/package_check.sh build/release
stage asan
stage tsan

# About a minute of fuzzing in all, split over the targets and run two at a
# time, so that the stage stays well within a minute and a half; a crash or
# a violated property fails the run. Longer runs: fuzz/run.sh SECONDS.
echo "== fuzz"
targets=$(grep -c '^vell_add_fuzz_target(' fuzz/CMakeLists.txt)
FUZZ_JOBS=2 FUZZ_BUILD_JOBS="$jobs" bash fuzz/run.sh $(( (60 + targets - 1) / targets ))
