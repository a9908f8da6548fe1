#!/usr/bin/env bash
# Installs the Debian packages that bench/create.sh and bench/repush.sh
# compare against or measure with: pigz (the parallel gzip floor), buildah (a
# peer that builds and pushes the same image), time (GNU time, for peak
# resident memory), linux-perf (profiles) and podman (the runtime whose pulls
# repush.sh watches). None of them is a dependency of podwright itself.
# Idempotent; runs as root without sudo, or through sudo.
set -euo pipefail

packages=(pigz buildah time linux-perf podman nginx-light)

# shellcheck source=scripts/lib/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/apt.sh"
install_missing "${packages[@]}"
