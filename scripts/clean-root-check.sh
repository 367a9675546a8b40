#!/usr/bin/env bash
# Tries the README on a clean Debian 12 as a new user would. Each step runs in a clean root of
# its own, made with mmdebstrap (minbase with apt, git, sudo and ca-certificates; this machine's
# apt sources, its Acquire settings, the keyrings those sources name, its npm settings and its
# local certificate authorities copied in), entered with fresh mount, PID and UTS namespaces and
# pivot_root, as a normal user with passwordless sudo in a fresh git clone of this checkout's
# HEAD (uncommitted changes are not in it):
#   a  scripts/run.sh with no display and the npm registry out of reach: it builds the receiver,
#      installs none of the tests' tools, and ends with the receiver's own complaint that no
#      display can be opened
#   b  scripts/test.sh passes every test, with Debian 12's own nodejs
#   c  scripts/run.sh, then the commands of the README's "Installing" section, in the order written
#   d  the Debian package made by c, installed with apt with its Depends only (no Recommends),
#      started under Xvfb with a private D-Bus session: a screenshot of its window
# Each step prints what it printed, its verdict and how long it took; logs, the package and the
# screenshot stay in the work folder.
#
# It needs root, mmdebstrap, the network to the package mirrors (and, for b, the npm registry),
# a few GB of disk and tens of minutes. It is not part of .ci/run.
#
#   scripts/clean-root-check.sh [--work DIR] [--cpus LIST] [--keep] [STEP...]
#     STEP       a, b, c or d (default: all four, in that order); d takes c's package from DIR
#     --work     folder for the roots, logs and results (default: /var/tmp/quorvane-clean-root);
#                its base root is made once and reused (delete DIR/base for a new one)
#     --cpus     run the steps on these processors only (taskset list, e.g. 0-3)
#     --keep     keep each step's root (DIR/root-STEP) after it ended
set -euo pipefail

SUITE=bookworm
USER_NAME=user
CHECKOUT=quorvane                        # the clone, in the user's home
TEST_TOOLS=(chromium nodejs npm clang libgtest-dev xvfb)
SCREENSHOT_TOOLS=(xvfb xauth dbus x11-apps x11-utils fontconfig)   # none brings a CJK font
DEAD_REGISTRY=http://127.0.0.1:9/       # nothing listens on the discard port

self=$(readlink -f "$0")
repo=$(cd "$(dirname "$self")/.." && pwd)

say() {
  echo "[clean-root] $*"
}

die() {
  echo "[clean-root] $*" >&2
  exit 1
}

# ---- entering a root (run inside `unshare --mount --pid --uts --fork`) ----------------------

# enter ROOT WHO COMMAND: mounts fresh /proc, /sys, /dev, /dev/pts and /dev/shm in ROOT, makes it
# the root and runs COMMAND with bash as WHO (root or the normal user) in a login-like environment.
enter() {
  local root=$1 who=$2 command=$3 n
  hostname clean-root
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
  for n in null zero full random urandom tty; do
    touch "$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  for n in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${n%%:*}" "$root/dev/${n#*:}"; done
  cd "$root"
  mkdir -p .old-root
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  local home=/root
  [ "$who" = root ] || home=/home/$who
  exec runuser -u "$who" -- env -i HOME="$home" USER="$who" LOGNAME="$who" SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin LANG=C.UTF-8 TERM=dumb \
    bash -c "cd ~ && $command"
}

# in_root ROOT WHO COMMAND
in_root() {
  local pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  "${pin[@]}" unshare --mount --pid --uts --fork --kill-child -- "$self" --enter "$@"
}

# ---- the base root ----------------------------------------------------------------------------

# The active apt sources of this machine.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qv '^\s*\(#\|$\)' "$f" && echo "$f"
  done
  return 0
}

