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

# One port setting moves every origin the program uses (backend, account API, identity realm,
# sign-in service, updates): they are the build's built-in values, so another port rebuilds the few
# files that carry them.
port=${VIREL_STANDIN_PORT:-8787}
case $port in
  '' | *[!0-9]*) echo "run.sh: VIREL_STANDIN_PORT must be a port number, got \"$port\"" >&2; exit 1 ;;
esac
if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run.sh: VIREL_STANDIN_PORT must be between 1 and 65535, got $port" >&2
  exit 1
fi
origin="http://127.0.0.1:$port"

echo "run.sh: checking the packages (scripts/setup.sh)"
bash scripts/setup.sh
# The program alone: the tests and benchmarks are built by scripts/test.sh.
VIREL_BUILD_TARGET=virel-assistant bash scripts/build.sh "$here/build-release" \
  "-DVIREL_BACKEND_ORIGIN=$origin" "-DVIREL_ACCOUNT_API_ORIGIN=$origin" \
  "-DVIREL_IDENTITY_REALM_URL=$origin/realms/virel" "-DVIREL_UPDATER_ENDPOINT=$origin/updates/latest.json"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${VIREL_ASSISTANT_BACKEND_URL:-}" ]; then
  # The stand-in keeps its state (sign-in, meetings, profiles) in one file under the user's state
  # folder, so a later run finds the user signed in with every meeting.
  /usr/bin/python3 -m tests.service.server --port "$port" &
  standin=$!
  pids+=("$standin")
  up=no
  for _ in $(seq 100); do
    if curl -sf "http://127.0.0.1:$port/health" >/dev/null; then up=yes; break; fi
    kill -0 "$standin" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" != yes ]; then
    echo "run.sh: the local service stand-in did not start on 127.0.0.1:$port (is the port in use?" >&2
    echo "set VIREL_STANDIN_PORT to another one)" >&2
    exit 1
  fi
  export VIREL_ASSISTANT_BACKEND_URL="http://127.0.0.1:$port"
fi
"$here/build-release/src/app/virel-assistant" "$@"
