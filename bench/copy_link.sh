#!/usr/bin/env bash
# copy-link of a large local file (link only, nothing stored) through the
# daemon and its managed node, against posting the same file straight to
# the node's add?only-hash=true with curl; then the same link copied again
# unchanged (answered from the identification cache).
#
#   BENCH_BUILD=build-perf-rel bench/copy_link.sh [size-in-MiB]   # default 1024
#
# Targets: the daemon's path at 0.9x the direct rate or better; a repeated
# unchanged copy under 50 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mib=${1:-1024}
bench_build build-perf-rel corvaned
bench_workdir
trap bench_cleanup EXIT

# corvaned with the test peer beside it as its node program.
mkdir -p "$work/bin"
cp "$bin/corvaned" "$work/bin/corvaned"
ln -s "$(pwd)/tests/support/ipfs-peer/ipfs" "$work/bin/ipfs"
bin="$work/bin"
bench_daemon -ai=false -provider-routers ""
node_api="http://127.0.0.1:$(sed 's|.*/||' "$work/data/ipfs/api")"

file="$work/big.bin"
head -c $((size_mib << 20)) /dev/urandom >"$file"

copy() { bench_call POST /v1/share/copy "{\"local_path\":\"$file\"}"; }
direct() {
  curl -sf -X POST -F "file=@$file;filename=big.bin" \
    "$node_api/api/v0/add?cid-version=1&raw-leaves=true&chunker=size-262144&hash=sha2-256&wrap-with-directory=true&pin=false&only-hash=true"
}

daemon_best="" direct_best=""
for run in 1 2 3; do
  touch "$file"  # a new modification time: identified again, not cached
  daemon_best=$(bench_min "$(bench_seconds copy)" "$daemon_best")
  direct_best=$(bench_min "$(bench_seconds direct)" "$direct_best")
done
# The unchanged copy is timed by curl itself: a few tens of milliseconds
# would otherwise be mostly curl's and date's own start-up.
copy_time() {
  curl -sf -o /dev/null -w '%{time_total}' -X POST -H "$auth" "$api/v1/share/copy" -d "{\"local_path\":\"$file\"}"
}
cached_best=""
for run in 1 2 3 4 5; do cached_best=$(bench_min "$(copy_time)" "$cached_best"); done

awk -v n="$size_mib" -v d="$daemon_best" -v c="$direct_best" -v r="$cached_best" 'BEGIN {
  printf "copy-link %d MiB: daemon %.2f s (%.0f MiB/s), direct add %.2f s (%.0f MiB/s), ratio %.2fx\n", n, d, n / d, c, n / c, c / d
  printf "copy-link again, unchanged: %.1f ms\n", r * 1000
}'
echo "uptime: $(uptime)"
