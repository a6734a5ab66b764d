#!/usr/bin/env bash
# Sets everything up and runs every test: a normal build, an AddressSanitizer
# + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the
# threaded tests. Exits non-zero on the first failing stage.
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
stage asan address
stage tsan thread -L threaded
