#!/usr/bin/env bash
# The main job: builds the project and runs the example runner against a local
# fake platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build's progress lines go to a log; its end is shown when the build fails.
echo "Building the demo..."
if ! cmake --build build -j "$(nproc)" --target demo >build/demo-build.log 2>&1; then
  tail -n 40 build/demo-build.log >&2
  echo "The build failed; its whole output is in build/demo-build.log" >&2
  exit 1
fi
./build/examples/demo "$@"
