# Sourced: a private Wine prefix for this checkout, quiet, without the Mono/Gecko installers.
export WINEPREFIX="${WINEPREFIX:-$(pwd)/build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
mkdir -p "$WINEPREFIX"
