#!/usr/bin/env bash
# The driver benchmark in a network namespace of its own, loopback only: the namespace's UDP
# counters then count only the datagrams of the path being measured.
set -euo pipefail
cd "$(dirname "$0")/.."
flags=(--net)
[ "$(id -u)" -eq 0 ] || flags=(-rn)
exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec build/release/bench/bench_driver'