# The files of /etc/apt/apt.conf.d that hold Acquire settings only (mirror, proxy, indexes).
acquire_settings() {
  local f
  for f in /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] || continue
    sed -e 's://.*$::' -e 's:^\s*#.*$::' "$f" | grep -v '^\s*$' | grep -qv '^\s*Acquire::' && continue
    grep -q '^\s*Acquire::' "$f" && echo "$f"
  done
  return 0
}

# The keyrings the apt sources name.
source_keyrings() {
  apt_sources | xargs -r grep -ohi 'signed-by[=:] *[^] ]*' | sed 's/^[^=:]*[=:] *//' | grep '^/' | sort -u
  return 0
}

make_base() {
  local base=$work/base
  [ -d "$base" ] && { say "base root: $base (made earlier)"; return 0; }
  local sources keyrings opts=() f
  mapfile -t sources < <(apt_sources)
  mapfile -t keyrings < <(source_keyrings)
  [ ${#sources[@]} -gt 0 ] || die "no apt sources on this machine"
  for f in $(acquire_settings); do opts+=(--aptopt="$f"); done
  say "making the base root: mmdebstrap $SUITE, sources ${sources[*]}, keyrings ${keyrings[*]:-none}," \
      "Acquire settings of $(acquire_settings | xargs -r -n1 basename | xargs)"
  local copy_keys="mkdir -p \"\$1/usr/share/keyrings\""
  for f in "${keyrings[@]}"; do copy_keys+=" && mkdir -p \"\$1$(dirname "$f")\" && cp $f \"\$1$f\""; done
  rm -rf "$base.tmp"
  mmdebstrap --variant=minbase --include=apt,git,sudo,ca-certificates "${opts[@]}" \
    --setup-hook="$copy_keys" "$SUITE" "$base.tmp" "${sources[@]}"
  # A normal user with passwordless sudo, this machine's npm settings, a name and a machine id.
  chroot "$base.tmp" useradd --create-home --shell /bin/bash "$USER_NAME"
  echo "$USER_NAME ALL=(ALL) NOPASSWD:ALL" > "$base.tmp/etc/sudoers.d/$USER_NAME"
  chmod 440 "$base.tmp/etc/sudoers.d/$USER_NAME"
  [ ! -f /etc/npmrc ] || cp /etc/npmrc "$base.tmp/etc/npmrc"
  [ ! -f "$HOME/.npmrc" ] || install -m 600 "$HOME/.npmrc" "$base.tmp/home/$USER_NAME/.npmrc"
  chroot "$base.tmp" chown -R "$USER_NAME:$USER_NAME" "/home/$USER_NAME"
  echo clean-root > "$base.tmp/etc/hostname"
  echo "127.0.1.1 clean-root" >> "$base.tmp/etc/hosts"
  cat /proc/sys/kernel/random/uuid | tr -d - > "$base.tmp/etc/machine-id"
  cp /etc/resolv.conf "$base.tmp/etc/resolv.conf"
  # The certificate authorities this machine trusts beside Debian's (a proxy's, say): the root
  # reaches over HTTPS what this machine reaches (the npm registry).
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$base.tmp/usr/local/share/ca-certificates/"
    chroot "$base.tmp" update-ca-certificates
  fi
  mv "$base.tmp" "$base"
}

# new_root STEP: a copy of the base with a fresh clone of this checkout in the user's home.
new_root() {
  local root=$work/root-$1
  rm -rf "$root"
  mkdir "$root"
  cp -a "$work/base/." "$root/"
  git clone --quiet --no-local "$repo" "$root/home/$USER_NAME/$CHECKOUT"
  chroot "$root" chown -R "$USER_NAME:$USER_NAME" "/home/$USER_NAME/$CHECKOUT"
  echo "$root"
}

drop_root() {
  $keep || rm -rf "$1"
}

# installed ROOT PACKAGE...: those of the packages that are installed in ROOT.
installed() {
  local root=$1 p
  shift
  for p in "$@"; do
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p" 2>/dev/null |
      grep -q 'install ok installed' && echo "$p"
  done
  return 0
}

# ---- the steps --------------------------------------------------------------------------------
# Each prints what it did; the last line of its output is its verdict ("PASS ..." or "FAIL ...").

step_a() {
  local root status
  root=$(new_root a)
  in_root "$root" "$USER_NAME" "echo 'registry=$DEAD_REGISTRY' >> .npmrc && cd $CHECKOUT && scripts/run.sh" &&
    status=0 || status=$?
  say "scripts/run.sh ended with status $status"
  local bad=() tools
  tools=$(installed "$root" "${TEST_TOOLS[@]}" | xargs)
  [ -z "$tools" ] || bad+=("installed test tools: $tools")
  [ -x "$root/home/$USER_NAME/$CHECKOUT/build-release/host/quorvane" ] || bad+=("no build-release/host/quorvane")
  [ "$status" != 0 ] || bad+=("run.sh ended with status 0")
  grep -qi '^start receiver: .*display' "$work/step-a.log" || bad+=("the receiver did not say that no display opens")
  say "installed of ${TEST_TOOLS[*]}: ${tools:-none}"
  drop_root "$root"
  [ ${#bad[@]} -eq 0 ] && say "PASS a" || say "FAIL a: ${bad[*]}"
}

step_b() {
  local root status
  root=$(new_root b)
  in_root "$root" "$USER_NAME" "cd $CHECKOUT && scripts/test.sh" && status=0 || status=$?
  local node
  node=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' nodejs 2>/dev/null || true)
  say "scripts/test.sh ended with status $status; nodejs ${node:-not installed}"
  drop_root "$root"
  if [ "$status" = 0 ] && [[ "$node" == 18.* ]]; then say "PASS b"; else say "FAIL b"; fi
}

# The commands of the README's sh blocks under its "Installing" heading, in order (a line that
# ends with a backslash goes on on the next).
readme_install_lines() {
  awk '/^## / {section = $0; next}
       section != "## Installing" {next}
       /^```/ {block = !block; next}
       block && !/^[ \t]*(#|$)/ {if (sub(/\\$/, "")) {command = command $0; next}
                                print command $0; command = ""}' "$1"
}

step_c() {
  local root status=0 line
  root=$(new_root c)
  local checkout=$root/home/$USER_NAME/$CHECKOUT
  in_root "$root" "$USER_NAME" "cd $CHECKOUT && scripts/run.sh" || true
  [ -x "$checkout/build-release/host/quorvane" ] || { drop_root "$root"; say "FAIL c: scripts/run.sh built nothing"; return; }
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    say "README line: $line"
    # The user answers yes where asked (apt).
    in_root "$root" "$USER_NAME" "cd $CHECKOUT && yes | { $line
}" || { status=$?; say "status $status"; break; }
  done < <(readme_install_lines "$checkout/README.md")
  local debs=("$checkout"/build-release/*.deb) made=false
  rm -f "$work"/*.deb
  [ ! -f "${debs[0]}" ] || { cp "${debs[@]}" "$work/"; made=true; say "package: $work/$(basename "${debs[0]}")"; }
  drop_root "$root"
  [ "$status" = 0 ] && $made && say "PASS c" || say "FAIL c"
}

# Run in the root of d as the user: the installed program under Xvfb with a private D-Bus
# session, and the screen once its window is mapped (then the page has a moment to draw).
SCREENSHOT='
exec 3>/tmp/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp & xvfb=$!
# Xvfb names its display once it takes connections; a minute only catches a hang.
for _ in $(seq 600); do
  [ -s /tmp/display ] && break
  kill -0 $xvfb 2>/dev/null || break
  sleep 0.1
done
[ -s /tmp/display ] || { echo Xvfb named no display; kill $xvfb 2>/dev/null; exit 1; }
export DISPLAY=:$(cat /tmp/display)
dbus-run-session -- sh -c "
  quorvane & app=\$!
  until xwininfo -root -tree | grep -q Quorvane; do
    kill -0 \$app 2>/dev/null || { echo quorvane ended before its window showed; exit 1; }
    sleep 0.2
  done
  sleep 3
  xwininfo -root -tree | grep Quorvane
  xwd -root -silent > /tmp/screen.xwd
  kill \$app"
kill $xvfb
'

step_d() {
  local debs=("$work"/*.deb)
  [ -f "${debs[0]}" ] || { say "FAIL d: no package in $work (step c makes it)"; return; }
  local root
  root=$(new_root d)
  cp "${debs[0]}" "$root/tmp/"
  local deb=/tmp/$(basename "${debs[0]}")
  in_root "$root" root "apt-get update -q && apt-get install -y --no-install-recommends $deb" ||
    { drop_root "$root"; say "FAIL d: the package did not install"; return; }
  local fonts
  fonts=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Package}\n' 'fonts-*' 2>/dev/null |
    awk '$1 == "ii" {print $2}' | xargs)
  say "font packages with the package's Depends: ${fonts:-none}"
  in_root "$root" root "apt-get install -y -q --no-install-recommends ${SCREENSHOT_TOOLS[*]} >/dev/null" ||
    { drop_root "$root"; say "FAIL d: the screenshot tools did not install"; return; }
  local cjk
  cjk=$(in_root "$root" root "fc-list :lang=zh file | cut -d: -f1 | xargs -r dpkg -S 2>/dev/null | cut -d: -f1 | sort -u | xargs") || true
  say "packages of the fonts that cover Chinese: ${cjk:-none}"
  rm -f "$work/screen.png"
  in_root "$root" "$USER_NAME" "$SCREENSHOT" || true
  [ ! -s "$root/tmp/screen.xwd" ] || convert "xwd:$root/tmp/screen.xwd" "$work/screen.png"
  drop_root "$root"
  [ -s "$work/screen.png" ] && say "screenshot: $work/screen.png" || { say "FAIL d: no screenshot"; return; }
  # A font for Chinese that came with the package, not with the screenshot tools.
  local p
  for p in $cjk; do
    [[ " $fonts " == *" $p "* ]] && { say "PASS d (a font for Chinese: $p; see the screenshot)"; return; }
  done
  say "FAIL d: the package's Depends bring no font for Chinese (see the screenshot)"
}

run_step() {
  local step=$1 start log=$work/step-$1.log
  start=$(date +%s)
  say "step $step: started $(date -Is)"
  "step_$step" 2>&1 | tee "$log"
  say "step $step: $(tail -n1 "$log" | sed 's/^\[clean-root\] //') after $(( $(date +%s) - start )) s" |
    tee -a "$work/summary.txt"
}

# ---- main -------------------------------------------------------------------------------------

main() {
  if [ "${1:-}" = --enter ]; then
    shift
    enter "$@"
  fi

  work=/var/tmp/quorvane-clean-root
  cpus=
  keep=false
  steps=()
  while [ $# -gt 0 ]; do
    case $1 in
      --work) work=$2; shift 2 ;;
      --cpus) cpus=$2; shift 2 ;;
      --keep) keep=true; shift ;;
      a|b|c|d) steps+=("$1"); shift ;;
      *) die "usage: scripts/clean-root-check.sh [--work DIR] [--cpus LIST] [--keep] [a] [b] [c] [d]" ;;
    esac
  done
  [ ${#steps[@]} -gt 0 ] || steps=(a b c d)
  [ "$(id -u)" = 0 ] || die "needs root (mmdebstrap, namespaces, pivot_root)"
  command -v mmdebstrap >/dev/null || die "needs mmdebstrap (apt-get install mmdebstrap)"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  ( flock 9; make_base ) 9>"$work/.base.lock"
  for step in "${steps[@]}"; do
    run_step "$step"
  done
}

# All of the script is read before anything runs: editing it meanwhile changes nothing.
main "$@"; exit
