#!/usr/bin/env bash
# Drives a headless session with play-notes.jsonl, one request every 0.3 s
# as an application would send them, and prints every answer.
#
#   examples/session/run.sh [--speakers] [BUILD_DIR]
#
# BUILD_DIR is the build tree holding the program and the example synth
# (default build/release). The session plays to a private JACK server on the
# dummy driver, so the engine runs on machines without a sound card too;
# --speakers plays to the system's default output instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
speakers=0
if [ "${1:-}" = "--speakers" ]; then
  speakers=1
  shift
fi
build=$(cd "${1:-$here/../../build/release}" && pwd)
host="$build/src/vell-plugin-host"
[ -x "$host" ] || { echo "no program at $host: build the project first" >&2; exit 1; }

if [ "$speakers" = 0 ] && command -v jackd >/dev/null; then
  export JACK_DEFAULT_SERVER="vell-example-$$"
  jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  jackd_pid=$!
  trap 'kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    jack_lsp -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1 && break
    sleep 0.02
  done
fi

sed "s#@PLUGIN_DIR@#$build/plugins#g" "$here/play-notes.jsonl" |
  while IFS= read -r line; do
    printf '%s\n' "$line"
    sleep 0.3
  done |
  "$host" session --headless
