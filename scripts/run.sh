#!/usr/bin/env bash
# Installs what building and running the receiver needs, builds it in build-release/ and starts
# it. Nothing of the tests is installed or configured (scripts/test.sh does that).
set -euo pipefail
cd "$(dirname "$0")/.."

# Whether a Secret Service runs on the session bus, or can be started there: the receiver keeps
# its sign-in with it.
secret_service_answers() {
  local bus=(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus
             --method) answer
  answer=$("${bus[@]}" org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null) || return 1
  [ "$answer" = "(true,)" ] && return 0
  answer=$("${bus[@]}" org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || return 1
  [[ $answer == *"'org.freedesktop.secrets'"* ]]
}

scripts/install-deps.sh
echo "== configuring build-release/"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
echo "== building the receiver"
cmake --build build-release --target quorvane -j"$(nproc)"
if ! secret_service_answers; then
  echo "run.sh: no Secret Service (org.freedesktop.secrets) answers on the session bus: signing in" \
       "will end in \"登录失败\", since the receiver keeps its sign-in there. Debian's is gnome-keyring" \
       "(sudo apt install gnome-keyring); install it, or start your desktop's, then start the" \
       "receiver again." >&2
fi
echo "== starting build-release/host/quorvane (in the foreground: Ctrl+C quits it)"
exec build-release/host/quorvane "$@"
