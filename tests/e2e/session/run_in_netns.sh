#!/bin/sh
# Runs a command in a user and network namespace of its own, with lo up and a veth pair
# qv0 10.77.0.1/24 (the host's side) and qv1 10.77.0.2/24 (the viewers' side): the host
# leaves loopback out of its candidates, so the peers need private addresses; nothing here
# can reach any other network.
set -e
if [ "${TQ_IN_NETNS:-}" != 1 ]; then
  TQ_IN_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip link add qv0 type veth peer name qv1
ip addr add 10.77.0.1/24 dev qv0
ip addr add 10.77.0.2/24 dev qv1
ip link set qv0 up
ip link set qv1 up
exec "$@"
