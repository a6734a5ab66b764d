#!/usr/bin/env bash
# Renders the example arrangement with an already built tree: makes its drum
# clip with sox, fills the request template with absolute paths, renders it
# and turns the raw output into a WAV file.
#
# usage: render_example.sh BUILD_DIR OUT_DIR
# Leaves OUT_DIR/example.raw, OUT_DIR/example.wav and, in OUT_DIR/work, the
# clip and the request; prints the render's last line.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2/work"
out=$(cd "$2" && pwd)
work="$out/work"
rate=48000

# -R seeds sox's noise generator with a fixed value, the same clip every
# time; -V1 keeps it to failures (padding that a trim then cuts is warned of).
sox() { command sox -V1 -R "$@"; }

one_shot() {  # one_shot NAME SOX-SYNTH-AND-EFFECTS...
  local name=$1
  shift
  sox -n -r "$rate" -c 1 -b 16 "$work/$name.wav" "$@"
}
one_shot kick synth 0.24 sine 150/42 fade q 0.002 0.24 0.2 gain -2
one_shot snare synth 0.16 noise gain -7 band 1900 1400 fade q 0.001 0.16 0.15
one_shot snareTone synth 0.09 sine 210/160 fade q 0.001 0.09 0.08 gain -10
one_shot hat synth 0.04 noise gain -17 highpass 7500 fade q 0.001 0.04 0.035
one_shot crash synth 1.6 noise gain -22 highpass 5000 fade q 0.001 1.6 1.55

# One eighth note of the pattern: the hits named, mixed at full level and cut
# or padded to exactly `frames` samples, so the clip follows the tempo map.
slot() {  # slot NAME FRAMES HIT...
  local name=$1 frames=$2
  shift 2
  if [ $# -gt 1 ]; then
    local inputs=()
    for hit in "$@"; do inputs+=(-v 1 "$work/$hit.wav"); done
    sox -m "${inputs[@]}" "$work/mix.wav"
  else
    cp "$work/$1.wav" "$work/mix.wav"
  fi
  sox "$work/mix.wav" "$work/$name.wav" pad 0 2 trim 0 "${frames}s"
}

# Bars 1-4 at 100 bpm, bars 5-8 at 125 bpm (eighths of 14400 and 11520
# frames), then one bar that only rings out: the transport's tempo map.
bar() {  # bar NAME FRAMES SLOT-HITS... (hits of one slot joined by '+')
  local name=$1 frames=$2 i=0
  shift 2
  local slots=()
  for hits in "$@"; do
    slot "$name.$i" "$frames" ${hits//+/ }
    slots+=("$work/$name.$i.wav")
    i=$((i + 1))
  done
  sox "${slots[@]}" "$work/$name.wav"
}
bar steady 14400 kick+hat hat snare+snareTone+hat hat kick+hat hat snare+snareTone+hat hat
bar driving 11520 kick+hat hat snare+snareTone+hat kick+hat kick+hat hat snare+snareTone+hat hat
slot end "$((8 * 11520))" kick crash
sox "$work/steady.wav" "$work/steady.wav" "$work/steady.wav" "$work/steady.wav" \
  "$work/driving.wav" "$work/driving.wav" "$work/driving.wav" "$work/driving.wav" \
  "$work/end.wav" "$work/drums.wav"

sed -e "s|@SYNTH@|$build/plugins/VellExampleSynth.vst3|" \
    -e "s|@ZAMVERB@|/usr/lib/vst3/ZamVerb.vst3|" \
    -e "s|@DRUMS@|$work/drums.wav|" \
    -e "s|@OUT@|$out/example.raw|" \
    "$here/arrangement.json.in" > "$work/request.json"

# Progress goes to the log; the last line says how it ended. ZamVerb reports
# on standard error while it loads, which the log keeps as well.
status=0
"$build/src/vell-plugin-host" render --request "$work/request.json" \
  > "$work/render.log" 2> "$work/render.err" || status=$?
tail -n 1 "$work/render.log"
[ "$status" -eq 0 ] || exit "$status"
sox -t raw -r "$rate" -e floating-point -b 32 -c 2 -L "$out/example.raw" "$out/example.wav"
