#!/usr/bin/env bash
# Runs one command inside its own private D-Bus session with its own unlocked
# gnome-keyring (the Secret Service), keyring files in a temporary folder.
# Usage: keyring_session.sh <command> [args...]
set -euo pipefail

if [ -z "${QO_KEYRING_SESSION_INNER:-}" ]; then
  export QO_KEYRING_SESSION_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
unset QO_KEYRING_SESSION_INNER

tmp=$(mktemp -d)
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/data" "$tmp/home"
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"

# --unlock reads the password on stdin and creates the login collection with
# it, which then serves as the default collection.
printf 'quillorbit-test-keyring\n' |
  XDG_DATA_HOME="$tmp/data" HOME="$tmp/home" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/daemon.log" 2>&1 &
keyring_pid=$!

ready=""
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "gnome-keyring-daemon did not start:" >&2
  cat "$tmp/daemon.log" >&2
  exit 1
fi

"$@"
