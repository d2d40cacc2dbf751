#!/usr/bin/env bash
# Runs the page's own test suites when the page exists: the units, then the end-to-end suite
# against the built binary in a headless chromium, when both are there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/web" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
npm test --silent

bin="${LARKSPINDLE_BIN:-$root/${BUILD:-build}/test/src/larkspindle}"
chromium="${LARKSPINDLE_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$bin" ]; then
  echo "web-test: no $bin, end-to-end suite skipped"
  exit 0
fi
if [ ! -x "$chromium" ]; then
  echo "web-test: no $chromium, end-to-end suite skipped"
  exit 0
fi
LARKSPINDLE_BIN="$bin" LARKSPINDLE_CHROMIUM="$chromium" \
  LARKSPINDLE_E2E_OUT="${LARKSPINDLE_E2E_OUT:-$root/${BUILD:-build}/e2e}" npm run --silent test:e2e
