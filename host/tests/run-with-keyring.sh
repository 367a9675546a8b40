#!/bin/sh
# Runs a command on a private D-Bus session bus, with HOME and the XDG folders in a fresh
# temporary folder and no display (so no keyring prompt can ever appear).
#   run-with-keyring.sh --unlocked <command...>           a GNOME Keyring, unlocked
#   run-with-keyring.sh --no-secret-service <command...>  a bus on which no Secret Service can start
set -eu

if [ "${1:-}" = --inside ]; then
  mode=$2
  shift 2
  if [ "$mode" = --unlocked ]; then
    eval "$(printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets)"
  fi
  exec "$@"
fi

mode=${1:?usage: run-with-keyring.sh --unlocked|--no-secret-service command...}
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

case "$mode" in
  --unlocked)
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
