# Sourced: a private Wine prefix for this checkout, quiet, without the Mono/Gecko installers, and
# without Wine's menu builder, which would copy every shortcut a test makes into the host user's
# own desktop and menus.
export WINEPREFIX="${WINEPREFIX:-$(pwd)/build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}"
mkdir -p "$WINEPREFIX"

# Makes the prefix ready for tests and the demonstration; the caller ends the server when done
# (trap 'wineserver -k' EXIT).
kivo_wine_prepare() {
  wineboot -i >/dev/null 2>&1 || true
  # Windows need a display; the null graphics driver gives real windows (and WM_CLOSE) without
  # one. It is read when the prefix's desktop starts: let this session's server end first.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -w
  # A persistent server makes each Wine start take a fraction of a second instead of seconds.
  wineserver -p
  # Start the prefix's background services now: started from inside a test they would inherit
  # its output pipe and keep the caller waiting after the test has ended.
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  # Wine ends the desktop process a moment after the last program with a window has ended, and
  # the next program that needs it starts it again with that program's standard handles: a test's
  # output pipe then stays open after the test has ended, and ctest waits for it until the test's
  # time limit. A program that keeps a window open for the whole session keeps the first desktop.
  wine notepad.exe >/dev/null 2>&1 </dev/null &
}

# Ends the prefix's programs (the one keeping the desktop among them) and its server.
kivo_wine_end() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
