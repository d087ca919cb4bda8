#!/usr/bin/env bash
# The host-side screens of the web interface (bench/ui-host): the program's start to its ID and
# PIN on screen and a viewer's request to its dialog, against the shell's placeholder page and a
# bare page, with idle CPU and a language change, in a network namespace of its own.
# QUORVANE_BIN names another build of the program, UI_DIST another built interface.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/e2e/session/run_in_netns.sh node bench/ui-host/bench_ui_host.mjs \
  "${QUORVANE_BIN:-build/release/desktop/shell/quorvane}" "${UI_DIST:-desktop/ui/dist}"
