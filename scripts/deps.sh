#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: when everything is present it only asks dpkg.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev nlohmann-json3-dev libssl-dev libzip-dev zlib1g-dev libicu-dev libpng-dev
  libbrotli-dev brotli libhivex-dev libhivex-bin
  libwebkit2gtk-4.1-dev libsoup-3.0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  chromium xvfb xauth webkit2gtk-driver xdotool imagemagick
  python3 zip unzip pigz socat netcat-openbsd iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come with its own npm; Debian's packages only when neither is there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests drive Debian's Chromium through playwright-core (no browser download).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/tests/page/package.json" ] && [ ! -d "$root/tests/page/node_modules/playwright-core" ]; then
  (cd "$root/tests/page" && npm install --no-audit --no-fund --loglevel=error)
fi
