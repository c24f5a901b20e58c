#!/usr/bin/env bash
# Loopback handshake time of our endpoint beside ngtcp2's example client and server, in one run.
# Needs the ngtcp2-client and ngtcp2-server packages (scripts/setup.sh installs them) and the
# openssl command for the example programs' Ed25519 certificates (they cannot use raw keys).
#   bench/handshake_vs_ngtcp2.sh [BUILD_DIR] [COUNT]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
count="${2:-400}"
cmake --build "$build" -j 4 --target bench_handshake_probe >/dev/null
certs="$(mktemp -d)"
trap 'rm -rf "$certs"' EXIT
for side in s c; do
  openssl genpkey -algorithm ed25519 -out "$certs/${side}key.pem" 2>/dev/null
  openssl req -new -x509 -key "$certs/${side}key.pem" -out "$certs/${side}cert.pem" -days 2 -subj "/CN=bench-$side" 2>/dev/null
done
"$build/bench/bench_handshake_probe" --count "$count" --certs "$certs"
