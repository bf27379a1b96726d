#!/usr/bin/env bash
# Runs every test under a virtual X display (cross-process tests need a real one).
set -euo pipefail
cd "$(dirname "$0")/.."
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300 "$@"
