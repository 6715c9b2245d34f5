#!/usr/bin/env bash
# Builds the program and starts it. Without VIREL_ASSISTANT_BACKEND_URL it first starts the local
# service stand-in on 127.0.0.1 and points the program at it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# The program shows X11 windows: without a display there is no point in building it first.
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no X display (DISPLAY is not set). The program needs an X11 session: run this from" >&2
  echo "a desktop terminal, or start one (for example Xvfb) and set DISPLAY, then run it again." >&2
  exit 1
fi
if command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
  echo "run.sh: cannot open the X display \"$DISPLAY\": is the X server running and may this user use it?" >&2
  exit 1
fi

echo "run.sh: checking the packages (scripts/setup.sh)"
bash scripts/setup.sh
# The program alone: the tests and benchmarks are built by scripts/test.sh.
VIREL_BUILD_TARGET=virel-assistant bash scripts/build.sh "$here/build-release"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${VIREL_ASSISTANT_BACKEND_URL:-}" ]; then
  port=${VIREL_STANDIN_PORT:-8787}
  /usr/bin/python3 -m tests.service.server --port "$port" &
  pids+=($!)
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
  export VIREL_ASSISTANT_BACKEND_URL="http://127.0.0.1:$port"
fi
"$here/build-release/src/app/virel-assistant" "$@"
