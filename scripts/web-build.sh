#!/usr/bin/env bash
# Builds the page into web/dist, which the server embeds; without web/ the placeholder page is served.
set -euo pipefail
cd "$(dirname "$0")/../web" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
npm run --silent build
node scripts/bundle-report.mjs
