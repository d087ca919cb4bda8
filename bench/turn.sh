#!/usr/bin/env bash
# The TURN benchmark in a network namespace of its own, loopback only: coturn, our connections
# and the Chromium pair meet there and nowhere else.
set -euo pipefail
cd "$(dirname "$0")/.."
flags=(--net)
[ "$(id -u)" -eq 0 ] || flags=(-rn)
exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec build/release/bench/bench_turn'
