#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with KELU_SANITIZE=1, build-tsan/ with KELU_TSAN=1).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; flags=()
if [ "${KELU_SANITIZE:-0}" = 1 ]; then dir=build-asan; flags+=(-DKELU_SANITIZE=ON); fi
if [ "${KELU_TSAN:-0}" = 1 ]; then dir=build-tsan; flags+=(-DKELU_TSAN=ON); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${KELU_BUILD_TYPE:-RelWithDebInfo}" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "$@"
echo "$dir"
