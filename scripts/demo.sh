#!/usr/bin/env bash
# The whole life of one installation of the demo application, in a sandboxed user profile under
# build/demo: first-time setup by the setup program (made with `kivo pack-setup`, run with
# --quiet), an update prepared by the running program
# itself, an update whose new version fails its probe, an update killed in the middle of its swap
# and then recovered with `kivo setup --recover` (after `kivo transactions`), `kivo info`, and
# `kivo uninstall`, which keeps the user's own file. Installs what is missing and builds first.
#
#   bash scripts/demo.sh             the Linux build
#   bash scripts/demo.sh --windows   the Windows build, under Wine (private prefix in build/wine)
#
# The steps are those of the lifecycle test (tests/e2e/lifecycle.cpp), so the demonstration cannot
# drift from what the tests check. One line per step with its outcome and timing, a summary at the
# end; the exit code is non-zero when any step did not end as expected.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

preset=linux
if [[ $# -gt 0 ]]; then
  if [[ $# -eq 1 && $1 == --windows ]]; then
    preset=windows
  else
    echo "usage: bash scripts/demo.sh [--windows]" >&2
    exit 2
  fi
fi

bash scripts/deps.sh || exit 1
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
echo "=== building the $preset targets (kivo, the setup program, kivo-updater, the demo application, the lifecycle program)"
cmake --preset "$preset" >/dev/null || exit 1
cmake --build --preset "$preset" -j "$(nproc)" --target lifecycle_test >/dev/null || {
  echo "the build failed; run: cmake --build --preset $preset --target lifecycle_test" >&2
  exit 1
}

sandbox=$repo/build/demo
rm -rf "$sandbox"
if [[ $preset == linux ]]; then
  exec "$repo/build/linux/tests/lifecycle_test" --sandbox "$sandbox"
fi

# A private Wine prefix prepared as scripts/test.sh prepares it.
echo "=== preparing the Wine prefix (build/wine)"
source scripts/wine-env.sh
kivo_wine_prepare
trap 'wineserver -k 2>/dev/null || true' EXIT
mkdir -p "$sandbox"
wine "$repo/build/windows/tests/lifecycle_test.exe" --sandbox "$(winepath -w "$sandbox" 2>/dev/null)" </dev/null
