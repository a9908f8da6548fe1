#!/usr/bin/env bash
# bench/create.sh SIZE_MIB [RATE]: how long `podwright create` takes on a
# package of SIZE_MIB MiB, and how much memory it holds, next to the plain
# tools.
#
# With RATE (a count and a unit, such as 40MiB: bytes per second), a second
# case follows: the registry behind bench_relay, a relay of this project's
# own that passes what is sent at most RATE bytes per second (a slow
# uplink). It runs podwright create and buildah through the relay and
# prints them beside the floor and max(floor, archive bytes / RATE), the
# best a run that overlaps compression and transfer can do. Then the resume
# figure: podwright create --skip-building through a relay that resets the
# connection when 50 % and again 90 % of the archive's bytes have been
# sent; it prints whether the push succeeded and the bytes sent through
# the relay as a multiple of the archive. Debian's docker-registry drops an
# upload whose body broke in the middle (its status request then cancels
# the session), so there every client starts such a blob over; the resume
# therefore runs a second time with an nginx front between the relay and
# the registry that buffers request bodies (as registries in production sit
# behind), the blob sent in chunks of $BENCH_RESUME_CHUNK (default 16MiB)
# through PODWRIGHT_UPLOAD_CHUNK_SIZE: a break then loses the chunk in
# flight, and the push goes on from the registry's offset. Skipped with a
# message when nginx is not installed.
#
# Builds an optimised podwright (build/release), writes a synthetic Linux
# package with bench/make-ue-package, starts a local docker-registry on a free
# loopback port seeded with the base image (as scripts/demo.sh does), and runs
# one after the other:
#   podwright create          archive, append, push to the local registry
#   podwright create, chunks  the same with PODWRIGHT_UPLOAD_CHUNK_SIZE set to
#                             $BENCH_CHUNK (default 64MiB)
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

