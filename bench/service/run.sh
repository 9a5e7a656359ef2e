#!/usr/bin/env bash
# Starts a throwaway PostgreSQL and the test store, builds the service and its benchmark,
# and runs it.  bench/service/run.sh [build-dir] [benchmark flags...]
#
# The store (a single-threaded Node process, the slowest party) gets the last CPU to
# itself and everything else runs on the others, so that a round does not depend on
# whether the scheduler happened to put the store beside the service's busy loop or
# beside the direct puts' client (seen to swing a cell's ratio from 0.5 to 0.8).
# QUIZ_BENCH_NO_PIN=1 leaves placement to the scheduler.
#
# QUIZ_BENCH_STORE=ceph runs against Ceph's S3 gateway instead (scripts/lib/cephstore.sh,
# CEPH_RGW naming the cluster helper; its daemons are not pinned). Its objects live in
# memory, CEPH_RGW_STORE_BYTES of it (default here 8 GiB): leave out the 8 MiB x 32 cell,
# say with --benchmark_filter='BM_ImagesServiceVsDirect/bytes:(16384|1048576)/'.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
"$root/scripts/deps"
# shellcheck source=/dev/null
source "$root/scripts/lib/common.sh"
build_targets "$build" "${JOBS:-$(nproc)}" quiz-assets service_bench
work="$(scratch_dir service-bench)"
# shellcheck source=/dev/null
source "$root/scripts/lib/postgres.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/s3store.sh"
# shellcheck source=/dev/null
source "$root/scripts/lib/cephstore.sh"
trap 'cephstore_stop; s3store_stop; postgres_stop; rm -rf "$work"' EXIT
store="${QUIZ_BENCH_STORE:-s3rver}"
case "$store" in
  s3rver | ceph) ;;
  *)
    echo "run.sh: QUIZ_BENCH_STORE is s3rver or ceph, not $store" >&2
    exit 2
    ;;
esac
cpus="$(nproc)"
rest=()
if [ "$store" = s3rver ] && [ -z "${QUIZ_BENCH_NO_PIN:-}" ] && [ "$cpus" -ge 4 ]; then
  export S3STORE_CPUS="$((cpus - 1))"
  rest=(taskset -c "0-$((cpus - 2))")
fi
postgres_start "$work/postgres" >/dev/null
if [ "$store" = ceph ]; then
  export CEPH_RGW_STORE_BYTES="${CEPH_RGW_STORE_BYTES:-$((8 * 1024 * 1024 * 1024))}"
  cephstore_start "$work/ceph"
  # The store's CPU is shown beside the image uploads' ratios.
  QUIZ_BENCH_STORE_PIDS="$(cephstore_pids)"
else
  s3store_start "$work/store"
  QUIZ_BENCH_STORE_PIDS="$(s3store_pids)"
fi
export QUIZ_BENCH_STORE_PIDS
"${rest[@]}" "$build/bench/service/service_bench" --benchmark_counters_tabular=true "$@"
