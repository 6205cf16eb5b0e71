#!/usr/bin/env bash
# Takes screenshots of the updater's progress window during a real update under Xvfb and Wine
# (x11 driver, a CJK font so the labels are legible). Needs the Windows build (build/windows).
# Frames land in build/screenshots/; a frame shows the window at (160,160), 560x240.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v fc-list >/dev/null && fc-list | grep -qi wqy || {
  [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends fonts-wqy-zenhei
}
out=$(pwd)/build/screenshots
mkdir -p "$out"
rm -f "$out"/*.png
export WINEPREFIX=$(pwd)/build/wine-x11 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
wineboot -i >/dev/null 2>&1 || true
for font in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "System" "MS Sans Serif" "Microsoft Sans Serif"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "WenQuanYi Zen Hei" /f >/dev/null 2>&1
done
wineserver -w
test_exe=$(pwd)/build/windows/tests/e2e_test.exe
xvfb-run -a -s "-screen 0 1024x600x24" bash -c "
  ( for i in \$(seq 1 80); do import -window root $out/frame-\$(printf %03d \$i).png 2>/dev/null; sleep 0.25; done ) &
  wine '$test_exe' --gtest_filter='UpdaterRun.SuccessfulUpdate*'
  wait"
echo "frames in $out"
