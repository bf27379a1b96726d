#!/usr/bin/env bash
# Sets up, builds, and flashes the simulated receiver:
#   with a display: starts the simulated receiver (switched off) and the
#   writer against it, makes a sample FLASH image and prints the steps to
#   take in the window; quitting the writer also ends the receiver. A
#   receiver that already runs is used as it is (start one with
#   "jaq-receiver run --parallel-rate 65531" for a write slow enough to
#   watch and to fault half-way).
#   without one: runs one FLASH write end to end (receiver, writer, loader)
#   under a virtual display and prints the writer's log and whether the
#   receiver's memory holds the image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=$PWD/build/bin

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: one FLASH write end to end on a virtual display of its own."
  # Only what that write runs: the test, the receiver and the two test builds.
  scripts/build.sh --target e2e_test
  exec "$bin/e2e_test" --gtest_brief=1 \
    --gtest_filter='Kinds/EndToEndWrite.MemoryHoldsTheImageAndTheLoaderIsClosed/Flash'
fi

state=${XDG_STATE_HOME:-$HOME/.local/state}/jaq
memory=$state/receiver
# .dat: the open dialog's first filter, "Dat files (*.dat)", shows it.
sample=$state/sample-flash.dat
mkdir -p "$state"
[ -s "$sample" ] || head -c 524288 /dev/urandom > "$sample"

# Only the three programs, not the tests and benchmarks.
scripts/build.sh --target Mardel --target Jaq_par --target jaq-receiver

started=""
if ! "$bin/jaq-receiver" status > /dev/null 2>&1; then
  "$bin/jaq-receiver" run --memory "$memory" &
  started=$!
  trap '"$bin/jaq-receiver" quit > /dev/null 2>&1 || true; wait "$started" || true' EXIT
  for _ in $(seq 100); do
    "$bin/jaq-receiver" status > /dev/null 2>&1 && break
    sleep 0.1
  done
fi

cat <<STEPS

The simulated receiver runs, switched off; its memory files are in
$memory. A sample FLASH image: $sample (524288 bytes).

In the writer's window:
  1. "Configuration" page: choose "Simulated receiver" under "Serial port";
     leave "Always freeze" ticked.
  2. "Flash" page: press the first toolbar button (a plug apart from its
     socket) to open the port; the plug then sits in its socket.
  3. Press the second button (an open folder with a green arrow) and choose
     $sample
     (the dialog opens in its directory; its first filter, "Dat files
     (*.dat)", lists it).
  4. In another terminal switch the receiver on:
       $bin/jaq-receiver power on
     The writer answers its start string, the receiver freezes, and the
     writer asks "You are writing FLASH with file ...": answer Yes.
  5. The log ends with "Now your receiver can start a new download...".
     Check the memory:  cmp $sample $memory/flash.bin && echo same

Another write: press the program button (an arrow pointing into a chip), or
switch the receiver off and on again ($bin/jaq-receiver power off, then
power on). Faults: $bin/jaq-receiver fault ... (see README). For a write
slow enough to watch, quit this writer and start the receiver yourself with
$bin/jaq-receiver run --parallel-rate 65531 (about 1 s a block), then run
this script again.

STEPS
# The open dialog starts in the working directory: there the sample lies.
cd "$state"
"$bin/Mardel"
