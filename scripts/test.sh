#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
#   scripts/test.sh                      # normal build in build/
#   scripts/test.sh --sanitize address   # AddressSanitizer + UBSan in build-asan/
#   scripts/test.sh --sanitize thread    # ThreadSanitizer in build-tsan/
#
# QP_JOBS limits parallel compile and test jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize="${2:?address or thread}"
fi

bash scripts/setup.sh

build_dir=build
case "$sanitize" in
  "") ;;
  address) build_dir=build-asan ;;
  thread) build_dir=build-tsan ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac

jobs=${QP_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Threads still running when a process ends on purpose (a forced exit, a
# detached background thread) are by design, not leaks.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/.ci/tsan.supp halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
