#!/usr/bin/env bash
# Runs the page's own test suites when the page exists.
set -euo pipefail
cd "$(dirname "$0")/../web" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
npm test --silent
