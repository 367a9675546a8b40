#!/bin/sh
# Puts the playwright-core pinned in package-lock.json into node_modules, unless the one there
# already matches it. It drives Debian's chromium: no browser is downloaded.
#   QV_NPM=<npm>   the npm to use (default: npm on PATH)
set -eu
cd "$(dirname "$0")"
npm=${QV_NPM:-npm}
"$npm" ls --silent >/dev/null 2>&1 && exit 0
echo "page tests: installing playwright-core from the npm registry (npm ci in tests/page)"
"$npm" ci --no-audit --no-fund && exit 0
echo "page tests: npm ci failed (see above): the page tests need playwright-core from the npm" \
     "registry ($("$npm" config get registry 2>/dev/null)). Make it reachable (network, proxy," \
     "npm's registry setting), then try again." >&2
exit 1
