#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
#
# The tests run with TMPDIR set to a fresh folder of this run. Every test
# removes what it made there, also when it fails: the run fails when anything
# is left, listing it, and the folder goes either way.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
build="${KIBRAX_BUILD_DIR:-$root/build}"
cd "$build"

# A short name: tests make local sockets below it.
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/kx-run.XXXXXX")"
trap 'rm -rf -- "$run_tmp"' EXIT

status=0
TMPDIR="$run_tmp" ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?

if [ -n "$(find "$run_tmp" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
    echo "The tests left these in their temporary folder ($run_tmp):" >&2
    find "$run_tmp" -mindepth 1 -maxdepth 1 -printf '  %f\n' | sort >&2
    du -sh "$run_tmp" >&2 || true
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