usage() { echo "usage: bench/create.sh SIZE_MIB [RATE]" >&2; exit 2; }
[ $# -eq 1 ] || [ $# -eq 2 ] || usage
size_mib=$1
rate=${2:-}
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || usage
[ -z "$rate" ] || [[ $rate =~ ^[1-9][0-9]*(|B|KiB|MiB|GiB|kB|MB)$ ]] || usage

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
if [ -n "$rate" ]; then
  say "Building bench_relay (build/release-bench)"
  cmake -S . -B build/release-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=ON >/dev/null
  cmake --build build/release-bench --target bench_relay >/dev/null
fi
relay_bin="$root/build/release-bench/bench/relay/bench_relay"

# shellcheck source=scripts/lib/registry.sh
source scripts/lib/registry.sh

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/podwright-bench.XXXXXX")
buildah_cmd=()
relay_pid=
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}
# start_front DIR: nginx on a free loopback port in front of the registry,
# buffering each request body whole before it goes on (a body cut short never
# reaches the registry); sets $registry to the front and keeps the
# registry's own address in $registry_behind. stop_front undoes both.
front_pid=
registry_behind=
start_front() {
  local dir=$1 port
  port=$(free_port)
  mkdir -p "$dir/body" "$dir/proxy"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
user $(id -un);
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/proxy;
  uwsgi_temp_path $dir/proxy;
  scgi_temp_path $dir/proxy;
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 0;
    location / {
      proxy_pass http://$registry;
      proxy_request_buffering on;
      proxy_buffering off;
      proxy_http_version 1.1;
      proxy_set_header Host \$http_host;
      proxy_read_timeout 600s;
      proxy_send_timeout 600s;
    }
  }
}
CONF
  nginx -e "$dir/error.log" -c "$dir/nginx.conf" -p "$dir" >"$dir/out.log" 2>&1 &
  front_pid=$!
  registry_behind=$registry
  registry="127.0.0.1:$port"
  for _ in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null && return
    sleep 0.05
  done
  echo "bench/create.sh: nginx did not start; $dir/error.log:" >&2
  cat "$dir/error.log" >&2
  exit 1
}
stop_front() {
  if [ -n "$front_pid" ]; then
    kill "$front_pid" 2>/dev/null || true
    wait "$front_pid" 2>/dev/null || true
    front_pid=
    registry=$registry_behind
  fi
}
# start_relay LOG ARGS...: bench_relay in front of the registry; sets
# $relayed to its host:port.
start_relay() {
  local log=$1
  shift
  "$relay_bin" "$registry" "$@" >"$log" &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -q '^port ' "$log" 2>/dev/null && break
    sleep 0.05
  done
  relayed="127.0.0.1:$(sed -n 's/^port //p' "$log")"
}
cleanup() {
  stop_relay
  stop_front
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
# The same package gives the same layer: a registry that already holds it
# drops the new upload's file at the commit instead of moving it into place,
# which takes longer. Each podwright run therefore gets the registry anew,
# on a copy of its storage as it was once seeded.
stop_registry
cp -a "$work/registry/data" "$work/registry-seeded"
fresh_registry() {
  stop_registry
  rm -rf "$work/registry/data"
  cp -a "$work/registry-seeded" "$work/registry/data"
  start_registry "$work/registry"
}

say "Writing a ${size_mib} MiB Linux package"
python3 "$root/bench/make-ue-package" --os linux --size-mib "$size_mib" "$work/pkg" >/dev/null
package="$work/pkg/LinuxNoEditor"
package_bytes=$(du -sb "$package" | cut -f1)
package_files=$(find "$package" | wc -l)

cores=$(nproc)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# measure NAME COMMAND...: runs the command under GNU time; its figures go to
# $work/NAME.time as "wall-seconds user-seconds system-seconds max-rss-KiB",
# its output to $work/NAME.log. Each run starts once what was written before
# it (the package, the previous run's output) is on disk, so that no run
# shares the cores and the disk with the write-back of another's files.
measure() {
  local name=$1
  shift
  sync
  say "Running $name"
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1; then
    echo "bench/create.sh: $name failed; its output:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
}

fresh_registry
measure podwright env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
  "$podwright" create --package "$package" --tag "$registry/bench/podwright:latest" --temp-folder "$work/podwright"
archive_bytes=$(stat -c %s "$work/podwright/project.tar.gz")
rm -rf "$work/podwright"
# The same in chunks: docker-registry flushes an upload's file to disk when
# each PATCH ends, so with one PATCH the whole layer is flushed after the
# archive is complete; with chunks most of it is flushed while the archive
# is still being written.
local_chunk=${BENCH_CHUNK:-64MiB}
fresh_registry
measure podwright-chunks env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
  PODWRIGHT_UPLOAD_CHUNK_SIZE="$local_chunk" \
  "$podwright" create --package "$package" --tag "$registry/bench/podwright-chunks:latest" --temp-folder "$work/podwright"
rm -rf "$work/podwright"

if [ -n "$rate" ]; then
  fresh_registry
  start_relay "$work/relay.log" "$rate"
  measure podwright-relay env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
    "$podwright" create --package "$package" --tag "$relayed/bench/podwright-relay:latest" --temp-folder "$work/relay"
  stop_relay
  # The resume figure: resets at 50 % and 90 % of the archive's bytes.
  half=$((archive_bytes / 2))
  ninety=$((archive_bytes * 9 / 10))
  start_relay "$work/resume.log" "$rate" "$half" "$ninety"
  resume_status=succeeded
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$work/resume.time" env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" \
    PODWRIGHT_REGISTRY_MIRROR="$registry" PODWRIGHT_RETRY_BACKOFF=100ms \
    "$podwright" create --skip-building --temp-folder "$work/relay" --tag "$relayed/bench/podwright-resume:latest" \
    >"$work/resume-run.log" 2>&1 || resume_status="failed: $(grep -m1 '^Error: ' "$work/resume-run.log" || true)"
  sleep 1.2  # the relay's last count
  resume_sent=$(sed -n 's/^sent //p' "$work/resume.log" | tail -1)
  stop_relay
  # The same breaks with a front that buffers request bodies.
  resume_chunk=${BENCH_RESUME_CHUNK:-16MiB}
  front_note=
  if command -v nginx >/dev/null; then
    start_front "$work/front"
    start_relay "$work/resume-front.log" "$rate" "$half" "$ninety"
    front_status=succeeded
    sync
    env HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
      PODWRIGHT_RETRY_BACKOFF=100ms PODWRIGHT_UPLOAD_CHUNK_SIZE="$resume_chunk" \
      "$podwright" create --skip-building --temp-folder "$work/relay" --tag "$relayed/bench/podwright-resume-front:latest" \
      >"$work/resume-front-run.log" 2>&1 || front_status="failed: $(grep -m1 '^Error: ' "$work/resume-front-run.log" || true)"
    sleep 1.2
    front_sent=$(sed -n 's/^sent //p' "$work/resume-front.log" | tail -1)
    stop_relay
    stop_front
  else
    front_note="nginx is not installed (bench/install-bench-deps.sh); the resume behind a buffering front was skipped"
  fi
  rm -rf "$work/relay"
fi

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
    buildah_script='
      set -euo pipefail
      registry=$1 package=$2 push_to=$3
      shift 3
      ctr=$("$@" from --tls-verify=false -q "docker://$registry/vantorel/quorvane-base:linux")
      "$@" add "$ctr" "$package" /opt/project
      "$@" config --entrypoint "[\"/usr/bin/entrypoint.sh\", \"/opt/project/Game.sh\"]" "$ctr"
      "$@" commit -q "$ctr" bench-buildah
      "$@" push --tls-verify=false bench-buildah "docker://$push_to/bench/buildah:latest"
    '
    measure buildah bash -c "$buildah_script" _ "$registry" "$package" "$registry" "${buildah_cmd[@]}"
    if [ -n "$rate" ]; then
      "${buildah_cmd[@]}" rm -a >/dev/null 2>&1 || true
      "${buildah_cmd[@]}" rmi -a -f >/dev/null 2>&1 || true
      start_relay "$work/relay-buildah.log" "$rate"
      measure buildah-relay bash -c "$buildah_script" _ "$registry" "$package" "$relayed" "${buildah_cmd[@]}"
      stop_relay
    fi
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
row "podwright create, $local_chunk chunks" podwright-chunks
row "tar + pigz -6 -p $cores (floor)" pigz
row "tar + gzip -6" gzip
if [ -z "$buildah_note" ]; then
  row "buildah from/add/commit/push" buildah
else
  echo "($buildah_note)"
fi

if [ -n "$rate" ]; then
  rate_bytes=$(python3 -c 'import sys, re
m = re.fullmatch(r"(\d+)(\D*)", sys.argv[1])
print(int(m.group(1)) * {"": 1, "B": 1, "KiB": 1024, "MiB": 1 << 20, "GiB": 1 << 30, "kB": 1000, "MB": 1000000}[m.group(2)])' "$rate")
  transfer=$(awk -v a="$archive_bytes" -v r="$rate_bytes" 'BEGIN { printf "%.2f", a / r }')
  bound=$(awk -v f="$floor_seconds" -v t="$transfer" 'BEGIN { printf "%.2f", (f > t ? f : t) }')
  echo
  echo "Through bench_relay at $rate/s ($rate_bytes bytes/s): transfer of the archive alone ${transfer} s;" \
    "max(floor, transfer) = ${bound} s."
  echo
  printf '| %-30s | %8s | %7s | %8s | %10s |\n' "run" "wall s" "x bound" "CPU s" "peak MiB"
  printf '|%s|%s|%s|%s|%s|\n' "--------------------------------" "----------" "---------" "----------" "------------"
  floor_seconds=$bound
  row "podwright create (relay)" podwright-relay
  row "tar + pigz -6 -p $cores (floor)" pigz
  if [ -z "$buildah_note" ]; then
    row "buildah (relay)" buildah-relay
  fi
  echo
  awk -v s="${resume_sent:-0}" -v a="$archive_bytes" -v st="$resume_status" \
    'BEGIN { printf "Resume (resets at 50%% and 90%% of the archive): %s; bytes sent through the relay: %d, %.2f x the archive.\n", st, s, s / a }'
  if [ -z "$front_note" ]; then
    awk -v s="${front_sent:-0}" -v a="$archive_bytes" -v st="$front_status" -v c="$resume_chunk" \
      'BEGIN { printf "Resume behind a front that buffers request bodies, chunks of %s: %s; bytes sent through the relay: %d, %.2f x the archive.\n", c, st, s, s / a }'
  else
    echo "($front_note)"
  fi
fi
