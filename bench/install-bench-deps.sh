#!/usr/bin/env bash
# Installs the Debian packages that bench/create.sh compares against or
# measures with: pigz (the parallel gzip floor), buildah (a peer that builds
# and pushes the same image), time (GNU time, for peak resident memory) and
# linux-perf (profiles). None of them is a dependency of podwright itself.
# Idempotent; runs as root without sudo, or through sudo.
set -euo pipefail

packages=(pigz buildah time linux-perf)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
