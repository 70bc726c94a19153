#!/usr/bin/env bash
# Packaging check: builds the library alone (no tests, no benchmarks) in a
# build directory of its own, installs it into a temporary prefix and proves
# the prefix is usable on its own:
#  1. `cmake --install` works after a build that did not make the installed
#     archive (it builds the archive itself), and the prefix holds the
#     library's headers, archive and packages, and nothing else (no tests,
#     test support, examples or benchmarks);
#  2. examples/standalone, a separate CMake project, finds the library with
#     find_package(quelvora_protocol CONFIG REQUIRED) and builds the example
#     runner program, which then answers --help with exit status 0;
#  3. a program that includes every installed header and calls into the
#     library compiles and links with just `pkg-config quelvora_protocol`;
#  4. examples/standalone builds the example runner program with this
#     checkout added as a subdirectory of it (add_subdirectory), which then
#     answers --help with exit status 0; it is itself added to an outer
#     project that has a PkgConfig::LIBAV of its own, of fewer modules than
#     the library needs, as a model author's project using libav may have.
# Everything happens in a temporary directory that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

start=$(date +%s)
step() { echo "== package check: $* ($(( $(date +%s) - start )) s)"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qp-package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=$work/build
prefix=$work/prefix
consumer=$work/standalone
jobs=${QP_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs  # also for the build the install step may start

# Only the in-tree library, as a partial build (the demo, the example runner)
# leaves it: the archive that gets installed (quelvora_protocol_package) is
# not made yet, and the install step must make it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quelvora_protocol
test ! -e "$build/package/libquelvora_protocol.a"
cmake --install "$build" --prefix "$prefix" >/dev/null
step "library built and installed"

unexpected=0
while IFS= read -r f; do
  case "$f" in
    include/quelvora_protocol/*.h | include/quelvora/*.h) ;;
    lib*/libquelvora_protocol.a | lib*/cmake/quelvora_protocol/*.cmake | lib*/pkgconfig/quelvora_protocol.pc) ;;
    *) echo "unexpected file in the install: $f" >&2; unexpected=1 ;;
  esac
  case "$f" in
    *_test.h | *testing/* | *examples/* | *bench/*)
      echo "test or example file in the install: $f" >&2; unexpected=1 ;;
  esac
done < <(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
((unexpected == 0))
step "install contents"

cmake -S examples/standalone -B "$consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$consumer" -j "$jobs"
"$consumer/echo_runner" --help >/dev/null
step "examples/standalone built with find_package; echo_runner --help exits 0"

pc_file=$(find "$prefix" -name quelvora_protocol.pc)
export PKG_CONFIG_PATH="$(dirname "$pc_file")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
{
  echo "// Every installed header, then a few calls that pull the runner, the"
  echo "// SDK stand-in and the API messages out of the archive."
  (cd "$prefix/include" && find quelvora_protocol quelvora -name '*.h' | sort | sed 's/.*/#include "&"/')
  cat <<'EOF'
#include <cstdio>

int main() {
  void (quelvora_protocol::BaseRunner::*start)() = &quelvora_protocol::BaseRunner::start;
  quelvora::api::PostRunnerItemOutputsRequest request;
  std::printf("%zu %d %d\n", request.ByteSizeLong(), start != nullptr,
              quelvora_protocol::get_item_id().has_value());
  return quelvora_protocol::get_item_id().has_value() ? 1 : 0;
}
EOF
} >"$work/all_headers.cc"
# The archive comes after the source that uses it, as static linking requires.
g++ -std=c++20 -Wall -Wextra "$work/all_headers.cc" -o "$work/all_headers" \
  $(pkg-config --cflags --libs quelvora_protocol)
"$work/all_headers" >/dev/null
step "every installed header compiles and links with pkg-config"

subdir=$work/subdirectory
mkdir -p "$subdir/src"
cat >"$subdir/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavutil)
add_subdirectory("$PWD/examples/standalone" example)
EOF
cmake -S "$subdir/src" -B "$subdir/build" -G Ninja -DQP_SOURCE_DIR="$PWD" >/dev/null
cmake --build "$subdir/build" -j "$jobs"
"$subdir/build/example/echo_runner" --help >/dev/null
step "examples/standalone built with this checkout as a subdirectory, inside a project with a PkgConfig::LIBAV of its own; echo_runner --help exits 0"
