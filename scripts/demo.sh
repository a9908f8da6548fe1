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

# shellcheck source=scripts/lib/registry.sh
source scripts/lib/registry.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/podwright-demo.XXXXXX")
cleanup() {
  stop_registry
  rm -rf "$work"
}
trap cleanup EXIT

say "Starting a local registry"
start_registry "$work/registry"
echo "docker-registry (pid $registry_pid) at http://$registry"

say "Seeding the base image vantorel/quorvane-base:linux (umoci, skopeo)"
seed_base_image "$work/base"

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
