#!/bin/sh
# The session tests' namespace (lo and the qv0/qv1 veth pair), made without a user namespace
# when this runs as the machine's root: sshd's privilege separation calls setgroups, which a
# user namespace made by an unprivileged mapping refuses. Otherwise the same user namespace as
# the session tests, and the scenarios leave sshd out.
set -e
here=$(dirname "$0")
if [ "${TQ_IN_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  TQ_IN_NETNS=1 TQ_REAL_ROOT=1 exec unshare -n "$here/../session/run_in_netns.sh" "$@"
fi
exec "$here/../session/run_in_netns.sh" "$@"
