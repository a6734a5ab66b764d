#!/usr/bin/env bash
# The layer check on tiny trees: one whose folders include each other in a
# circle (with a folder that only leads into it, and includes that are not
# edges), and the same tree with the back-edge removed.
# Usage: check_layers_test.sh CHECKER
set -euo pipefail
checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{core,engine,render,app/sub}
printf '#include <vector>\n#include "local.h"\n' > "$tree/core/word.h"
printf '#include "core/word.h"\n#include "render/loop.h"\n' > "$tree/engine/graph.h"
printf '#include "engine/graph.h"\n' > "$tree/render/loop.h"
printf '#  include "render/loop.h"\n#include "unknown/file.h"\n' > "$tree/app/sub/main.cpp"

failures=0
expect() {  # expect WHAT WANTED GOT
    if [[ $2 != "$3" ]]; then
        printf 'FAIL %s\n--- wanted\n%s\n--- got\n%s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

status=0
output=$(bash "$checker" "$tree" 2>&1) || status=$?
expect "exit status with a cycle" 1 "$status"
expect "graph and cycle" "app -> render
core -> 
engine -> core render
render -> engine
Include cycle: render -> engine -> render" "$output"

printf '#include "core/word.h"\n' > "$tree/engine/graph.h"
status=0
output=$(bash "$checker" "$tree" 2>&1) || status=$?
expect "exit status without a cycle" 0 "$status"
expect "graph without a cycle" "app -> render
core -> 
engine -> core
render -> engine
The folder include graph is acyclic." "$output"

status=0
bash "$checker" "$tree/missing" >/dev/null 2>&1 || status=$?
expect "exit status for a missing tree" 2 "$status"

((failures == 0)) && echo "check_layers: all cases pass"
exit $((failures > 0))
