#!/usr/bin/env bash
# The Ceph S3 gateway for the tests that need a store verifying signatures and
# Content-MD5, as a ctest fixture:
#
#   ceph_gateway.sh start DIR   # DIR/env: QUIZ_TEST_CEPH_* for the tests; or DIR/why
#   ceph_gateway.sh stop DIR
#
# The gateway comes from the helper CEPH_RGW names (scripts/lib/cephstore.sh; by default
# peers/ceph-rgw in the engineers' shared folder beside the main checkout). A gateway that
# cannot be started is not a failure here: DIR/why says why, and the tests skip with it.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cmd="${1:-}" dir="${2:-}"
[ -n "$dir" ] || { echo "usage: ceph_gateway.sh start|stop DIR" >&2; exit 2; }

if [ -z "${CEPH_RGW:-}" ]; then
  common="$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)"
  [ -n "$common" ] && CEPH_RGW="$(dirname "$common")/../shared/peers/ceph-rgw"
fi
export CEPH_RGW="${CEPH_RGW:-}"
# shellcheck source=../../scripts/lib/cephstore.sh
source "$root/scripts/lib/cephstore.sh"

case "$cmd" in
  start)
    # A cluster left by an interrupted run goes first: the helper wants a fresh folder.
    if [ -d "$dir" ]; then
      [ -x "$CEPH_RGW" ] && "$CEPH_RGW" stop "$dir/cluster" >/dev/null 2>&1
      rm -rf "$dir"
    fi
    mkdir -p "$dir"
    if [ ! -x "$CEPH_RGW" ]; then
      echo "no Ceph gateway helper at '${CEPH_RGW}' (set CEPH_RGW)" | tee "$dir/why"
      exit 0
    fi
    export CEPH_RGW_STORE_BYTES="${CEPH_RGW_STORE_BYTES:-$((1024 * 1024 * 1024))}"
    started=$SECONDS
    if ! cephstore_start "$dir/cluster" >"$dir/start.log" 2>&1; then
      cat "$dir/start.log"
      { echo "the Ceph gateway did not start:"; tail -n 5 "$dir/start.log"; } >"$dir/why"
      _cephstore_dir="$dir/cluster" cephstore_stop
      cat "$dir/why"
      exit 0
    fi
    cat "$dir/start.log"
    echo "ceph gateway: ready after $((SECONDS - started)) s"
    {
      echo "QUIZ_TEST_CEPH_ENDPOINT=$QUIZ_TEST_S3_ENDPOINT"
      echo "QUIZ_TEST_CEPH_ACCESS_KEY=$QUIZ_TEST_S3_ACCESS_KEY"
      echo "QUIZ_TEST_CEPH_SECRET_KEY=$QUIZ_TEST_S3_SECRET_KEY"
    } >"$dir/env.tmp" && mv "$dir/env.tmp" "$dir/env"
    ;;
  stop)
    [ -d "$dir/cluster" ] && _cephstore_dir="$dir/cluster" cephstore_stop
    rm -rf "$dir"
    ;;
  *)
    echo "usage: ceph_gateway.sh start|stop DIR" >&2
    exit 2
    ;;
esac
