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
stage() {  # stage NAME SANITIZER [ctest arguments...]
  local name=$1 sanitizer=$2
  shift 2
  echo "== $name build"
  cmake -S . -B "build/$name" -G Ninja -DVELL_WERROR=ON -DVELL_SANITIZE="$sanitizer" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "== $name tests"
  (cd "build/$name" && ctest -j "$jobs" --no-tests=error --output-on-failure "$@")
}

stage release ""
echo "== package"
bash scripts/package_check.sh build/release
stage asan address
stage tsan thread -L threaded

# About a minute of fuzzing in all, split over the targets and run two at a
# time, so that the stage stays well within a minute and a half; a crash or
# a violated property fails the run. Longer runs: fuzz/run.sh SECONDS.
echo "== fuzz"
targets=$(grep -c '^vell_add_fuzz_target(' fuzz/CMakeLists.txt)
FUZZ_JOBS=2 FUZZ_BUILD_JOBS="$jobs" bash fuzz/run.sh $(( (60 + targets - 1) / targets ))
