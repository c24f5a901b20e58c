#!/usr/bin/env bash
# Configures and builds. The build's progress and errors go to standard error; the last line on
# standard output is the build folder (so `dir=$(bash scripts/build.sh)` works).
# Arguments go to `cmake --build` (e.g. --target kelu).
#
# Folders, one per kind of build, so that no build turns another into a different type:
#   build/            RelWithDebInfo (the default)
#   build-release/    KELU_BUILD_TYPE=Release (any other type T: build-<t>)
#   build-asan/       KELU_SANITIZE=1 (AddressSanitizer and UndefinedBehaviorSanitizer)
#   build-tsan/       KELU_TSAN=1 (ThreadSanitizer)
# KELU_WERROR=1 (or 0) turns warnings into errors (or back); when unset the folder keeps its setting.
set -euo pipefail
cd "$(dirname "$0")/.."

type=${KELU_BUILD_TYPE:-RelWithDebInfo}
dir=build
flags=()
if [ "${KELU_SANITIZE:-0}" = 1 ]; then dir=build-asan; flags+=(-DKELU_SANITIZE=ON); fi
if [ "${KELU_TSAN:-0}" = 1 ]; then dir=build-tsan; flags+=(-DKELU_TSAN=ON); fi
if [ "$type" != RelWithDebInfo ]; then dir="$dir-$(printf '%s' "$type" | tr '[:upper:]' '[:lower:]')"; fi
case "${KELU_WERROR:-}" in
  1) flags+=(-DKELU_WERROR=ON) ;;
  0) flags+=(-DKELU_WERROR=OFF) ;;
esac

first=0
if [ ! -f "$dir/build.ninja" ]; then first=1; fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${flags[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: configuring $dir/ failed (cmake's messages are above)" >&2
  exit 1
fi
if [ "$first" = 1 ]; then
  echo "build: first build in $dir/ ($type); this takes several minutes" >&2
fi
if ! cmake --build "$dir" -j "$(nproc)" "$@" >&2; then
  echo "build: the build in $dir/ failed (the compiler's messages are above)" >&2
  exit 1
fi
echo "$dir"
