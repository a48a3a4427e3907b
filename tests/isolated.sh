#!/usr/bin/env bash
# Runs one test program in a network namespace of its own that has only loopback: nothing the
# test does reaches this machine's network or DNS (STUN names do not resolve, as on a machine
# without a network), and its ports cannot clash with a test running beside it.
# Without the right to make a namespace, the program runs as it is.
if [ -z "${VYR_TEST_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env VYR_TEST_NETNS=1 unshare -n bash "$0" "$@"
fi
if [ -n "${VYR_TEST_NETNS:-}" ]; then
  ip link set lo up
fi
exec "$@"
