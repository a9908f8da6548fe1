#!/usr/bin/env bash
# Installs and tries the packages that scripts/package.sh put in dist/, as a
# user would meet them. Not a set-up command and not part of .ci/run; the
# deb check runs as root (mmdebstrap, chroot, mount namespaces).
#
#   deb  A Debian 12 root that has never seen the project (mmdebstrap, from the
#        Debian archive this machine's apt uses), entered with chroot in a
#        mount namespace of its own: `apt install ./podwright_*.deb` (with its
#        dependencies), `podwright version`, `man -w podwright`, bash completes
#        `podwright cr` to `create` with the installed completion file,
#        `podwright create` pushes to a docker-registry on this host's loopback
#        (the root shares the network; the image is read back with skopeo),
#        and `apt remove` then `apt purge` leave no file of the package behind.
#   zip  The zip unpacked into an empty folder: `wine podwright.exe version`
#        from there, its completion script is what the program prints, and
#        CreateUnderWineTest (cmd_test of the Linux test build) runs this
#        podwright.exe `create` against docker-registry on loopback.
#
# Usage: scripts/check-package.sh [deb] [zip]     (default: both)
#   PODWRIGHT_CHECK_ROOT  the Debian 12 root as a tar file, made by mmdebstrap
#                         when missing (default build/check/bookworm-root.tar)
#   PODWRIGHT_TEST_BUILD  the Linux test build for cmd_test (default build/asan)
#   PODWRIGHT_WIN_DEPS    as scripts/test-windows.sh (its wine prefix is copied)
#   JOBS                  parallel jobs (default 2)
# Every process it starts (docker-registry, the wine server of its own wine
# prefix) is stopped by its id or its prefix; the work folder is removed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib/kinds.sh
source scripts/lib/kinds.sh
choose_kinds "$@"
if wants deb && [ "$(id -u)" -ne 0 ]; then echo "$0: run the deb check as root (mmdebstrap, chroot)" >&2; exit 2; fi

say() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^project(podwright VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh
# shellcheck source=scripts/lib/registry.sh
source scripts/lib/registry.sh
bash scripts/install-deps.sh
install_missing unzip
if wants deb; then install_missing mmdebstrap; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/podwright-check.XXXXXX")
wine_prefix=
cleanup() {
  stop_registry
  if [ -n "$wine_prefix" ]; then WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true; fi
  # Never remove through a mount point left by an interrupted mmdebstrap.
  if grep -q " $work/" /proc/self/mountinfo; then
    echo "left $work in place: something is still mounted below it" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A small Linux package, as scripts/demo.sh makes it, under $1.
make_package() {
  local package=$1
  mkdir -p "$package/Game/Binaries/Linux" "$package/Game/Content/Paks"
  printf '#!/bin/sh\nUE_PROJECT_ROOT=$(dirname "$(readlink -f "$0")")\n"$UE_PROJECT_ROOT/Game/Binaries/Linux/Game" Game "$@"\n' \
    >"$package/Game.sh"
  printf '#!/bin/sh\necho game\n' >"$package/Game/Binaries/Linux/Game"
  chmod 0755 "$package/Game.sh" "$package/Game/Binaries/Linux/Game"
  head -c 1048576 /dev/urandom >"$package/Game/Content/Paks/Game.pak"
}

# The pushed image, read back by skopeo: the entry point, one layer on the
# base image's, and every digest (skopeo copy verifies them).
verify_image() {
  local tag=$1 entrypoint
  entrypoint=$(skopeo inspect --tls-verify=false --config "docker://$tag" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["config"]["Entrypoint"])')
  echo "entry point: $entrypoint"
  [ "$entrypoint" = "['/usr/bin/entrypoint.sh', '/opt/project/Game.sh']" ] || fail "entry point $entrypoint"
  skopeo copy -q --src-tls-verify=false "docker://$tag" "oci:$work/pulled:x"
  rm -rf "$work/pulled"
  echo "skopeo copied $tag and verified every digest"
}

check_deb() {
  local deb rootfs mirrors=() line
  deb=$(ls dist/podwright_"$version"_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no dist/podwright_${version}_*.deb (run scripts/package.sh deb)"

  # The Debian 12 archive entries of this machine's apt configuration, as
  # one-line entries (deb822 stanzas converted), with their keyrings.
  while IFS= read -r line; do mirrors+=("$line"); done < <(
    awk 'BEGIN { RS = ""; FS = "\n" }
      { types = uris = suites = comps = key = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          split($i, kv, /:[ \t]*/); k = kv[1]; v = substr($i, length(k) + 2); sub(/^[ \t]+/, "", v)
          if (k == "Types") types = v; else if (k == "URIs") uris = v; else if (k == "Suites") suites = v
          else if (k == "Components") comps = v; else if (k == "Signed-By") key = v
          else if (k == "Enabled" && v ~ /^no/) enabled = 0
        }
        if (!enabled || (" " types " ") !~ / deb /) next
        n = split(suites, s, /[ \t]+/); m = split(uris, u, /[ \t]+/)
        for (j = 1; j <= m; j++) for (i = 1; i <= n; i++) if (s[i] ~ /^bookworm/)
          print "deb " (key != "" ? "[signed-by=" key "] " : "") u[j] " " s[i] " " comps }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null
    grep -hsE '^deb[[:space:]].*[[:space:]]bookworm' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true)
  [ ${#mirrors[@]} -gt 0 ] || fail "apt has no bookworm entries to build the root from"

  # The root is made once as a tar file and unpacked afresh for every run.
  local base=${PODWRIGHT_CHECK_ROOT:-build/check/bookworm-root.tar}
  if [ ! -f "$base" ]; then
    say "A Debian 12 root (mmdebstrap, ${#mirrors[@]} archive entries from this machine's apt) into $base"
    mkdir -p "$(dirname "$base")"
    mmdebstrap --quiet --variant=apt --include=man-db,bash-completion --format=tar bookworm "$base.part" "${mirrors[@]}"
    mv "$base.part" "$base"
  fi
  say "A fresh Debian 12 root from $base"
  rootfs=$work/rootfs
  mkdir "$rootfs"
  tar -C "$rootfs" -xf "$base"
  [ -f "$rootfs/etc/resolv.conf" ] || cp /etc/resolv.conf "$rootfs/etc/resolv.conf"

  # A command in the root: /dev, /proc and /sys mounted in a mount namespace
  # of its own (gone with the command), the host's network.
  in_root() {
    unshare --mount --propagation private -- /bin/sh -c \
      'r=$1; shift; mount --rbind /dev "$r/dev" && mount -t proc proc "$r/proc" && mount -t sysfs sys "$r/sys" &&
       exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"' \
      sh "$rootfs" "$@"
  }
  in_root sh -c '! command -v podwright' >/dev/null || fail "the new root has podwright already"

  say "apt install ./$(basename "$deb")"
  cp "$deb" "$rootfs/tmp/"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./tmp/$(basename "$deb")" </dev/null |
    grep -E '^(The following|  |Setting up podwright)' || true
  in_root dpkg-query -W podwright

  say "podwright version"
  out=$(in_root podwright version)
  echo "$out"
  [ "$out" = "v$version" ] || fail "podwright version printed $out"

  say "man -w podwright"
  out=$(in_root man -w podwright)
  echo "$out"
  [ "$out" = /usr/share/man/man1/podwright.1.gz ] || fail "man -w found $out"
  in_root sh -c 'MANWIDTH=80 man podwright 2>&1 | col -b | head -12'
  in_root sh -c 'MANWIDTH=80 man --warnings podwright 2>&1 >/dev/null' | { ! grep .; } || fail "man warns about the page"

  say "bash completes 'podwright cr' (bash-completion loads the installed file)"
  # shellcheck disable=SC2016
  out=$(in_root bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    complete -p podwright 2>/dev/null && { echo "podwright has a completion before loading"; exit 1; }
    _completion_loader podwright
    spec=$(complete -p podwright) || exit 1
    echo "$spec" >&2
    func=${spec#*-F }; func=${func%% *}
    COMP_WORDS=(podwright cr); COMP_CWORD=1; COMP_LINE="podwright cr"; COMP_POINT=${#COMP_LINE}
    "$func" podwright cr podwright
    printf "%s\n" "${COMPREPLY[@]}"')
  echo "COMPREPLY: $out"
  [ "$out" = create ] || fail "bash completed 'podwright cr' to '$out'"

  say "podwright create to a registry on the host's loopback"
  start_registry "$work/registry"
  seed_base_image "$work/base"
  echo "docker-registry (pid $registry_pid) at http://$registry"
  make_package "$rootfs/tmp/LinuxNoEditor"
  local tag=$registry/check/deb:latest
  in_root env HOME=/tmp/home DOCKER_CONFIG=/tmp/home/.docker PODWRIGHT_REGISTRY_MIRROR="$registry" \
    podwright create --package /tmp/LinuxNoEditor --tag "$tag" --temp-folder /tmp/temp
  verify_image "$tag"
  stop_registry

  say "apt remove, apt purge: no file of the package stays"
  in_root dpkg -L podwright >"$work/listed"
  wc -l <"$work/listed"
  leftovers() { # paths of the listing still there, other than folders other packages own
    local p
    while IFS= read -r p; do
      [ -e "$rootfs$p" ] || [ -L "$rootfs$p" ] || continue
      if [ -d "$rootfs$p" ] && [ ! -L "$rootfs$p" ] && in_root dpkg-query -S "$p" >/dev/null 2>&1; then continue; fi
      echo "$p"
    done <"$work/listed"
  }
  in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q podwright </dev/null | grep -E '^Removing' || true
  out=$(leftovers)
  [ -z "$out" ] || fail "after apt remove these stay: $out"
  # Without conffiles dpkg forgets the package at once: then there is nothing to purge.
  if [ -n "$(in_root dpkg-query -W -f='${db:Status-Abbrev}' podwright 2>/dev/null || true)" ]; then
    in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q podwright </dev/null
  else
    echo "dpkg keeps nothing of podwright after apt remove: nothing to purge"
  fi
  out=$(leftovers)
  [ -z "$out" ] || fail "after apt purge these stay: $out"
  ! in_root dpkg-query -W -f='${Status}\n' podwright 2>/dev/null | grep -q installed || fail "dpkg still lists podwright"
  echo "none of the $(wc -l <"$work/listed") listed paths stays (folders that other packages own aside)"
  echo "deb: all checks passed"
}

check_zip() {
  local zip dir out
  zip=$(ls dist/podwright-"$version"-windows-*.zip 2>/dev/null | head -1)
  [ -n "$zip" ] || fail "no dist/podwright-${version}-windows-*.zip (run scripts/package.sh zip)"
  export PODWRIGHT_WIN_DEPS=${PODWRIGHT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/podwright-win-deps}
  [ -d "$PODWRIGHT_WIN_DEPS/wine" ] || fail "no wine prefix in $PODWRIGHT_WIN_DEPS (scripts/windows/build-deps.sh makes it)"
  install_missing wine wine64

  say "The zip, unpacked into an empty folder"
  dir=$work/unzipped
  mkdir "$dir"
  unzip -q "$zip" -d "$dir"
  (cd "$dir" && find . -type f | sort)

  # A wine prefix of our own (a copy of build-deps.sh's), so that the wine
  # server this starts, and only that one, is stopped at the end.
  wine_prefix=$work/wine
  cp -a "$PODWRIGHT_WIN_DEPS/wine" "$wine_prefix"
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  # wine's own services start with the first program and live on with its
  # descriptors: start them here, away from the pipes read below.
  wine cmd /c exit </dev/null >/dev/null 2>&1

  say "wine podwright.exe version (in the unpacked folder)"
  out=$(cd "$dir" && wine ./podwright.exe version </dev/null)
  echo "$out"
  [ "$out" = "v$version" ] || fail "podwright.exe version printed $out"

  say "The completion script is what podwright.exe prints"
  (cd "$dir" && wine ./podwright.exe completion powershell </dev/null) >"$work/ps1"
  cmp "$work/ps1" "$dir/podwright-completion.ps1" || fail "podwright-completion.ps1 differs from the program's"
  echo "podwright-completion.ps1: the same $(wc -c <"$work/ps1") bytes"

  say "CreateUnderWineTest with the unpacked podwright.exe"
  local linux_build=${PODWRIGHT_TEST_BUILD:-build/asan} launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  [ -f "$linux_build/CMakeCache.txt" ] ||
    cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPODWRIGHT_SANITIZE=ON -DPODWRIGHT_BENCH=OFF \
      "${launcher[@]}" >/dev/null
  cmake --build "$linux_build" --target cmd_test -j "${JOBS:-2}"
  PODWRIGHT_WINDOWS_BINARY="$dir/podwright.exe" ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    "$linux_build/cmd/cmd_test" --gtest_filter='CreateUnderWineTest.*' </dev/null
  echo "zip: all checks passed"
}

if wants deb; then check_deb; fi
if wants zip; then check_zip; fi
say "All checks passed"
