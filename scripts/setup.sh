#!/usr/bin/env bash
# Installs what Kibrax needs, builds it and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
build="${KIBRAX_BUILD_DIR:-$root/build}"
if [ -x "$build/gui/kibrax" ]; then
  exec "$build/gui/kibrax"
fi
echo "build finished; the desktop program is not part of this build"
