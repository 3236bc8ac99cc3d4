#!/usr/bin/env bash
# Runs one command inside its own X server and private D-Bus session, so
# that tests needing a display, hotkeys, the clipboard or notifications can
# run side by side. Usage: desktop_session.sh <command> [args...]
# QO_XVFB_SCREEN sets the screen size (default 1920x1080x24), e.g. a wide
# screen that a test splits into several monitors with xrandr --setmonitor.
set -euo pipefail

# Xvfb picks a free display number and reports it on fd 3.
tmp=$(mktemp -d)
mkfifo "$tmp/display"
# No key repeat within 30 s: on a loaded machine the release of a synthetic key
# can come late, and a repeated Escape or Return would reach the next window.
# No reset when the last client leaves: a test that holds no connection of its
# own leaves the server without clients between its cases, and a client
# connecting while the server resets is refused.
# Two servers starting at once can race for one display number and one of
# them gives up: it is started again, a few times, before the test fails.
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }; rm -rf "$tmp"; }
trap cleanup EXIT
display=
for attempt in 1 2 3 4 5; do
  Xvfb -displayfd 3 -screen 0 "${QO_XVFB_SCREEN:-1920x1080x24}" -nolisten tcp +extension RANDR +extension XTEST \
    -ardelay 30000 -noreset 3>"$tmp/display" \
    >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if read -r -t 60 display <"$tmp/display" && [ -n "$display" ]; then
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  display=
  sleep "0.$((RANDOM % 9 + 1))"
done
[ -n "$display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
# Services the bus starts on demand (the keyring, a notification daemon) take
# the bus's environment, not the test's: keep their files in this session too.
mkdir -p "$tmp/home" && mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
dbus-run-session -- "$@"
