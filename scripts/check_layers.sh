#!/usr/bin/env bash
# Prints the include graph between the top-level folders of a source tree
# (one line per folder: "folder -> folders it includes") and fails when the
# graph has a cycle, naming one. A quoted include whose first component is a
# folder of the tree ("engine/audio_graph.h") is an edge; any other include
# (system headers, a file's neighbours) is not.
#
# Usage: check_layers.sh [source-root]   (default: src/ next to this script)
set -euo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [[ ! -d $root ]]; then
    echo "check_layers: no folder $root" >&2
    exit 2
fi
root=${root%/}

declare -A edges=()  # "from to" -> 1
folders=()
for dir in "$root"/*/; do
    folders+=("$(basename "$dir")")
done
declare -A isFolder=()
for folder in "${folders[@]}"; do
    isFolder[$folder]=1
done

for from in "${folders[@]}"; do
    while IFS= read -r target; do
        to=${target%%/*}
        if [[ $to != "$target" && -n ${isFolder[$to]:-} && $to != "$from" ]]; then
            edges["$from $to"]=1
        fi
    done < <(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' \
                 --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
                 "$root/$from" 2>/dev/null | sed -E 's/.*"([^"]+)".*/\1/' || true)
done

# The folders each folder includes, sorted.
declare -A targets=()
for folder in "${folders[@]}"; do
    list=()
    for to in "${folders[@]}"; do
        [[ -n ${edges["$folder $to"]:-} ]] && list+=("$to")
    done
    targets[$folder]="${list[*]:-}"
    echo "$folder -> ${targets[$folder]}"
done

# Peel off folders that include nothing still left; what remains lies on or
# leads into a cycle.
declare -A left=()
for folder in "${folders[@]}"; do
    left[$folder]=1
done
removed=1
while ((removed)); do
    removed=0
    for folder in "${!left[@]}"; do
        leaf=1
        for to in ${targets[$folder]}; do
            if [[ -n ${left[$to]:-} ]]; then
                leaf=0
                break
            fi
        done
        if ((leaf)); then
            unset "left[$folder]"
            removed=1
        fi
    done
done

if ((${#left[@]} == 0)); then
    echo "The folder include graph is acyclic."
    exit 0
fi

# Walk from a remaining folder along remaining edges until a folder repeats.
mapfile -t remaining < <(printf '%s\n' "${!left[@]}" | sort)
walk=("${remaining[0]}")
declare -A seenAt=(["${remaining[0]}"]=0)
while true; do
    current=${walk[-1]}
    next=""
    for to in ${targets[$current]}; do
        if [[ -n ${left[$to]:-} ]]; then
            next=$to
            break
        fi
    done
    if [[ -n ${seenAt[$next]:-} ]]; then
        cycle=("${walk[@]:${seenAt[$next]}}" "$next")
        break
    fi
    seenAt[$next]=${#walk[@]}
    walk+=("$next")
done
cycleText=${cycle[*]}
echo "Include cycle: ${cycleText// / -> }" >&2
exit 1
