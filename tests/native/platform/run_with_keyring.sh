#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (Secret Service),
# with a private HOME and XDG_RUNTIME_DIR, so credential-store tests never touch a real keyring.
#   run_with_keyring.sh <program> [args...]
# The program sees VIREL_KEYRING_READY=1. Everything started here is stopped by pid at the end.
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi

if [ -z "${VIREL_KEYRING_INNER:-}" ]; then
  work=$(mktemp -d /tmp/virel-keyring-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  status=0
  env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
      XDG_CONFIG_HOME="$work/home/.config" VIREL_KEYRING_INNER=1 \
      dbus-run-session -- bash "$0" "$@" || status=$?
  exit $status
fi

# Inside the private session.
printf 'virel-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
keyring_pid=$!
trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT

deadline=$((SECONDS + 20))
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  if ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "gnome-keyring-daemon ended early:" >&2
    cat "$XDG_RUNTIME_DIR/keyring.log" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "org.freedesktop.secrets got no owner within 20 s" >&2
    exit 1
  fi
  sleep 0.05
done

VIREL_KEYRING_READY=1 "$@"
