#!/bin/sh
# Runs a command in a user and network namespace of its own: lo up and a veth pair, qs0
# 10.78.0.1/24 (this computer's private address) and qs1 10.78.0.2/24 (another computer on
# the local network). The program's fixed ports (the embedded server's 3000) are then the
# test's alone, and nothing here reaches any other network.
set -e
if [ "${TQ_IN_NETNS:-}" != 1 ]; then
  TQ_IN_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip link add qs0 type veth peer name qs1
ip addr add 10.78.0.1/24 dev qs0
ip addr add 10.78.0.2/24 dev qs1
ip link set qs0 up
ip link set qs1 up
exec "$@"
