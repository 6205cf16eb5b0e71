#!/usr/bin/env bash
# Installs what is missing, builds the Linux, sanitizer and Windows targets and runs every test
# of each (the Windows tests under Wine), and checks the release build for test hooks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
for preset in linux asan; do
  echo "=== $preset: build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

# The release build's shipped programs and library only (not its whole tree, to keep CI short):
# building the check target fails when any of them still holds a KIVO_TEST_ hook.
echo "=== release: shipped programs without test hooks"
cmake --preset release
cmake --build --preset release -j "$jobs" --target kivo_check_no_test_hooks

echo "=== windows: build"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
echo "=== windows: tests under Wine"
source scripts/wine-env.sh
kivo_wine_prepare
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --preset windows
