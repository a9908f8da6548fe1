#!/usr/bin/env bash
# Builds the packages a user installs into dist/:
#   deb  podwright_VERSION_amd64.deb: an optimised, stripped Linux build with
#        its manual page, completions (bash, zsh, fish), copyright file and
#        changelog, made by CPack; lintian must report no error
#   zip  podwright-VERSION-windows-x86_64.zip: podwright.exe from the MinGW-w64
#        cross build (static, as scripts/test-windows.sh builds it), the README,
#        the PowerShell completion script and the notices of the libraries
#        linked into the program
# Not a set-up command and not part of .ci/run. scripts/check-package.sh
# installs and tries both.
#
# Usage: scripts/package.sh [deb] [zip]     (default: both)
#   JOBS                 parallel jobs (default 2)
#   PODWRIGHT_WIN_DEPS   as scripts/test-windows.sh (the cross-built libraries)
# Build folders: build/package (Linux) and build/package-win (Windows).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${JOBS:-2}
# shellcheck source=scripts/lib/kinds.sh
source scripts/lib/kinds.sh
choose_kinds "$@"

say() { printf '\n== %s\n' "$*"; }
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh
bash scripts/install-deps.sh
# dpkg-shlibdeps (dpkg-dev) and file for CPack's dependency list, lintian for the check.
install_missing dpkg-dev file lintian

mkdir -p dist

# The Linux build: also the program that prints the Windows zip's completion
# script (the same bytes as podwright.exe prints).
linux=build/package
say "Building podwright (Release) in $linux"
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF \
  -DPODWRIGHT_DOCS=ON "${launcher[@]}" >/dev/null
cmake --build "$linux" -j "$jobs"

if wants deb; then
  say "Debian package"
  rm -rf "$linux/packages"
  (cd "$linux" && cpack -G DEB)
  deb=$(ls "$linux"/packages/podwright_*.deb)
  cp "$deb" "$deb.sha256" dist/
  deb=dist/$(basename "$deb")
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
  say "lintian $deb"
  # Errors fail the run; warnings and notes are shown.
  lintian --info --display-info --fail-on error "$deb"
  echo "lintian: no errors"
fi

if wants zip; then
  say "Windows zip"
  export PODWRIGHT_WIN_DEPS=${PODWRIGHT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/podwright-win-deps}
  JOBS=$jobs bash scripts/windows/build-deps.sh
  win=build/package-win
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF \
    -DPODWRIGHT_DOCS=ON -DPODWRIGHT_DOCS_PROGRAM="$root/$linux/podwright" "${launcher[@]}" >/dev/null
  cmake --build "$win" -j "$jobs"
  rm -rf "$win/packages"
  (cd "$win" && cpack -G ZIP)
  zip=$(ls "$win"/packages/podwright-*.zip)
  cp "$zip" "$zip.sha256" dist/
  unzip -l "dist/$(basename "$zip")"
fi

say "Done"
ls -l dist/
