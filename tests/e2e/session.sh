#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: a private D-Bus session bus, an
# unlocked keyring that can never prompt, an X server and a loopback network of its own,
# and HOME, the XDG folders and TMPDIR in a fresh temporary folder. Everything is torn down when
# the command ends.
#
#   tests/e2e/session.sh <command> [args...]
set -euo pipefail

# Sessions run side by side. The test build's fake service listens at a fixed port of 127.0.0.1,
# so each session has a network namespace with a loopback of its own. Each has an X server of its
# own on display :0: the namespace holds its abstract socket, a private /tmp/.X11-unix its socket
# file, it takes no lock file in /tmp, and a private /var/lib/xkb holds the keymap it compiles
# (named after the display). The rest lies in the session's own folder below (the receiver's
# single-instance socket goes to XDG_RUNTIME_DIR), so the checkout and the build may lie
# anywhere, /tmp included. A normal user gets the namespaces through a user namespace.
if [ -z "${QV_SESSION_NS:-}" ]; then
  export QV_SESSION_NS=1
  user_ns=--user
  [ "$(id -u)" = 0 ] && user_ns=
  exec unshare $user_ns ${user_ns:+--map-root-user} --mount --net --propagation private sh -c '
    set -e
    mkdir -p -m 1777 /tmp/.X11-unix  # another session may make it at the same moment
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb
    ip link set lo up
    exec "$0" "$@"' "$0" "$@"
fi

if [ -z "${QV_SESSION_BUS:-}" ]; then
  export QV_SESSION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qv-session.XXXXXX")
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

Xvfb :0 -displayfd 3 -nolock -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$root/display" 2>"$root/xvfb.log" &
xvfb_pid=$!
# Xvfb names its display once it takes connections; a minute only catches a hang.
for _ in $(seq 1200); do
  [ -s "$root/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$root/display" ] || { echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$root/display")"

eval "$(printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_PID

"$@"
