# Shared by scripts/demo.sh and bench/create.sh (sourced, not run): a local
# docker-registry on a free loopback port, and the small base image standing
# in for vantorel/quorvane-base:linux.
#
#   start_registry DIR    starts docker-registry with its storage under DIR;
#                         sets registry (host:port) and registry_pid, and
#                         returns once the registry answers
#   stop_registry         stops the registry that start_registry started, by
#                         its pid (safe to call twice, or before a start)
#   free_port             prints a free TCP port on 127.0.0.1
#   seed_base_image DIR   builds the base image under DIR with umoci and
#                         copies it with skopeo to
#                         $registry/vantorel/quorvane-base:linux
#
# The caller owns the trap that calls stop_registry.

registry=
registry_pid=

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_registry() {
  local dir=$1 port
  port=$(free_port)
  registry="127.0.0.1:$port"
  mkdir -p "$dir"
  cat >"$dir/config.yml" <<CONFIG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $dir/data
http:
  addr: $registry
CONFIG
  /usr/bin/docker-registry serve "$dir/config.yml" >"$dir/log" 2>&1 &
  registry_pid=$!
  python3 - "http://$registry/v2/" <<'WAIT'
import sys, time, urllib.request
for _ in range(300):
    try:
        urllib.request.urlopen(sys.argv[1], timeout=1)
        sys.exit(0)
    except Exception:
        time.sleep(0.1)
sys.exit("the registry did not answer")
WAIT
}

stop_registry() {
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
    registry_pid=
  fi
}

seed_base_image() {
  local dir=$1
  local oci="$dir/oci"
  umoci init --layout "$oci"
  umoci new --image "$oci:linux"
  umoci unpack --rootless --image "$oci:linux" "$dir/bundle" >/dev/null
  mkdir -p "$dir/bundle/rootfs/usr/bin"
  cat >"$dir/bundle/rootfs/usr/bin/entrypoint.sh" <<'SCRIPT'
#!/bin/sh
# Starts the project's launch script with the streaming settings.
exec "$@"
SCRIPT
  chmod 0755 "$dir/bundle/rootfs/usr/bin/entrypoint.sh"
  umoci repack --image "$oci:linux" "$dir/bundle" >/dev/null
  umoci config --image "$oci:linux" --os linux --architecture amd64 \
    --config.workingdir /opt/project --config.env PIXEL_STREAMING=1 --config.cmd -RenderOffscreen
  skopeo copy -q --dest-tls-verify=false "oci:$oci:linux" "docker://$registry/vantorel/quorvane-base:linux"
}
