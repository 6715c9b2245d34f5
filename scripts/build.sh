#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}; shift || true
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run --silent build)
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREL_TEST_HOOKS=ON "$@" >/dev/null
cmake --build "$dir" -j "${VIREL_JOBS:-$(nproc)}"
