#!/usr/bin/env bash
# Builds the front end into web/dist, then configures and builds one native build tree (the
# embedded asset table is generated from web/dist).
# Usage: scripts/build.sh [--test-hooks] [build-dir] [extra cmake args...]
# Environment: VIREL_JOBS (parallel jobs), VIREL_BUILD_TARGET (one target instead of all).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
hooks=OFF
if [ "${1:-}" = "--test-hooks" ]; then hooks=ON; shift; fi
dir=${1:-$here/build}; shift || true
# A built-in value the front end needs, from the CMake cache setting of the same name: a -D on this
# command line first, then the build folder's cache, then the default in CMakeLists.txt.
cmake_setting() {
  local name=$1 arg value=""
  for arg in "$@"; do
    case $arg in -D"$name"=* | -D"$name":*=*) value=${arg#*=} ;; esac
  done
  if [ -z "$value" ] && [ -f "$dir/CMakeCache.txt" ]; then
    value=$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt" | head -n1)
  fi
  if [ -z "$value" ]; then
    value=$(sed -n "s/^set($name \"\([^\"]*\)\" CACHE.*/\1/p" "$here/CMakeLists.txt" | head -n1)
  fi
  printf '%s' "$value"
}
if [ -f "$here/web/package.json" ]; then
  if [ "$hooks" = ON ]; then export VITE_VIREL_TEST_HOOKS=1; else unset VITE_VIREL_TEST_HOOKS; fi
  VITE_VIREL_SUPPORT_EMAIL=$(cmake_setting VIREL_SUPPORT_EMAIL "$@")
  VITE_VIREL_SERVICE_ORIGIN=$(cmake_setting VIREL_ACCOUNT_API_ORIGIN "$@")
  VITE_VIREL_HELP_ORIGIN=$(cmake_setting VIREL_HELP_ORIGIN "$@")
  VITE_VIREL_RELEASE_NOTES_URL=$(cmake_setting VIREL_RELEASE_NOTES_URL "$@")
  export VITE_VIREL_SUPPORT_EMAIL VITE_VIREL_SERVICE_ORIGIN VITE_VIREL_HELP_ORIGIN VITE_VIREL_RELEASE_NOTES_URL
  # web/dist is rebuilt only when its inputs (every file of web/ but node_modules and dist, and
  # the test-hooks switch) changed since it was last built: an untouched dist also spares the
  # asset packing and the relink that follow it.
  stamp="$here/web/.dist-inputs"
  inputs=$(
    cd "$here/web"
    {
      echo "test-hooks=$hooks"
      echo "support-email=$VITE_VIREL_SUPPORT_EMAIL service-origin=$VITE_VIREL_SERVICE_ORIGIN"
      echo "help-origin=$VITE_VIREL_HELP_ORIGIN release-notes=$VITE_VIREL_RELEASE_NOTES_URL"
      find . \( -path ./node_modules -o -path ./dist -o -name .dist-inputs \) -prune -o -type f -print0 |
        sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
  )
  if [ -f "$here/web/dist/index.html" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs" ]; then
    echo "build: front end unchanged, not rebuilt"
  else
    echo "build: building the front end (web/dist)"
    rm -f "$stamp"
    (cd "$here/web" && npm run --silent build >/dev/null)
    echo "$inputs" >"$stamp"
  fi
fi
# -O2: GCC 12 at -O3 raises false -Wrestrict errors inside libstdc++'s string code.
# Compiler cache outside the clone, shared by every checkout on this machine: paths are made
# relative to the checkout so a fresh clone in another folder still hits.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DVIREL_TEST_HOOKS=$hooks "$@" >/dev/null
# VIREL_BUILD_TARGET: build only that target (the run script builds the program alone).
target=()
if [ -n "${VIREL_BUILD_TARGET:-}" ]; then target=(--target "$VIREL_BUILD_TARGET"); fi
echo "build: native build in $dir${VIREL_BUILD_TARGET:+ (target $VIREL_BUILD_TARGET)}"
cmake --build "$dir" -j "${VIREL_JOBS:-$(nproc)}" "${target[@]}"
