#!/usr/bin/env bash
# The main job: builds the project and runs the example runner against a local
# fake platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target demo
./build/examples/demo "$@"
