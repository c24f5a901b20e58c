#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the whole test suite.
# KELU_SANITIZE=1 runs it under AddressSanitizer and UndefinedBehaviorSanitizer; KELU_TSAN=1 under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(KELU_WERROR="${KELU_WERROR:-1}" bash scripts/build.sh)
export SDL_AUDIODRIVER=dummy NO_COLOR=1
# The tests' HTTP servers listen on loopback: a proxy from the environment must not carry their requests.
export no_proxy='*' NO_PROXY='*'
echo "test: running the tests of $dir/" >&2
# Window tests need a display; give them a virtual one unless one is present.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
fi
exec ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
