#!/bin/sh
# Runs a command on a private D-Bus session bus, with HOME and the XDG folders in a fresh
# temporary folder and no display (so no keyring prompt can ever appear), or a display of its own.
#   run-with-keyring.sh --unlocked <command...>           a GNOME Keyring, unlocked
#   run-with-keyring.sh --prompting <command...>          the same, with an Xvfb display on which
#                                                         the keyring's prompts show (gcr-prompter)
#   run-with-keyring.sh --no-secret-service <command...>  a bus on which no Secret Service can start
set -eu

if [ "${1:-}" = --inside ]; then
  mode=$2
  shift 2
  if [ "$mode" != --no-secret-service ]; then
    eval "$(printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets)"
  fi
  exec "$@"
fi

mode=${1:?usage: run-with-keyring.sh --unlocked|--prompting|--no-secret-service command...}
shift
tmp=$(mktemp -d)
xvfb=""
trap '[ -z "$xvfb" ] || kill "$xvfb"; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

case "$mode" in
  --unlocked)
    bus=--config-file=/usr/share/dbus-1/session.conf ;;
  --prompting)
    # The bus starts the prompter on demand, with the bus's environment: DISPLAY included.
    # Xvfb names its display once it takes connections, or ends and closes the pipe unread.
    mkfifo "$tmp/display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
    xvfb=$!
    read -r display <"$tmp/display" || true
    [ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$display"
    bus=--config-file=/usr/share/dbus-1/session.conf ;;
  --no-secret-service)
    # A session bus with no service directories: nothing is started on demand.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    bus="--config-file=$tmp/bus.conf" ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2 ;;
esac

status=0
dbus-run-session "$bus" -- "$0" --inside "$mode" "$@" || status=$?
exit "$status"
