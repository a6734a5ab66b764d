#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages
# already present are left alone.
#   setup.sh            everything: run time, build and tests
#   setup.sh --runtime  only what the installed program needs to run
#   setup.sh --list runtime|build|test   prints that group, one a line
set -euo pipefail

# What the program itself loads at run time (the Debian package's
# dependencies, besides the C and C++ runtimes every system has).
runtime_packages=(
  librtaudio6                       # audio device output
  libjack-jackd2-0 libasound2       # the audio layers RtAudio and the program reach
  libx11-6                          # editor windows
)
build_packages=(
  build-essential cmake ninja-build pkg-config
  file                              # cpack's search for the package's dependencies
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  juce-modules-source-data          # the VST3 SDK subset the host builds on
  librtaudio-dev libjack-jackd2-dev libx11-dev
  dpf-source                        # an independently written test instrument
  clang libclang-rt-14-dev          # fuzz targets
)
test_packages=(
  jackd2                            # JACK: the tests' audio device
  zam-plugins                       # real third-party VST3 effects
  xvfb x11-utils imagemagick openbox wmctrl xdotool   # editor tests and screenshots
  sox                               # the example's WAV file and picture; the WAV tests' independent reader and writer
)

case "${1:-}" in
  --list)
    group="${2:-}"
    case "$group" in
      runtime) printf '%s\n' "${runtime_packages[@]}" ;;
      build) printf '%s\n' "${build_packages[@]}" ;;
      test) printf '%s\n' "${test_packages[@]}" ;;
      *) echo "usage: setup.sh --list runtime|build|test" >&2; exit 2 ;;
    esac
    exit 0 ;;
  --runtime) packages=("${runtime_packages[@]}") ;;
  "") packages=("${runtime_packages[@]}" "${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: setup.sh [--runtime | --list runtime|build|test]" >&2; exit 2 ;;
esac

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
