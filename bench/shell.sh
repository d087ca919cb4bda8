#!/usr/bin/env bash
# The program's start to its page's first event beside plain Chromium, and the bridge's round
# trips (bench/shell), in a network namespace of its own. QUORVANE_BIN names another build.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/e2e/session/run_in_netns.sh node bench/shell/bench_shell.mjs \
  "${QUORVANE_BIN:-build/release/desktop/shell/quorvane}"
