#!/usr/bin/env bash
# bench/repush.sh SIZE_MIB: what a push of a rebuilt package sends with
# --split-layers and SOURCE_DATE_EPOCH, and what a first push in split mode
# costs next to a default push.
#
# Builds an optimised podwright (build/release), writes a package shaped like
# a real one with bench/make-ue-package --shape real (an engine folder, eight
# content packs, a game binary of 2.5 % of the bytes), starts a local
# docker-registry seeded with the base image (scripts/lib/registry.sh), and
# runs, one after the other, every push with SOURCE_DATE_EPOCH set:
#   default     create of the package, one layer           (bench/default:1)
#   split       create --split-layers of the same package  (bench/split:1)
#   binary      the package written anew (new file times) with only the game
#               binary changed, create --split-layers       (bench/split:2)
#   pak         that package with only content pack 3 changed,
#               create --split-layers                       (bench/split:3)
# and then, when podman can run here, pulls bench/split:1 and bench/split:2
# into a fresh podman storage (vfs, in a temporary root).
#
# It prints the wall and CPU seconds of each push, the blobs and bytes each
# push sent (the blobs whose uploads the registry's access log shows
# committed, sized from the registry's storage), the goals, and which blobs
# the second podman pull fetched (the blob GETs of the access log).
#
# PODWRIGHT_BINARY=path uses that program instead of building build/release
# (for the bytes sent and the layers changed, which do not depend on the
# build; the seconds do).
#
# Work files go under $BENCH_TMPDIR (default $TMPDIR, then /tmp) and are
# removed at the end; the registry is stopped by its pid.
set -euo pipefail

