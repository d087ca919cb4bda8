#!/usr/bin/env bash
# The viewer's picture paths (WebGL2 and 2D with the lossless overlay) against the plain video
# element (bench/picture), with the release host program, in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/e2e/session/run_in_netns.sh node bench/picture/bench_picture.mjs \
  build/release/services/host/quorvane-host build/release/tests/e2e/session/pattern_window \
  build/release/tests/e2e/viewer/desk_client
