#!/usr/bin/env bash
# Installs what is needed, builds, and starts the system.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
echo "Build complete. The launcher is not part of the tree yet; nothing to start."
