#!/usr/bin/env bash
# Installs every Debian package that building, running and testing podwright needs.
# Idempotent: packages already present are left alone. Runs as root without sudo,
# or through sudo when it is there and we are not root.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # a faster linker for the test build (used when installed)
  mold
  # libraries the program links
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev nlohmann-json3-dev libfmt-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev python3
  # independent peers and tools used by the tests as fixtures
  docker-registry skopeo umoci apache2-utils gzip zstd tar bash-completion groff-base
  # an HTTP/2 server for the HTTP transport tests
  nghttp2-server
)

# shellcheck source=scripts/lib/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/apt.sh"
install_missing "${packages[@]}"
