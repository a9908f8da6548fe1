#!/usr/bin/env bash
# The main job, on this machine and without a network: installs what is
# needed, builds podwright (optimised), starts a local docker-registry on a
# free loopback port, seeds it with a small base image standing in for
# vantorel/quorvane-base:linux (made with umoci, copied with skopeo), makes a
# small Linux package, runs `podwright create` with that registry as the
# mirror of the public registry and as the destination, shows the pushed
# image with skopeo, and stops the registry it started. Exits 0 only when
# the image was pushed and verified.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { printf '\n== %s\n' "$*"; }

say "Installing dependencies and building podwright"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF >/dev/null
cmake --build build/release --target podwright
podwright="$root/build/release/podwright"
"$podwright" version

work=$(mktemp -d "${TMPDIR:-/tmp}/podwright-demo.XXXXXX")
registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say "Starting a local registry"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
registry="127.0.0.1:$port"
mkdir -p "$work/registry"
cat >"$work/registry/config.yml" <<CONFIG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/registry/data
http:
  addr: $registry
CONFIG
/usr/bin/docker-registry serve "$work/registry/config.yml" >"$work/registry/log" 2>&1 &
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
echo "docker-registry (pid $registry_pid) at http://$registry"

say "Seeding the base image vantorel/quorvane-base:linux (umoci, skopeo)"
oci="$work/base/oci"
umoci init --layout "$oci"
umoci new --image "$oci:linux"
umoci unpack --rootless --image "$oci:linux" "$work/base/bundle" >/dev/null
mkdir -p "$work/base/bundle/rootfs/usr/bin"
cat >"$work/base/bundle/rootfs/usr/bin/entrypoint.sh" <<'SCRIPT'
#!/bin/sh
# Starts the project's launch script with the streaming settings.
exec "$@"
SCRIPT
chmod 0755 "$work/base/bundle/rootfs/usr/bin/entrypoint.sh"
umoci repack --image "$oci:linux" "$work/base/bundle" >/dev/null
umoci config --image "$oci:linux" --os linux --architecture amd64 \
  --config.workingdir /opt/project --config.env PIXEL_STREAMING=1 --config.cmd -RenderOffscreen
skopeo copy -q --dest-tls-verify=false "oci:$oci:linux" "docker://$registry/vantorel/quorvane-base:linux"

say "Making a small Linux package"
package="$work/LinuxNoEditor"
mkdir -p "$package/Game/Binaries/Linux" "$package/Game/Content/Paks"
cat >"$package/Game.sh" <<'SCRIPT'
#!/bin/sh
UE_PROJECT_ROOT=$(dirname "$(readlink -f "$0")")
"$UE_PROJECT_ROOT/Game/Binaries/Linux/Game" Game "$@"
SCRIPT
chmod 0755 "$package/Game.sh"
printf '#!/bin/sh\necho game\n' >"$package/Game/Binaries/Linux/Game"
chmod 0755 "$package/Game/Binaries/Linux/Game"
head -c 1048576 /dev/urandom >"$package/Game/Content/Paks/Game.pak"

say "podwright create"
tag="$registry/demo/game:latest"
# The mirror serves the public registry's base image; the project's own home
# keeps the demo from reading (or writing) the user's Docker credentials.
HOME="$work/home" DOCKER_CONFIG="$work/home/.docker" PODWRIGHT_REGISTRY_MIRROR="$registry" \
  "$podwright" create --package "$package" --tag "$tag" --temp-folder "$work/temp"

say "The pushed image, as skopeo reads it"
skopeo inspect --tls-verify=false "docker://$tag" >"$work/inspect.json"
skopeo inspect --tls-verify=false --config "docker://$tag" >"$work/config.json"
python3 - "$work/inspect.json" "$work/config.json" <<'CHECK'
import json, sys
inspect = json.load(open(sys.argv[1]))
config = json.load(open(sys.argv[2]))
entrypoint = config["config"]["Entrypoint"]
print("entry point:", entrypoint)
print("layers:")
for layer in inspect["Layers"]:
    print("  ", layer)
assert entrypoint == ["/usr/bin/entrypoint.sh", "/opt/project/Game.sh"], entrypoint
assert len(inspect["Layers"]) == 2, inspect["Layers"]
CHECK
skopeo copy -q --src-tls-verify=false "docker://$tag" "oci:$work/pulled:game"
echo "skopeo copied the image and verified every digest"

say "Done: $tag was pushed and verified"
