#!/usr/bin/env bash
# The viewer's file transfer in the program's window and in a browser against the files bench's
# client (bench/ui-files), with the release program as the host, the viewers in a network
# namespace of their own beside the host's.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/e2e/session/run_in_netns.sh node bench/ui-files/bench_ui_files.mjs \
  build/release/desktop/shell/quorvane build/release/tests/e2e/session/pattern_window desktop/ui/dist
