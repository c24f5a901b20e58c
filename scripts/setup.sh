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
  libsqlite3-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  # GUI
  libimgui-dev libstb-dev libwebp-dev zlib1g-dev libsdl2-dev libgl-dev libgl1-mesa-dri xvfb xauth
  fonts-inter fonts-dejavu-core python3-fonttools python3-brotli zenity
  # audio
  libopus-dev libwebrtc-audio-processing-dev libspeexdsp-dev libsoxr-dev
  # link previews
  libcurl4-openssl-dev libgumbo-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  # window tests: closing the program's window from outside
  xdotool
  # benchmarks only: ngtcp2's example client and server, and openssl for their certificates
  # (bench/handshake_vs_ngtcp2.sh)
  ngtcp2-client ngtcp2-server openssl
)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: this script installs Debian 12 packages with apt-get, which this system lacks." >&2
  echo "setup: install the equivalents of these packages by hand: ${PACKAGES[*]} npm" >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm fetches the icon font at build time; a machine with its own Node.js keeps its npm
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]} == 0)); then exit 0; fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: installing them needs root, and sudo is not installed. As root, run:" >&2
    echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    echo "setup: (or: su -c 'bash $(realpath "$0")'), then run this again." >&2
    exit 1
  fi
fi

# The process holding one of the package manager's locks, if any (read from /proc/locks).
lock_holder() {
  local f ino
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [ -e "$f" ] || continue
    ino=$(stat -c %i "$f")
    awk -v ino="$ino" '$2 != "->" { split($6, id, ":"); if (id[3] == ino) { print $5; exit } }' /proc/locks
  done | head -n 1
}

# Waits while another package manager (an automatic update, another apt-get) holds the lock.
wait_for_package_manager() {
  local pid said=0
  while pid=$(lock_holder) && [ -n "$pid" ]; do
    if [ "$said" = 0 ]; then
      echo "setup: another package manager is running ($(ps -o comm= -p "$pid" 2>/dev/null || echo "process $pid")); waiting for it to finish..." >&2
      said=1
    fi
    sleep 3
  done
  if [ "$said" = 1 ]; then echo "setup: the package manager is free again" >&2; fi
}

# apt itself also waits (with its own message) when a lock is taken between the check and the call.
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
echo "setup: installing ${missing[*]}"
wait_for_package_manager
"${APT[@]}" update
wait_for_package_manager
"${APT[@]}" install -y --no-install-recommends "${missing[@]}"
