#!/usr/bin/env bash
# Installs every Debian 12 package the project needs: the one list of dependencies.
# Only missing packages are installed; the package index is refreshed once, and only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # runtime, crypto, codec
  libasio-dev libexpected-dev libsodium-dev libssl-dev librust-blake3-dev b3sum libunistring-dev
  # peer-to-peer transport
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libicu-dev
  # storage and configuration
  libsqlite3-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  # GUI
  libimgui-dev libstb-dev zlib1g-dev libsdl2-dev libgl-dev libgl1-mesa-dri xvfb xauth
  fonts-inter fonts-dejavu-core python3-fonttools python3-brotli zenity
  # audio
  libopus-dev libwebrtc-audio-processing-dev libspeexdsp-dev libsoxr-dev
  # link previews
  libcurl4-openssl-dev libgumbo-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # benchmarks only: ngtcp2's example client and server, and openssl for their certificates
  # (bench/handshake_vs_ngtcp2.sh)
  ngtcp2-client ngtcp2-server openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm fetches the icon font at build time; a machine with its own Node.js keeps its npm
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
