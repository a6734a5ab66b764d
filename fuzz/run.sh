#!/usr/bin/env bash
# fuzz/run.sh [seconds-per-target] [target...]
#
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build/fuzz and
# runs each target for the given time (default 60 s; all targets when none
# is named). A run starts from the committed corpus in fuzz/corpus/<target>
# and writes the new inputs it finds to the scratch corpus
# build/fuzz-corpus/<target>, so the committed one only changes on purpose.
# Crashing inputs go to build/fuzz-artifacts/<target>/, logs to
# build/fuzz-logs/<target>.log. FUZZ_JOBS (default 1) targets run at once.
# FUZZ_OUT (default build) moves the scratch corpora, artifacts and logs
# elsewhere, so that a long run is not overwritten by a short one.
# Exits non-zero when any target found a crash, a timeout or a leak.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^vell_add_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi
jobs=${FUZZ_JOBS:-1}
out=${FUZZ_OUT:-build}

# The fuzz preset: clang, the fuzz targets and the bundles they load only.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-8}"

# Inputs of the file targets must be long enough to reach past the first
# 4096-frame window; the request targets are held below the size at which
# one input turns into thousands of requests; the other text targets use
# libFuzzer's default.
max_len() {
  case $1 in
    offline_audio_source) echo 24000 ;;
    pcm_pipe) echo 16000 ;;
    session_*|render_*) echo 16000 ;;
    *) echo 0 ;;
  esac
}

# The targets that run the engine and real plug-ins, which log to standard
# error (and whose plug-ins print their own complaints there): libFuzzer
# closes it for them and keeps its own reports, and the sanitizers', on a
# copy, so that the logs hold the findings rather than millions of lines.
fd_mask() {
  case $1 in
    session_*|render_*|plugin_state) echo 2 ;;
    *) echo 0 ;;
  esac
}

# The session and render targets share a dictionary per request kind.
dict_name() {
  case $1 in
    session_*) echo session ;;
    render_*) echo render ;;
    *) echo "$1" ;;
  esac
}

fuzz_one() {  # fuzz_one TARGET; leaves libFuzzer's exit status in the log folder
  local target=$1
  local scratch=$out/fuzz-corpus/$target artifacts=$out/fuzz-artifacts/$target
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
                 -max_len="$(max_len "$target")" -close_fd_mask="$(fd_mask "$target")"
                 -print_final_stats=1
                 -artifact_prefix="$artifacts/")
  local dict
  dict=fuzz/dict/$(dict_name "$target").dict
  [ -f "$dict" ] && options+=(-dict="$dict")
  local status=0
  # The first directory receives new inputs; the committed corpus is only read.
  "build/fuzz/fuzz/fuzz_$target" "${options[@]}" "$scratch" "fuzz/corpus/$target" \
    >"$out/fuzz-logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$out/fuzz-logs/$target.status"
}

summary() {  # summary TARGET
  local log=$out/fuzz-logs/$1.log
  local status runs seconds corpus
  status=$(cat "$out/fuzz-logs/$1.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  corpus=$(find "$out/fuzz-corpus/$1" -type f | wc -l)
  printf '%-22s %-6s %10s runs in %5s s, scratch corpus %s inputs\n' "$1" \
    "$([ "$status" = 0 ] && echo ok || echo FAILED)" "${runs:-?}" "${seconds:-?}" "$corpus"
  [ "$status" = 0 ]
}

for target in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/fuzz_$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  mkdir -p "$out/fuzz-corpus/$target" "$out/fuzz-artifacts/$target" "$out/fuzz-logs"
  rm -f "$out/fuzz-logs/$target.status"
done
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
  if summary "$target"; then
    passed=$((passed + 1))
  else
    grep -E 'ERROR|runtime error|fuzz property violated|Test unit written' \
      "$out/fuzz-logs/$target.log" | head -5 >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
