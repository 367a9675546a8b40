#!/usr/bin/env bash
# Tries the receiver of a test build by hand, against the fake service started beside it.
#
#   tools/fake-service/try.sh [BUILD]
#
# BUILD (default: build/ of the checkout) is a build configured for the fake, as scripts/test.sh
# does: its service base https://127.0.0.1:PORT, its extra root the ca.pem of a CA made by
# make-ca.sh in the same folder as the fake's certificate. The fake listens at that port of
# 127.0.0.1, which must be free.
#
# The receiver shows on this display, and its keys go to the window that has the focus there, but
# it lives apart from the user's own receiver: it has a home with XDG folders, a temporary folder,
# a D-Bus session bus and an unlocked keyring of its own, so it meets nothing of an installed
# receiver (not its sign-in, its keyring item, its autostart entry nor its running copy). Its home
# stays from one trial to the next, in BUILD/try/home (or QV_TRY_HOME); the runtime and temporary
# folders go at the end. The trial ends when the receiver quits: Ctrl+Q in its window, 退出 in its
# tray menu, or Ctrl+C here.
set -euo pipefail

# The keyring of the trial's home is made with this password and unlocked with it each time. It
# keeps only the fake's tokens; QV_TRY_KEYRING_PASSWORD sets another.
KEYRING_PASSWORD=${QV_TRY_KEYRING_PASSWORD:-try}

say() {
  echo "try: $*"
}

die() {
  echo "try: $*" >&2
  exit 1
}

# A value of the build's CMake cache.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# Checks the build and the tools; sets program, port, ca_dir and home.
check() {
  local repo build base ca
  repo=$(cd "$(dirname "$0")/../.." && pwd)
  build=${1:-$repo/build}
  [ -f "$build/CMakeCache.txt" ] ||
    die "$build is not a configured build: configure one for the fake (tools/fake-service/README.md)"
  build=$(cd "$build" && pwd)
  program=$build/host/quorvane
  base=$(cached "$build" QUORVANE_SERVICE_BASE)
  ca=$(cached "$build" QUORVANE_EXTRA_ROOT_CA)
  [[ $base =~ ^https://127\.0\.0\.1:([0-9]+)$ ]] && [ -n "$ca" ] ||
    die "the build in $build is not made for the fake (service base $base, extra root ${ca:-none}):" \
        "configure it as tools/fake-service/README.md says"
  port=${BASH_REMATCH[1]}
  ca_dir=$(dirname "$ca")
  [ -x "$program" ] || die "no $program: build it (cmake --build $build --target quorvane)"
  [ "$program" -nt "$ca" ] ||
    die "$program is older than its test CA $ca: build it again (cmake --build $build --target quorvane)"
  home=${QV_TRY_HOME:-$build/try/home}
  local tool missing=()
  for tool in python3:python3 dbus-daemon:dbus-daemon gnome-keyring-daemon:gnome-keyring; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  [ ${#missing[@]} -eq 0 ] ||
    die "the trial needs the Debian packages ${missing[*]}: sudo apt install ${missing[*]}" \
        "(scripts/install-deps.sh --tests installs them too)"
}

# The trial's own folders, in place of the user's. The display stays the user's: its cookie file
# in the user's home is named before the home changes.
own_folders() {
  if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-}/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
  fi
  export HOME=$home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
  export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$run/run TMPDIR=$run/tmp
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# A session bus of the trial's own, out of the terminal's reach (Ctrl+C does not end it), and an
# unlocked keyring on it.
own_bus_and_keyring() {
  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>"$run/bus.log") ||
    die "the session bus did not start: $(cat "$run/bus.log")"
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
  bus_pid=${bus##*$'\n'}
  # A keyring daemon would otherwise take the user's running one, named here, for its own.
  unset GNOME_KEYRING_CONTROL
  eval "$(printf %s "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
  keyring_pid=${GNOME_KEYRING_PID:-}
}

# Starts the fake service at the build's port; sets control, its control port.
start_fake() {
  local ports=$run/fake-ports.json log=$run/fake-service.log
  python3 "$(dirname "$0")/fake_service.py" --ca-dir "$ca_dir" --port "$port" --port-file "$ports" \
    >/dev/null 2>"$log" &
  fake_pid=$!
  # The fake writes its ports once both listen; a minute only catches a hang.
  for _ in $(seq 600); do
    [ -s "$ports" ] && break
    kill -0 "$fake_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$ports" ]; then
    grep -q 'Address already in use' "$log" &&
      die "port $port of 127.0.0.1 is taken by another program (ss -ltnp 'sport = :$port' shows which):" \
          "the test build talks to that port only. Stop that program, or configure a build with" \
          "another port (QUORVANE_SERVICE_BASE=https://127.0.0.1:PORT), then try again."
    cat "$log" >&2
    die "the fake service did not start (its output is above)"
  fi
  control=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control_port"])' "$ports")
}

stop_all() {
  local pid
  for pid in "$fake_pid" "$keyring_pid" "$bus_pid"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}

tell() {
  say "the fake service listens at https://127.0.0.1:$port, its control interface at http://127.0.0.1:$control"
  say "the receiver: $program, with the home $HOME, on the display ${DISPLAY:-(none)}"
  say "click 扫码登录 in its window, then confirm the code and send keys from another terminal:"
  echo "  CONTROL=$control"
  echo "  curl -s -X POST http://127.0.0.1:\$CONTROL/confirm -d '{}'"
  echo "  curl -s -X POST http://127.0.0.1:\$CONTROL/commands -d '{\"cmds\":[\"right\",\"left\"]}'"
  say "quit the receiver to end the trial (Ctrl+Q in its window, 退出 in its tray menu, or Ctrl+C here)"
}

# Runs the receiver until it quits, and answers with its exit status. Ctrl+C reaches it with the
# rest of the terminal's foreground; a kill of this script, or the terminal closing, is passed on.
# Either way it quits as from its tray, and the trial ends after it.
run_receiver() {
  local receiver status=0
  ( trap - INT QUIT; exec "$program" ) &  # as the terminal's own command, not as a background job
  receiver=$!
  trap 'kill -TERM "$receiver" 2>/dev/null || true' INT TERM HUP
  wait "$receiver" || status=$?
  while kill -0 "$receiver" 2>/dev/null; do  # the wait ended for a signal
    status=0
    wait "$receiver" || status=$?
  done
  say "the receiver ended (status $status); stopping the fake service, the keyring and the bus"
  return $status
}

program="" port="" ca_dir="" home="" control="" fake_pid="" keyring_pid="" bus_pid=""
check "$@"
run=$(mktemp -d "${TMPDIR:-/tmp}/qv-try.XXXXXX")
trap stop_all EXIT
own_folders
own_bus_and_keyring
start_fake
tell
run_receiver
