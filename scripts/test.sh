#!/usr/bin/env bash
# Runs every test under a virtual X display (cross-process tests need a real one).
#   scripts/test.sh                       the tests of build/
#   scripts/test.sh --sanitize address    the tests of build-asan/
#   scripts/test.sh --sanitize thread     the tests of build-tsan/
# Further arguments go to CTest. Under a sanitizer every report, also one from a
# program a test started, is written to a file of its own; any such file fails
# the run, even when the test that caused it passed.
# JAQ_TEST_TIME_SCALE stretches the tests' time limits (set it on a slow or
# loaded machine); under a sanitizer it is 2 (address) or 4 (thread) unless set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
reports=""
scale=1
if [ "${1:-}" = "--sanitize" ]; then
  case "$2" in
    address) dir=build-asan; scale=2 ;;
    thread) dir=build-tsan; scale=4 ;;
    *) echo "unknown sanitizer: $2 (address or thread)" >&2; exit 2 ;;
  esac
  shift 2
  reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
  export LSAN_OPTIONS="suppressions=$PWD/sanitize/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
fi
export JAQ_TEST_TIME_SCALE="${JAQ_TEST_TIME_SCALE:-$scale}"
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300 "$@" || status=$?
if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports in $reports:" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status
