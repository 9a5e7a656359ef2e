#!/usr/bin/env bash
# The load with nothing lost, on demand (never in CI):
#
#   bench/load/run.sh [SECONDS] [STORE] [driver flags...]
#
# Starts a throwaway PostgreSQL and an S3 store, builds the service and the driver, and
# runs SECONDS (default 60) of load after a warm-up: 500 kept-alive connections sending
# rejected requests (no token, a bad signature, an expired token), image uploads (16 KiB
# to 8 MiB, several per request) and customization uploads, plus 200 connections that
# dribble their heads or bodies. Then it reads back every object answered 200 and
# compares its bytes, checks the service's descriptors, temporary files and RSS against
# their idle levels, and prints the tables. Exits 1 when a check failed.
#
# STORE is the S3 server:
#   s3rver  the test store (scripts/lib/s3store.sh), the default. It writes an object in
#           place as its body arrives and keeps the partial body of an attempt the client
#           reset, so under overload an object answered 200 can be left a prefix of its
#           bytes: the read-back reports those apart (INFO), and ceph is the store to
#           check them on
#   ceph    Ceph's S3 gateway (radosgw), which verifies every signature, brought up by
#           the helper that CEPH_RGW names (scripts/lib/cephstore.sh). Objects live in
#           the OSD's memory, CEPH_RGW_STORE_BYTES of it (default here 8 GiB), and a
#           minute at full speed would not fit: image uploads are paced so that the
#           run's images take at most 60% of it (--image-rate=MiB/s overrides).
#
# BUILD_DIR (default build) and JOBS (default 4) choose the build folder and its
# parallelism. Driver flags (--name=value) change the mix: --rejecters=150
# --image-clients=250 --customizers=100 --slow=200 --slow-interval=12 --warmup=20
# --threads=6 --max-image=8388608 --images-per-request=4 --image-rate=0 (MiB/s of
# images in all, 0 unlimited), --service-env=NAME=VALUE (repeatable, added to the
# service's environment), --trim-check=0 (no idle RSS measured after gdb had the
# service call malloc_trim(0), which leaves out the free memory malloc keeps),
# --idle-after=60 (seconds after the warm-up or the run ended that the idle figures are
# taken, once the service is idle).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
store="${2:-s3rver}"
shift $(($# < 2 ? $# : 2))
build="${BUILD_DIR:-$root/build}"
case "$seconds" in
  '' | *[!0-9]*)
    echo "run.sh: SECONDS is a whole number, not $seconds" >&2
    exit 2
    ;;
esac
case "$store" in
  s3rver | ceph) ;;
  *)
    echo "run.sh: STORE is s3rver or ceph, not $store" >&2
    exit 2
    ;;
esac
if [ "$store" = ceph ] && [ ! -x "${CEPH_RGW:-}" ]; then
  echo "run.sh: the ceph store needs CEPH_RGW, the path of the cluster helper (see the header)" >&2
  exit 2
fi

"$root/scripts/deps"
# gdb has the idle service hand malloc's free memory back (malloc_trim), so that the RSS
# compared after the run is memory in use, not memory the allocator keeps.
if ! command -v gdb >/dev/null 2>&1; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends gdb >/dev/null
fi
# shellcheck source=/dev/null
source "$root/scripts/lib/common.sh"
build_targets "$build" "${JOBS:-4}" quiz-assets load_driver
work="$(scratch_dir load-bench)"
# shellcheck source=/dev/null
source "$root/scripts/lib/postgres.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"

# shellcheck source=/dev/null
source "$root/scripts/lib/cephstore.sh"
# shellcheck source=/dev/null
source "$root/bench/lib/load_store.sh"

cleanup() {
  cephstore_stop
  s3store_stop
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT

postgres_start "$work/postgres" >/dev/null
load_store_start "$store" "$work" "$seconds"
"$build/bench/load/load_driver" --seconds="$seconds" --store="$store" --trim-check=1 \
  "${pacing[@]}" "${store_pids[@]}" "$@"
