#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Idempotent: packages already present are not installed again (and nothing
# is printed then). Needs root (or sudo) when something is missing.
#
# Quiet: one line names what is being installed; apt's own output goes to a
# log file, removed again after a successful install. When apt fails, the
# last lines of the log are shown on standard error, the log is kept, and the
# script exits with apt's status.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libboost-dev nlohmann-json3-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi
log=$(mktemp "${TMPDIR:-/tmp}/quelvora_protocol-setup.XXXXXX")
echo "Installing ${missing[*]} (apt's output goes to $log)"

# Runs apt-get with its output in the log. Nothing may ask a question: with
# the output in a file nobody would see it (hence the variable passed through
# sudo, which drops the caller's environment, and no standard input).
run_apt_get() {
  local status=0
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null >>"$log" 2>&1 ||
    status=$?
  if ((status != 0)); then
    {
      echo "setup: 'apt-get $*' failed with status $status; the last lines of $log:"
      tail -n 30 "$log"
    } >&2
    exit "$status"
  fi
}

run_apt_get update
run_apt_get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
rm -f "$log"
