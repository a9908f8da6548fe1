#!/usr/bin/env bash
# Developer check: compiles the Windows forms of the platform layer, and the
# sources above it that build without the C libraries, with the MinGW-w64
# cross compiler (64-bit Windows, POSIX threads), into objects in a temp
# dir; then links the host-facing platform libraries (fs, process, win32,
# log, path, text, errors and streams) with a small program that reaches
# every host form, so that a missing Windows definition shows too. Nothing
# is run. A developer check, not part of the build or the tests.
#
# Usage: scripts/check-windows.sh
#
# Installs g++-mingw-w64-x86-64-posix when it is missing (root, or sudo).
#
# Compiled: every non-test source of platform/ (error, context, streams,
# pipe), platform/path, platform/text, platform/log, platform/fs (with
# fs_windows.cc), platform/process (with process_windows.cc), platform/win32,
# platform/json, platform/tar, platform/http (all but transport.cc), cmd,
# uescanner, container, main.cc, and the credential code
# quarrystack/clientconfig and quarrystack/authn (home-directory and helper
# rules of Windows).
# Left out, because their headers are not installed for the cross compiler:
#   platform/http/transport.cc   libcurl (curl/curl.h)
#   quarrystack/image/hash.cc    OpenSSL (openssl/evp.h)
#   quarrystack/compression      zlib (zlib.h), libzstd (zstd.h)
# and the POSIX forms (*_posix.cc), tests, test support and benchmarks.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx=x86_64-w64-mingw32-g++-posix

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if ! dpkg-query -W -f='${Status}' g++-mingw-w64-x86-64-posix 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix </dev/null
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Only the header-only libraries, not the host's whole /usr/include.
mkdir -p "$tmp/include" "$tmp/obj"
ln -s /usr/include/fmt "$tmp/include/fmt"
ln -s /usr/include/nlohmann "$tmp/include/nlohmann"

flags=(-std=gnu++23 -Wall -Wextra -Werror -Wno-missing-field-initializers
  -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -I"$root" -I"$tmp/include")

cd "$root"
sources=()
for dir in platform platform/path platform/text platform/log platform/fs platform/fs/internal \
  platform/process platform/process/internal platform/interrupt platform/win32 platform/json platform/tar \
  platform/tar/internal platform/http platform/http/internal cmd uescanner container \
  quarrystack/clientconfig quarrystack/authn; do
  for f in "$dir"/*.cc; do
    [ -e "$f" ] || continue
    case "$f" in
      *_test.cc | *_posix.cc | platform/http/transport.cc) continue ;;
    esac
    sources+=("$f")
  done
done
sources+=(main.cc)

printf '%s\0' "${sources[@]}" | xargs -0 -P 2 -I{} bash -c \
  'f="$1"; out="$2"; shift 2; echo "  $f"; "$@" "$f" -o "$out/${f//\//_}.o"' \
  _ {} "$tmp/obj" "$cxx" "${flags[@]}" -c
echo "check-windows: ${#sources[@]} sources compile for Windows"

cat >"$tmp/link_check.cc" <<'EOF2'
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/process/process.h"

int main() {
  auto wd = platform::fs::Default().Getwd();
  auto found = platform::process::LookPath("cmd", "C:\\Windows\\System32");
  auto out = platform::process::DefaultRunner().Output({"cmd", {"/c", "ver"}, ""});
  platform::log::Printf("{} {} {} {}", wd.has_value(), found.has_value(), out.has_value(), platform::log::IsTerminal());
  return 0;
}
EOF2
"$cxx" "${flags[@]}" -c "$tmp/link_check.cc" -o "$tmp/link_check.o"
link_objs=()
for f in "$tmp"/obj/platform_*.o; do
  case "$f" in
    *_json_* | *_tar_* | *_http_*) continue ;;  # not needed by the host forms
  esac
  link_objs+=("$f")
done
"$cxx" -o "$tmp/link_check.exe" "$tmp/link_check.o" "${link_objs[@]}"
echo "check-windows: the host forms of the platform layer link"
