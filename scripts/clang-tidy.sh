#!/usr/bin/env bash
# Runs the checks of .clang-tidy over the program's own sources (src/), with
# the flags a build tree compiled them with. Exits non-zero on any finding.
#   scripts/clang-tidy.sh [BUILD_DIR] [JOBS]     (default build/release, nproc)
# The build tree needs compile_commands.json (the top-level CMakeLists.txt
# asks for it) and must have been built, so that generated headers exist.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${2:-$(nproc)}
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "no $build/compile_commands.json: configure and build that tree first" >&2
  exit 2
fi
# clang does not know some of gcc's options; a copy of the database without
# them, holding only the program's sources.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$build/compile_commands.json" "$work/compile_commands.json" "$PWD/src/" <<'PY'
import json, sys
source, target, src = sys.argv[1:4]
gcc_only = ("-fvect-cost-model=",)
entries = []
for entry in json.load(open(source)):
    if not entry["file"].startswith(src):
        continue
    entry["command"] = " ".join(
        word for word in entry["command"].split(" ") if not word.startswith(gcc_only))
    entries.append(entry)
json.dump(entries, open(target, "w"), indent=1)
PY
files=$(python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$work/compile_commands.json")
run-clang-tidy -quiet -p "$work" -j "$jobs" $files
