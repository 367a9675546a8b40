#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: a private D-Bus session bus, an
# unlocked keyring that can never prompt, Xvfb on a free display, and HOME, the XDG folders
# and TMPDIR in a fresh temporary folder. Everything is torn down when the command ends.
#
#   tests/e2e/session.sh <command> [args...]
set -euo pipefail

# The single-instance socket lies at a fixed path in /tmp, and the test build's fake service at
# a fixed port of 127.0.0.1: a private /tmp and a private loopback let sessions run side by side.
# With a private /tmp every Xvfb takes display :0 and compiles its keymap to the same file in
# /var/lib/xkb, so that folder is made private too.
if [ -z "${QV_SESSION_NS:-}" ]; then
  export QV_SESSION_NS=1
  exec unshare --mount --net --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && { [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb; } && ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

if [ -z "${QV_SESSION_BUS:-}" ]; then
  export QV_SESSION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

root=$(mktemp -d /tmp/qv-session.XXXXXX)
export HOME=$root/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$root/run TMPDIR=$root/tmp
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_SESSION_TYPE WAYLAND_DISPLAY
# Links the receiver opens go nowhere: xdg-open hands them to $BROWSER.
export BROWSER=true

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$root/display" 2>"$root/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$root/display" ] && break
  sleep 0.05
done
[ -s "$root/display" ] || { echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$root/display")"

eval "$(printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_PID

"$@"
