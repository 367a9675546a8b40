#!/usr/bin/env bash
# Installs everything the receiver and its tests need on a fresh Debian 12 machine.
# Only Debian's packages and the npm registry are used. Only installing Debian packages needs
# root: when some are missing, a normal user is asked through sudo, or told what to run as root.
# The npm packages go into tests/page as the user who runs this.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  build-essential cmake pkg-config git
  # desktop stack
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libxtst-dev libx11-dev
  libcurl4-openssl-dev nlohmann-json3-dev libqrcodegencpp-dev libbrotli-dev libssl-dev uuid-dev libasio-dev
  libgl1-mesa-dri libglib2.0-bin xdg-utils
  fonts-wqy-microhei fonts-noto-color-emoji
  # the Debian package (cpack: dpkg-shlibdeps, file)
  dpkg-dev file
  # tests
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools xdotool x11-utils imagemagick
  zbar-tools librsvg2-bin desktop-file-utils trayer openssl python3 python3-xlib python3-gi gir1.2-glib-2.0 gir1.2-secret-1 procps iproute2 util-linux
  clang libclang-rt-14-dev
  chromium
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "Installing them needs root. Run this as root first:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "installing (as root): ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's browser tests drive Debian's chromium through playwright-core (no browser download).
if [ -f tests/page/package.json ]; then
  (cd tests/page && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --silent || npm install --no-audit --no-fund --silent; })
fi
