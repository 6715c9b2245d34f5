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
# The trees of this run are built in batches (VIREL_UNITY_BUILD): a cold run on a small machine
# spends about half the compile time that file-by-file builds take.
echo "== $(date +%T) build (test hooks)"
bash scripts/build.sh --test-hooks "$here/build" -DVIREL_UNITY_BUILD=ON

# The two other trees build in the background, at the lowest priority, while the first tree's
# suites run: those suites leave much of the machine idle (waiting on windows, the service
# stand-in, timers), and the builds take only what the tests leave. Their output goes to a log,
# shown when one fails.
# - The sanitizer pass covers the core libraries (label "core"); the GUI is left out of that tree.
#   Unoptimised with line tables only: it halves that tree's compile time on a 2-core machine.
# - Every target of the release configuration (no test hooks) must build as well: a test or a
#   tool that reaches a switch compiled only into test-hook builds breaks that tree alone. The
#   check is complete (every source compiled, every target linked) but cheap: unoptimised, without
#   debug info, through the same compiler cache, and with cmake directly so that web/dist (the
#   test-hook one built above) is not rebuilt; only the embedded asset table differs from a release.
asan_log="$summary_dir/build-asan.log"
echo "== $(date +%T) build (sanitizers) starts in the background"
nice -n 19 bash scripts/build.sh --test-hooks "$here/build-asan" -DVIREL_UNITY_BUILD=ON -DVIREL_SANITIZERS=ON \
  -DVIREL_BUILD_GUI=OFF -DVIREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  >"$asan_log" 2>&1 &
asan_job=$!
release_check=(-DVIREL_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0" -DVIREL_TEST_HOOKS=OFF)
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  release_check+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
release_log="$summary_dir/build-release-check.log"
echo "== $(date +%T) build (release configuration) starts in the background"
{
  nice -n 19 cmake -S "$here" -B "$here/build-release-check" -G Ninja "${release_check[@]}" &&
    nice -n 19 cmake --build "$here/build-release-check" -j "${VIREL_JOBS:-$(nproc)}"
} >"$release_log" 2>&1 &
release_job=$!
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

if finish_background sanitizers "$asan_job" "$asan_log"; then
  run ctest --test-dir "$here/build-asan" --output-on-failure -j "$(nproc)" --timeout 600 -L core
  ctest_failures "$here/build-asan"
fi
if finish_background "release configuration" "$release_job" "$release_log"; then
  # The release program's wiring leaves nothing empty (else it refuses to start): the one test of
  # that tree that is run, since the others need the test hooks' switches.
  run ctest --test-dir "$here/build-release-check" --output-on-failure -R '^ProgramWiring\.'
  ctest_failures "$here/build-release-check"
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
