#!/usr/bin/env bash
# Screenshots of the setup program's window under Xvfb and Wine, at 100 % and 150 % scaling: a new
# installation, a repair, a refused folder and a recovery offered. Builds what it needs from the
# Windows build (build/windows), makes a release of the demo application, packs the setup program
# with `kivo pack-setup` and drives its window by its controls (tests/e2e/setup_window_driver).
# Pictures land in build/screenshots/setup-<scene>-<percent>.png; the private Wine prefix
# (build/wine-setup-shots) and the scratch folder are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
for tool in xvfb-run import; do
  command -v $tool >/dev/null || {
    [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xvfb imagemagick
  }
done
# A Chinese font drawn cleanly at the window's 12-pixel text: Noto Sans CJK, with WenQuanYi Zen Hei
# (coarse at that size) as the fallback where the first cannot be installed. grep reads the whole
# list: stopping early would end fc-list with a broken pipe, a failure under pipefail.
have_font() { fc-list 2>/dev/null | grep -i "$1" >/dev/null; }
if ! have_font "Noto Sans CJK SC" && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends fonts-noto-cjk ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends fonts-wqy-zenhei || true
fi
cjk_font="WenQuanYi Zen Hei"
if have_font "Noto Sans CJK SC"; then cjk_font="Noto Sans CJK SC"; fi
# The rest runs on a virtual screen large enough for the window at 150 %.
if [ -z "${KIVO_SHOTS_SCREEN:-}" ]; then
  exec env KIVO_SHOTS_SCREEN=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
cmake --preset windows >/dev/null
cmake --build --preset windows --target kivo kivo-setup kivo-updater kivo_demo_app setup_window_driver >/dev/null

bin=$repo/build/windows
out=$repo/build/screenshots
scratch=$repo/build/setup-shots
mkdir -p "$out"
rm -f "$out"/setup-*.png
rm -rf "$scratch"
mkdir -p "$scratch"
# The prefix's Desktop and Start menu would be the user's own folders: a home of its own keeps
# the shortcuts that the installations make out of them, and no menu entries are written.
mkdir -p "$scratch/home"
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share
export WINEPREFIX=$repo/build/wine-setup-shots WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
# Dialogs (the updater's outcome among them) are written to a file instead of waiting for a click.
export KIVO_TEST_DIALOG_LOG=$scratch/dialogs.log
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$scratch"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1 || true
# The system's UI font, given the Chinese glyphs of a font the machine has.
for font in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Segoe UI" "Microsoft YaHei UI" "SimSun" "System"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "$cjk_font" /f >/dev/null 2>&1
done
# Smoothed text as Windows draws it by default; a fresh Wine prefix draws it without.
wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothing /d 2 /f >/dev/null 2>&1
wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothingType /t REG_DWORD /d 1 /f >/dev/null 2>&1
wineserver -w

win() { winepath -w "$1" 2>/dev/null; }

# Two releases of the demo application, and the setup program of the first.
release() {
  local version=$1 dir=$scratch/src-$1
  mkdir -p "$dir/_internal/assets"
  cp "$bin/tools/kivo_demo_app.exe" "$dir/栗栗助手.exe"
  cp "$bin/updater/kivo-updater.exe" "$dir/_internal/kivo-updater.exe"
  printf '{"version": "%s", "exit_after": 3}' "$version" >"$dir/_internal/demo-app.json"
  echo '{}' >"$dir/_internal/cloud-probe-profile.json"
  echo 00 >"$dir/_internal/assets/release-public.hex"
  wine "$bin/tools/kivo.exe" pack-release "$(win "$dir")" "$version" "$(win "$scratch/release-$version.zip")" \
    >"$scratch/release-$version.json"
}
release 1.0.0
release 2.0.0
wine "$bin/tools/kivo.exe" pack-setup "$(win "$scratch/release-1.0.0.zip")" "$(win "$scratch/release-1.0.0.json")" \
  "$(win "$scratch/setup.exe")" >/dev/null

apps=$scratch/apps
mkdir -p "$apps/foreign"
echo "a user's file" >"$apps/foreign/mine.txt"
target=$(win "$apps")\\栗栗助手
driver() { wine "$bin/tests/setup_window_driver.exe" 0 "$@"; }

# One scene: the window opened, brought to `folder` (empty: as proposed), photographed, closed.
scene() {
  local name=$1 folder=$2 percent=$3
  wine "$scratch/setup.exe" &
  driver ready 120
  [ -n "$folder" ] && driver folder "$folder"
  # The window paints once its queue is empty: a moment after it has answered.
  driver state >/dev/null
  sleep 1
  import -window root "$out/setup-$name-$percent.png"
  driver key escape
  wait
}

shots() {
  local dpi=$1 percent=$2
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
  wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels /t REG_DWORD \
    /d "$dpi" /f >/dev/null
  wineserver -k || true
  wineserver -w
  rm -rf "$apps/栗栗助手" "$apps"/.kivo-*
  scene new "$target" "$percent"
  # Installed through the window ("安装并打开"), then seen again as a repair.
  wine "$scratch/setup.exe" &
  driver ready 120 folder "$target" click 1
  wait
  wineserver -w
  scene repair "" "$percent"
  scene refused "$(win "$apps/foreign")" "$percent"
  # An update prepared by the installed program and never run: the window offers its recovery.
  wine "$apps/栗栗助手/栗栗助手.exe" --update-from "$(win "$scratch/release-2.0.0.zip")" \
    "$(win "$scratch/release-2.0.0.json")" --prepare-only >/dev/null
  scene recovery "" "$percent"
}

shots 96 100
shots 144 150
ls "$out"/setup-*.png
