#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. Arguments go to the client (e.g. --dev 0).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh --target kelu)
exec "$dir/src/client/kelu" "$@"