usage() { echo "usage: bench/repush.sh SIZE_MIB" >&2; exit 2; }
[ $# -eq 1 ] || usage
size_mib=$1
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || usage

cd "$(dirname "$0")/.."
root=$PWD

for tool in /usr/bin/time docker-registry umoci skopeo python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/repush.sh: $tool is missing; run bench/install-bench-deps.sh (and scripts/install-deps.sh)" >&2
    exit 1
  fi
done

say() { printf '== %s\n' "$*" >&2; }

if [ -n "${PODWRIGHT_BINARY:-}" ]; then
  # Another build (the bytes sent do not depend on it; the times do).
  podwright=$PODWRIGHT_BINARY
else
  say "Building podwright (Release, build/release)"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF >/dev/null
  cmake --build build/release --target podwright >/dev/null
  podwright="$root/build/release/podwright"
fi

# shellcheck source=scripts/lib/registry.sh
source scripts/lib/registry.sh

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/podwright-repush.XXXXXX")
podman_cmd=()
cleanup() {
  stop_registry
  if [ ${#podman_cmd[@]} -gt 0 ]; then "${podman_cmd[@]}" rmi -a -f >/dev/null 2>&1 || true; fi
  rm -rf "$work" 2>/dev/null || { chmod -R u+rwX "$work"; rm -rf "$work"; }
}
trap cleanup EXIT

say "Starting a local registry and seeding the base image"
start_registry "$work/registry"
seed_base_image "$work/base" >/dev/null
access_log="$work/registry/log"

make_package() {  # make_package DIR [--vary PART]...
  local dir=$1
  shift
  rm -rf "$dir"
  python3 "$root/bench/make-ue-package" --shape real --size-mib "$size_mib" "$@" "$dir" >/dev/null
}

say "Writing a ${size_mib} MiB package shaped like a real one"
make_package "$work/pkg1"
package_bytes=$(du -sb "$work/pkg1/LinuxNoEditor" | cut -f1)
binary_bytes=$(stat -c %s "$work/pkg1/LinuxNoEditor/Game/Binaries/Linux/Game")

export SOURCE_DATE_EPOCH=1700000000

# push NAME PACKAGE TAG [FLAGS...]: create under GNU time; figures to
# $work/NAME.time ("wall user system max-rss-KiB"), output to $work/NAME.log,
# and the digests of the blobs it committed to $work/NAME.blobs.
push() {
  local name=$1 package=$2 tag=$3
  shift 3
  say "Pushing $name"
  local from
  from=$(wc -l <"$access_log")
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" \
    env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
    "$podwright" create --package "$package" --tag "$registry/$tag" --temp-folder "$work/temp-$name" "$@" \
    >"$work/$name.log" 2>&1; then
    echo "bench/repush.sh: $name failed; its output:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  tail -n +"$((from + 1))" "$access_log" |
    sed -n 's/.*"PUT [^ ]*\/blobs\/uploads\/[^ ]*digest=sha256\(%3A\|:\)\([0-9a-f]\{64\}\).*/\2/p' | sort -u \
    >"$work/$name.blobs"
  rm -rf "$work/temp-$name"
}

# sent NAME: the number of blobs and bytes that push NAME sent.
sent() {
  local n=0 bytes=0 hex
  while read -r hex; do
    n=$((n + 1))
    bytes=$((bytes + $(stat -c %s "$work/registry/data/docker/registry/v2/blobs/sha256/${hex:0:2}/$hex/data")))
  done <"$work/$1.blobs"
  echo "$n $bytes"
}

push default "$work/pkg1/LinuxNoEditor" bench/default:1
push split "$work/pkg1/LinuxNoEditor" bench/split:1 --split-layers

say "Writing the package anew with the game binary rebuilt"
make_package "$work/pkg2" --vary binary
rm -rf "$work/pkg1"
push binary "$work/pkg2/LinuxNoEditor" bench/split:2 --split-layers

say "Writing the package anew with content pack 3 rebuilt"
make_package "$work/pkg3" --vary binary --vary pak:3
push pak "$work/pkg3/LinuxNoEditor" bench/split:3 --split-layers
rm -rf "$work/pkg3"

# The layers of an image, as "digest size" lines, lowest first.
layers() {
  skopeo inspect --tls-verify=false --raw "docker://$registry/$1" |
    python3 -c 'import json,sys; [print(l["digest"], l["size"]) for l in json.load(sys.stdin)["layers"]]'
}
layers bench/split:1 >"$work/split1.layers"
layers bench/split:2 >"$work/split2.layers"
layers bench/split:3 >"$work/split3.layers"

pull_note=
if command -v podman >/dev/null; then
  podman_cmd=(podman --root "$work/podman/root" --runroot "$work/podman/run" --storage-driver vfs)
  if "${podman_cmd[@]}" pull -q --tls-verify=false "$registry/bench/split:1" >"$work/pull1.log" 2>&1; then
    from=$(wc -l <"$access_log")
    if "${podman_cmd[@]}" pull -q --tls-verify=false "$registry/bench/split:2" >"$work/pull2.log" 2>&1; then
      tail -n +"$((from + 1))" "$access_log" |
        sed -n 's/.*"GET [^ ]*\/blobs\/sha256:\([0-9a-f]\{64\}\) .*/sha256:\1/p' | sort -u >"$work/pull2.blobs"
    else
      pull_note="podman pull of bench/split:2 failed: $(tail -n 1 "$work/pull2.log")"
    fi
  else
    pull_note="podman cannot pull here ($(tail -n 1 "$work/pull1.log")); skipped"
  fi
else
  pull_note="podman is not installed (bench/install-bench-deps.sh); skipped"
fi

row() {
  local label=$1 name=$2 seconds user system kib blobs bytes
  read -r seconds user system kib <"$work/$name.time"
  read -r blobs bytes < <(sent "$name")
  awk -v l="$label" -v s="$seconds" -v u="$user" -v y="$system" -v k="$kib" -v b="$blobs" -v n="$bytes" \
    'BEGIN { printf "| %-34s | %8.2f | %8.2f | %10.1f | %5d | %13d |\n", l, s, u + y, k / 1024, b, n }'
}

echo
echo "Package: ${size_mib} MiB requested, $package_bytes bytes; game binary $binary_bytes bytes" \
  "($(awk -v b="$binary_bytes" -v p="$package_bytes" 'BEGIN { printf "%.1f", 100 * b / p }') %)." \
  "Cores: $(nproc). Load average: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
printf '| %-34s | %8s | %8s | %10s | %5s | %13s |\n' "push" "wall s" "CPU s" "peak MiB" "blobs" "bytes sent"
printf '|%s|%s|%s|%s|%s|%s|\n' "------------------------------------" "----------" "----------" "------------" \
  "-------" "---------------"
row "default (one layer)" default
row "--split-layers, first push" split
row "--split-layers, binary rebuilt" binary
row "--split-layers, pack 3 rebuilt" pak
echo

read -r default_wall _ <"$work/default.time"
read -r split_wall _ <"$work/split.time"
read -r default_user default_system <<<"$(cut -d' ' -f2,3 "$work/default.time")"
read -r split_user split_system <<<"$(cut -d' ' -f2,3 "$work/split.time")"
read -r _ split_bytes < <(sent split)
read -r _ binary_bytes_sent < <(sent binary)
changed_layers() {  # changed_layers A B: positions of the layers that differ
  paste -d' ' "$1" "$2" | awk '$1 != $3 { printf "%s%d", (n++ ? "," : ""), NR }'
}
awk -v s="$split_wall" -v d="$default_wall" -v su="$split_user" -v sy="$split_system" -v du="$default_user" \
  -v dy="$default_system" -v b="$binary_bytes_sent" -v f="$split_bytes" 'BEGIN {
  printf "first split push / default push:   %.2f wall, %.2f CPU (goal: at most 1.05)\n", s / d, (su + sy) / (du + dy)
  printf "second push / first push (bytes):  %.2f %% (goal: at most 5 %%)\n", 100 * b / f
}'
echo "layers changed by the binary:      position $(changed_layers "$work/split1.layers" "$work/split2.layers")" \
  "of $(wc -l <"$work/split1.layers") layers (base layers first; the last is \"other\")"
echo "layers changed by content pack 3:  position $(changed_layers "$work/split2.layers" "$work/split3.layers")"
echo "blobs the pak push sent:           $(sent pak | cut -d' ' -f1) (the changed layer and the configuration)"
grep -h "project layers were in the registry already" "$work/binary.log" "$work/pak.log" | sed 's/^/log: /'
if [ -z "$pull_note" ]; then
  echo "second podman pull fetched $(wc -l <"$work/pull2.blobs") blobs:"
  while read -r digest; do
    if grep -q "^$digest " "$work/split1.layers"; then what="a layer of the first image (!)"
    elif grep -q "^$digest " "$work/split2.layers"; then what="a changed layer"
    else what="the configuration"; fi
    echo "  $digest  $what"
  done <"$work/pull2.blobs"
else
  echo "($pull_note)"
fi
