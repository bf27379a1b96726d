#!/usr/bin/env bash
# Configures and builds with all cores, or CMAKE_BUILD_PARALLEL_LEVEL jobs when set.
#   scripts/build.sh                      into build/
#   scripts/build.sh --sanitize address   into build-asan/ (AddressSanitizer with UBSan)
#   scripts/build.sh --sanitize thread    into build-tsan/ (ThreadSanitizer)
#   scripts/build.sh --target Mardel ...  only those targets (repeatable)
# Further arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="$2"
  shift 2
  case "$sanitize" in
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
    *) echo "unknown sanitizer: $sanitize (address or thread)" >&2; exit 2 ;;
  esac
fi
targets=()
configure=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJAQ_SANITIZE="$sanitize" ${configure[@]+"${configure[@]}"}
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" ${targets[@]+"${targets[@]}"}
