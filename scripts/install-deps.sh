#!/usr/bin/env bash
# Installs what is missing on a fresh Debian 12 machine:
#   scripts/install-deps.sh           what building, running and packaging the receiver needs
#   scripts/install-deps.sh --tests   that, and what its tests need (scripts/test.sh)
# Only Debian's packages and, for the tests, the npm registry are used. Only installing Debian
# packages needs root: when some are missing, a normal user is asked through sudo, or told what
# to run as root. The npm packages go into tests/page as the user who runs this. Every failure
# says what failed and what to do, and ends with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

RECEIVER_PACKAGES=(
  # build
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libxtst-dev libx11-dev
  libcurl4-openssl-dev nlohmann-json3-dev libqrcodegencpp-dev libbrotli-dev libssl-dev uuid-dev
  # run: Mesa's software driver (WebKit aborts without one), xdg-open for links, fonts for the
  # page's Chinese text and its emoji
  libgl1-mesa-dri xdg-utils fonts-wqy-microhei fonts-noto-color-emoji
  # the Debian package (cpack: dpkg-shlibdeps, file)
  dpkg-dev file
)

TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin xdotool x11-utils imagemagick
  zbar-tools librsvg2-bin desktop-file-utils trayer openssl python3 python3-xlib python3-gi gir1.2-glib-2.0 gir1.2-secret-1 procps iproute2 util-linux
  clang libclang-rt-14-dev
  chromium
)
# The page tests' Node.js: any node on PATH of this version or newer will do, else Debian's.
TEST_NODE_MIN=(18 19)

fail() {
  echo "install-deps: $*" >&2
  exit 1
}

usage() {
  echo "usage: scripts/install-deps.sh [--tests]" >&2
  exit 2
}

# Adds to `missing` the packages given that are not installed.
find_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
}

# Adds Debian's nodejs and npm to `missing` where PATH has none.
find_missing_node() {
  if ! command -v node >/dev/null; then
    missing+=(nodejs)
  elif ! node -e "const [a, b] = process.versions.node.split('.').map(Number);
                   process.exit(a > ${TEST_NODE_MIN[0]} || (a == ${TEST_NODE_MIN[0]} && b >= ${TEST_NODE_MIN[1]}) ? 0 : 1)"; then
    local min=${TEST_NODE_MIN[0]}.${TEST_NODE_MIN[1]}
    fail "node on PATH ($(command -v node), $(node --version)) is older than $min: the page tests" \
         "need Node.js $min or newer. Put a newer node first on PATH, or remove it to get Debian's" \
         "nodejs (apt-get install nodejs)."
  fi
  command -v npm >/dev/null || missing+=(npm)
}

apt_install() {
  local as_root=()
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null || ! sudo true; then
      echo "install-deps: missing Debian packages: $*" >&2
      fail "installing them needs root, and sudo is missing or refused. Run this as root first," \
           "then this script again:
  apt-get update && apt-get install --no-install-recommends $*"
    fi
    as_root=(sudo)
  fi
  echo "install-deps: installing $# Debian packages as root (apt-get): $*"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update ||
    fail "apt-get update failed (see above): check the network and the package sources in" \
         "/etc/apt/sources.list.d/, then run this script again."
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" ||
    fail "apt-get install failed (see above). Once the cause is fixed, run this script again; to" \
         "install by hand: apt-get install --no-install-recommends $*"
}

tests=false
case "${1:-}" in
  "") ;;
  --tests) tests=true ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage
command -v dpkg-query >/dev/null && command -v apt-get >/dev/null ||
  fail "this machine has no dpkg/apt-get: this script installs Debian 12 packages. Install the" \
       "equivalents of those listed in scripts/install-deps.sh by hand."

missing=()
find_missing "${RECEIVER_PACKAGES[@]}"
if $tests; then
  find_missing "${TEST_PACKAGES[@]}"
  find_missing_node
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
else
  echo "install-deps: the Debian packages are installed"
fi

# The page's browser tests drive Debian's chromium through playwright-core (no browser download).
if $tests; then
  tests/page/npm-ci.sh || fail "the page tests' npm packages are missing (see above)."
fi
