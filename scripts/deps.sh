#!/usr/bin/env bash
# Installs the Debian packages the builds, tests and demonstration need, when any is missing.
set -euo pipefail
packages=(
  cmake ninja-build ccache g++ clang lld python3 pkg-config
  nlohmann-json3-dev zlib1g-dev libssl-dev libcurl4-openssl-dev unicode-data googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64 xvfb imagemagick libclang-rt-14-dev locales
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# One Windows test runs Wine under a Chinese locale, so that its processes use code page 936 and
# can write the program's Chinese name; Wine needs the locale to exist on the host.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi

# mingw-w64's g++ was configured with the absolute path of its own GNU linker and takes -fuse-ld=lld
# to mean that path with ".lld" appended, which no package provides: without this name every
# Windows program is linked by the GNU linker, twenty to forty times slower than lld.
mingw_lld=/usr/bin/x86_64-w64-mingw32-ld.lld
if [ ! -e "$mingw_lld" ] && [ -x /usr/bin/ld.lld ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO ln -s /usr/bin/ld.lld "$mingw_lld"
fi
