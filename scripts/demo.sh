#!/usr/bin/env bash
# Installs the dependencies, builds podwright (optimised) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPODWRIGHT_TESTS=OFF
cmake --build build/release --target podwright
./build/release/podwright --help
./build/release/podwright version
