#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite: native unit tests, the front end's
# tests, the end-to-end tests, and the native unit tests of the core libraries under ASan+UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
started=$(date +%s)
echo "== $(date +%T) set-up"
bash scripts/setup.sh

status=0
failed_steps=()
run() { echo "== $(date +%T) $*"; "$@" || { echo "FAILED: $*"; status=1; failed_steps+=("$*"); }; }
# What failed is repeated at the very end, where a log cut down to its tail still shows it.
summary_dir=$(mktemp -d /tmp/virel-test-summary-XXXXXX)
ctest_failures() { # build-dir
  local list="$1/Testing/Temporary/LastTestsFailed.log"
  # ctest leaves the list of an earlier failed run in place when this one passes.
  if [ "$status" -ne 0 ] && [ "$list" -nt "$summary_dir" ] && [ -s "$list" ]; then
    sed "s|^|  ctest $(basename "$1"): |" "$list" >>"$summary_dir/failures"
  fi
}

run /usr/bin/python3 scripts/check_includes.py
# Two trees, each compiled in batches (VIREL_UNITY_BUILD: a cold run on a small machine spends
# about half the compile time that file-by-file builds take):
# - "build": the test hooks, for the unit, front-end and end-to-end suites. -O1: those suites need
#   no more, and it compiles in about a third less time than -O2. Benchmarks are left to the
#   other tree.
# - "build-asan": ASan+UBSan, and the release configuration (no test hooks), unoptimised with line
#   tables. Its "core" tests run under the sanitizers, and since it builds every target (program,
#   tests, benchmarks) without the test hooks, it is also the check that the release configuration
#   builds: a test or a tool that reaches a switch compiled only into test-hook builds breaks it.
#   It is configured with cmake directly, so web/dist (the test-hook one) is not rebuilt; only the
#   embedded pages differ from a release.
# The second tree builds in the background at the lowest priority, from the moment the front end
# is built: it takes what the first tree's build leaves (its serial steps) and then what its suites
# leave (they wait on windows, the service stand-in, timers). Its output goes to a log, shown when
# it fails.
first_tree=(-DVIREL_UNITY_BUILD=ON -DVIREL_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
echo "== $(date +%T) build (test hooks): front end"
VIREL_BUILD_TARGET=virel_asset_pack bash scripts/build.sh --test-hooks "$here/build" "${first_tree[@]}"

sanitizer_tree=(-DVIREL_UNITY_BUILD=ON -DVIREL_SANITIZERS=ON -DVIREL_TEST_HOOKS=OFF -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  sanitizer_tree+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
asan_log="$summary_dir/build-asan.log"
echo "== $(date +%T) build (sanitizers, release configuration) starts in the background"
{
  nice -n 19 cmake -S "$here" -B "$here/build-asan" -G Ninja "${sanitizer_tree[@]}" &&
    nice -n 19 cmake --build "$here/build-asan" -j "${VIREL_JOBS:-$(nproc)}"
} >"$asan_log" 2>&1 &
asan_job=$!

echo "== $(date +%T) build (test hooks)"
bash scripts/build.sh --test-hooks "$here/build" "${first_tree[@]}"
run ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" --timeout 300
ctest_failures "$here/build"

if [ -f web/package.json ]; then
  run bash -c "cd web && npx vitest run"
fi

# pytest's own temporary folder is private to this run: by default every run of the same user shares
# /tmp/pytest-of-<user>, and a run that starts there deletes older runs' folders, even in-use ones.
pytest_tmp=$(mktemp -d /tmp/virel-pytest-XXXXXX)
if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  run env VIREL_BUILD_DIR="$here/build" VIREL_E2E_PATIENCE="${VIREL_E2E_PATIENCE:-2}" /usr/bin/python3 -m pytest -q -rfE \
    --junitxml "$summary_dir/pytest.xml" --basetemp "$pytest_tmp/t" tests/e2e tests/service
elif [ -d tests/service ] && ls tests/service/test_*.py >/dev/null 2>&1; then
  run /usr/bin/python3 -m pytest -q -rfE --junitxml "$summary_dir/pytest.xml" --basetemp "$pytest_tmp/t" tests/service
fi
if [ -f "$summary_dir/pytest.xml" ]; then
  /usr/bin/python3 - "$summary_dir/pytest.xml" >>"$summary_dir/failures" <<'PY' || true
import sys, xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).iter("testcase"):
    for outcome in ("failure", "error"):
        found = case.find(outcome)
        if found is not None:
            message = (found.get("message") or "").splitlines()[0][:200] if found.get("message") else ""
            print(f"  pytest {outcome}: {case.get('classname')}::{case.get('name')}  {message}")
PY
fi
rm -rf "$pytest_tmp"

# Wait for the background trees; a tree that failed to build shows the end of its log here.
finish_background() { # name job log
  echo "== $(date +%T) waiting for the background build ($1)"
  if wait "$2"; then
    echo "== $(date +%T) background build ($1) done"
    return 0
  fi
  echo "FAILED: background build ($1); the end of its log ($3):"
  tail -n 80 "$3"
  status=1
  failed_steps+=("build ($1)")
  return 1
}

if finish_background "sanitizers, release configuration" "$asan_job" "$asan_log"; then
  run ctest --test-dir "$here/build-asan" --output-on-failure -j "$(nproc)" --timeout 600 -L core
  ctest_failures "$here/build-asan"
fi

echo "== $(date +%T) summary, $(( $(date +%s) - started )) s in all"
if [ "$status" -eq 0 ]; then
  echo "every step passed"
else
  printf 'failed step: %s\n' "${failed_steps[@]}"
  cat "$summary_dir/failures" 2>/dev/null || true
fi
rm -rf "$summary_dir"
exit $status
