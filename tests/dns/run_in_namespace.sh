#!/usr/bin/env bash
# Runs a test binary inside a private mount and network namespace, with
# dnsmasq on 127.0.0.1:53 and a resolv.conf naming it bind-mounted over
# /etc/resolv.conf, so that the code under test uses the system resolver
# unchanged and no query leaves the loopback.
#
#   run_in_namespace.sh <dnsmasq.conf> <test binary> [args...]
#
# Exit code 77 (ctest: skipped) when not root or when namespaces are missing.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: the DNS integration test needs root (unshare -mn, mount --bind)"
    exit 77
  fi
  for tool in unshare ip dnsmasq mount; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool is not installed"
      exit 77
    fi
  done
  if ! unshare -mn -- true 2>/dev/null; then
    echo "SKIPPED: cannot create mount and network namespaces here"
    exit 77
  fi
  exec unshare -mn -- "$0" --inside "$@"
fi
shift

conf=$1
shift
work=$(mktemp -d /tmp/vestra-dns.XXXXXX)
dnsmasq_pid=
cleanup() {
  if [[ -n "$dnsmasq_pid" ]]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The namespace is private: keep its mounts from propagating back.
mount --make-rprivate /
ip link set lo up
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

dnsmasq --keep-in-foreground --conf-file="$conf" --pid-file="$work/dnsmasq.pid" \
  --log-facility="$work/dnsmasq.log" --log-queries &
dnsmasq_pid=$!

ready=
for _ in $(seq 1 50); do
  if getent hosts ready.test >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  echo "dnsmasq did not come up:"
  cat "$work/dnsmasq.log" 2>/dev/null || true
  exit 1
fi

status=0
VESTRA_DNS_NAMESPACE=1 "$@" || status=$?
if [[ $status -ne 0 ]]; then
  echo "--- dnsmasq log ---"
  cat "$work/dnsmasq.log"
fi
exit $status
