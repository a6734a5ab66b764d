#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its
# example. Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  juce-modules-source-data          # the VST3 SDK subset the host builds on
  librtaudio-dev                    # audio device output
  jackd2 libjack-jackd2-dev         # JACK: the tests' audio device
  libx11-dev                        # editor windows
  zam-plugins                       # real third-party VST3 effects
  dpf-source                        # an independently written test instrument
  xvfb x11-utils imagemagick openbox wmctrl xdotool   # editor tests and screenshots
  sox                               # the example's WAV file and picture
  clang libclang-rt-14-dev          # fuzz targets
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# jackd2 asks whether to enable real-time limits; answer it up front.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
