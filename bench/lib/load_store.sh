# The S3 store of a load run (bench/load, bench/fleet). Source it after
# scripts/lib/s3store.sh and scripts/lib/cephstore.sh, then:
#
#   load_store_start STORE DIR SECONDS   # STORE: s3rver or ceph
#
# It sets `pacing` (the driver's --image-rate, for Ceph), `store_pids` (the driver's
# --store-pids) and `store_signal_pids` (the PIDs to freeze, space-separated). Ceph keeps
# objects in the OSD's memory, CEPH_RGW_STORE_BYTES of it (default here 8 GiB): images
# are paced so that the run's take at most 60% of it; the warm-up (20 s) uploads too,
# and the room left covers customizations (replaced in place) and the store's overhead.
load_store_start() {
  local store="$1" dir="$2" seconds="$3"
  pacing=() store_pids=() store_signal_pids=""
  if [ "$store" = ceph ]; then
    export CEPH_RGW_STORE_BYTES="${CEPH_RGW_STORE_BYTES:-$((8 * 1024 * 1024 * 1024))}"
    pacing=(--image-rate=$((CEPH_RGW_STORE_BYTES * 6 / 10 / 1048576 / (seconds + 20))))
    cephstore_start "$dir/ceph"
    store_pids=(--store-pids="$(cephstore_pids)")
    store_signal_pids="$(cephstore_pids | tr , ' ')"
  else
    s3store_start "$dir/store"
    store_pids=(--store-pids="$_s3store_pid")
    store_signal_pids="$_s3store_pid"
  fi
}
