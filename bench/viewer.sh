#!/usr/bin/env bash
# The browser viewer's connect time and CPU per frame against a plain page (bench/viewer), with
# the release host program, in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/e2e/session/run_in_netns.sh node bench/viewer/bench_viewer.mjs \
  build/release/services/host/quorvane-host build/release/tests/e2e/session/pattern_window
