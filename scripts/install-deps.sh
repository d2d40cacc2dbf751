#!/usr/bin/env bash
# Installs the Debian packages the build needs; skips what is already there. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libxml2-dev libgumbo-dev
  nlohmann-json3-dev libssl-dev libicu-dev libspdlog-dev libgtest-dev libgmock-dev
  libbenchmark-dev libnghttp2-dev nghttp2-client curl wrk chromium fonts-liberation
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth minisign
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
