#!/usr/bin/env bash
# scripts/bench in a scratch tree with two stand-in benchmarks and no bench/*.sh: with no name
# it runs both, announcing each; with a name it runs that one; an unknown name is an error.
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bench" "$tree/build/release/bench"
cp "$source_dir/scripts/bench" "$tree/scripts/bench"
for name in alpha beta; do
  printf '#!/bin/sh\necho "ran %s"\n' "$name" > "$tree/build/release/bench/bench_$name"
  chmod +x "$tree/build/release/bench/bench_$name"
done

fail() { echo "FAIL: $*" >&2; exit 1; }

all=$("$tree/scripts/bench") || fail "running every benchmark exited with $?"
expected=$'== alpha\nran alpha\n== beta\nran beta'
[ "$all" = "$expected" ] || fail "every benchmark: got [$all]"

one=$("$tree/scripts/bench" beta) || fail "running one benchmark exited with $?"
[ "$one" = "ran beta" ] || fail "one benchmark: got [$one]"

if "$tree/scripts/bench" gamma 2>/dev/null; then fail "an unknown name succeeded"; fi
echo PASS
