#!/usr/bin/env bash
# Builds the program and starts it. Without VIREL_ASSISTANT_BACKEND_URL it first starts the local
# service stand-in on 127.0.0.1 and points the program at it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh "$here/build-release"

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
