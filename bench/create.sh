#!/usr/bin/env bash
# bench/create.sh SIZE_MIB: how long `podwright create` takes on a package of
# SIZE_MIB MiB, and how much memory it holds, next to the plain tools.
#
# Builds an optimised podwright (build/release), writes a synthetic Linux
# package with bench/make-ue-package, starts a local docker-registry on a free
# loopback port seeded with the base image (as scripts/demo.sh does), and runs
# one after the other:
#   podwright create          archive, append, push to the local registry
#   tar | pigz -6 -p NPROC    the floor: the same bytes through gzip level 6 on
#                             every core, into a file
#   tar | gzip -6             the same on one core
#   buildah                   from, add, config, commit and push of the same
#                             package to the same registry (vfs storage in a
#                             temporary root), when buildah is installed and
#                             can run here
# and prints one table: wall seconds, ratio to the floor, CPU seconds (user
# and system, of every process of the run) and peak resident memory of the
# largest process (GNU time). On a busy machine the CPU seconds are the
# steadier figure: the wall time then depends on how the scheduler shares
# the cores between runs with different numbers of threads.
#
# Optional tools come from bench/install-bench-deps.sh (pigz, buildah, time).
# Work files go under $BENCH_TMPDIR (default $TMPDIR, then /tmp) and are
# removed at the end; the registry is stopped by its pid.
set -euo pipefail

usage() { echo "usage: bench/create.sh SIZE_MIB" >&2; exit 2; }
[ $# -eq 1 ] || usage
size_mib=$1
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || usage

cd "$(dirname "$0")/.."
root=$PWD

for tool in /usr/bin/time pigz tar gzip docker-registry umoci skopeo python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/create.sh: $tool is missing; run bench/install-bench-deps.sh (and scripts/install-deps.sh)" >&2
    exit 1
  fi
done

say() { printf '== %s\n' "$*" >&2; }

say "Building podwright (Release, build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF >/dev/null
cmake --build build/release --target podwright >/dev/null
podwright="$root/build/release/podwright"

# shellcheck source=scripts/lib/registry.sh
source scripts/lib/registry.sh

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/podwright-bench.XXXXXX")
buildah_cmd=()
cleanup() {
  stop_registry
  if [ ${#buildah_cmd[@]} -gt 0 ]; then
    "${buildah_cmd[@]}" rm -a >/dev/null 2>&1 || true
    "${buildah_cmd[@]}" rmi -a -f >/dev/null 2>&1 || true
  fi
  rm -rf "$work" 2>/dev/null || { chmod -R u+rwX "$work"; rm -rf "$work"; }
}
trap cleanup EXIT

say "Starting a local registry and seeding the base image"
start_registry "$work/registry"
seed_base_image "$work/base" >/dev/null

say "Writing a ${size_mib} MiB Linux package"
python3 "$root/bench/make-ue-package" --os linux --size-mib "$size_mib" "$work/pkg" >/dev/null
package="$work/pkg/LinuxNoEditor"
package_bytes=$(du -sb "$package" | cut -f1)
package_files=$(find "$package" | wc -l)

cores=$(nproc)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# measure NAME COMMAND...: runs the command under GNU time; its figures go to
# $work/NAME.time as "wall-seconds user-seconds system-seconds max-rss-KiB",
# its output to $work/NAME.log.
measure() {
  local name=$1
  shift
  say "Running $name"
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1; then
    echo "bench/create.sh: $name failed; its output:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
}

measure podwright env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
  "$podwright" create --package "$package" --tag "$registry/bench/podwright:latest" --temp-folder "$work/podwright"
archive_bytes=$(stat -c %s "$work/podwright/project.tar.gz")
rm -f "$work/podwright/project.tar.gz"

measure pigz bash -c 'tar -cf - -C "$1" LinuxNoEditor | pigz -6 -p "$2" >"$3"' _ "$work/pkg" "$cores" "$work/pigz.tar.gz"
rm -f "$work/pigz.tar.gz"

measure gzip bash -c 'tar -cf - -C "$1" LinuxNoEditor | gzip -6 >"$2"' _ "$work/pkg" "$work/gzip.tar.gz"
rm -f "$work/gzip.tar.gz"

buildah_note=
if command -v buildah >/dev/null; then
  buildah_cmd=(buildah --storage-driver vfs --root "$work/buildah/root" --runroot "$work/buildah/run")
  # Without root, buildah needs a user namespace (subordinate ids) even for
  # vfs storage; `buildah unshare` enters one.
  [ "$(id -u)" -eq 0 ] || buildah_cmd=(buildah unshare "${buildah_cmd[@]}")
  if probe=$("${buildah_cmd[@]}" from scratch 2>&1); then
    "${buildah_cmd[@]}" rm "$probe" >/dev/null
    measure buildah bash -c '
      set -euo pipefail
      registry=$1 package=$2
      shift 2
      ctr=$("$@" from --tls-verify=false -q "docker://$registry/vantorel/quorvane-base:linux")
      "$@" add "$ctr" "$package" /opt/project
      "$@" config --entrypoint "[\"/usr/bin/entrypoint.sh\", \"/opt/project/Game.sh\"]" "$ctr"
      "$@" commit -q "$ctr" bench-buildah
      "$@" push --tls-verify=false bench-buildah "docker://$registry/bench/buildah:latest"
    ' _ "$registry" "$package" "${buildah_cmd[@]}"
  else
    buildah_note="buildah cannot run here (${probe##*$'\n'}); skipped"
    buildah_cmd=()
  fi
else
  buildah_note="buildah is not installed (bench/install-bench-deps.sh); skipped"
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

read -r floor_seconds _ <"$work/pigz.time"
row() {
  local label=$1 name=$2 seconds user system kib
  read -r seconds user system kib <"$work/$name.time"
  awk -v l="$label" -v s="$seconds" -v f="$floor_seconds" -v u="$user" -v y="$system" -v k="$kib" \
    'BEGIN { printf "| %-30s | %8.2f | %7.2f | %8.2f | %10.1f |\n", l, s, (f > 0 ? s / f : 0), u + y, k / 1024 }'
}

echo
echo "Package: ${size_mib} MiB requested, $package_bytes bytes in $package_files entries;" \
  "podwright's archive: $archive_bytes bytes. Cores: $cores. Load average before: $load_before, after: $load_after."
echo
printf '| %-30s | %8s | %7s | %8s | %10s |\n' "run" "wall s" "x floor" "CPU s" "peak MiB"
printf '|%s|%s|%s|%s|%s|\n' "--------------------------------" "----------" "---------" "----------" "------------"
row "podwright create" podwright
row "tar + pigz -6 -p $cores (floor)" pigz
row "tar + gzip -6" gzip
if [ -z "$buildah_note" ]; then
  row "buildah from/add/commit/push" buildah
else
  echo "($buildah_note)"
fi
