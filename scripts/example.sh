#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds the program and the example
# synth, renders the example arrangement (examples/arrangement) and leaves a
# WAV file of it, with a spectrogram, in out/example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja >/dev/null
cmake --build build/release -j "$(nproc)" --target vell-plugin-host VellExampleSynth
examples/arrangement/render_example.sh build/release out/example
sox out/example/example.wav -n remix 1,2 rate 16k \
  spectrogram -x 1000 -y 300 -z 80 -t "vell-plugin-host render: the example arrangement" -o out/example/example.png
seconds=$(printf '%.1f' "$(soxi -D out/example/example.wav)")
echo "Rendered $(pwd)/out/example/example.wav ($seconds s, 48 kHz stereo)" \
  "and its spectrogram out/example/example.png."
