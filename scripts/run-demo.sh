#!/usr/bin/env bash
# Installs every dependency, builds, and shows a real PKCS#11 client using the provider.
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
module=$PWD/build/hsm-lib/libzerv.so
pkcs11-tool --module "$module" -I
