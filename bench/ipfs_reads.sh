#!/usr/bin/env bash
# IPFS content through the mount, against the node itself, in one run:
#   - a 1 GiB file on the test IPFS peer read sequentially through
#     corvane-mount (dd bs=1M) against curl posting the same `cat` straight
#     to the peer's RPC (median of three each, page cache dropped before
#     every read; needs root). Target: the mount at 0.7x the direct rate or
#     better;
#   - a folder of 10,000 entries: prepared from the node, prepared again from
#     the engine's directory cache (detached and attached again), and listed
#     through the mount the first time and the second time (past the mount's
#     one-second listing cache). Target: the second listing under 0.1 s.
# corvaned runs from a folder holding a copy of it and the test peer as its
# `ipfs` (tests/support/ipfs-peer), so it manages the peer as its node.
# Uses a Release build (BENCH_BUILD, default build-ipfs-rel); not part of
# the test run. Results and commands are recorded in bench/README.md.
#
#   bench/ipfs_reads.sh [size-of-the-big-file-in-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
root=$(pwd)
. bench/lib.sh
[ -d tests/support/ipfs-peer/node_modules ] || scripts/install-deps
bench_build build-ipfs-rel corvaned corvane-mount
bench_workdir
bench_on_exit 'grep -qs " $work/mnt " /proc/mounts && umount -l "$work/mnt" 2>/dev/null'

drop_caches() {
  sync
  if ! echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
    [ -n "${warned:-}" ] || echo "bench: cannot drop caches (not root); figures are for warm caches" >&2
    warned=1
  fi
}
load() { cut -d' ' -f1 /proc/loadavg; }

# ---- corvaned beside the test peer, and the mount.
mkdir -p "$work/bin"
cp "$bin/corvaned" "$work/bin/corvaned"
ln -s "$root/tests/support/ipfs-peer/ipfs" "$work/bin/ipfs"
ln -s "$bin/corvane-mount" "$work/bin/corvane-mount"
bin=$work/bin
bench_daemon -ai=false -provider-routers ""
[ "$api" != "http://" ] || { cat "$work/daemon.log" >&2; exit 1; }
node="http://127.0.0.1:$(sed 's|.*/tcp/||' "$work/data/ipfs/api")"
"$bin/corvane-mount" -mount "$work/mnt" -endpoint-file "$work/data/engine.json" \
  </dev/null >"$work/mount.out" 2>"$work/mount.log" &
bench_pids+=($!)
for _ in $(seq 200); do grep -qs "mounted at" "$work/mount.out" && break; sleep 0.05; done
grep -qs "mounted at" "$work/mount.out" || { cat "$work/mount.log" >&2; exit 1; }

# ---- The content, added to the node: the big file in a folder of its own,
# and a folder of 10,000 empty files (a sharded directory at the node).
echo "bench: adding ${size_mib} MiB and 10,000 names to the node" >&2
head -c "$((size_mib << 20))" /dev/urandom >"$work/big.bin"
add_query='cid-version=1&raw-leaves=true&chunker=size-262144&pin=true&quieter=true'
big_dir=$(curl -sf -X POST -F "file=@$work/big.bin;filename=big.bin" \
  "$node/api/v0/add?$add_query&wrap-with-directory=true" | bench_field Hash)
big_cid=$(curl -sf -X POST "$node/api/v0/ls?arg=$big_dir" | grep -o '"Hash":"[^"]*"' | sed -n 2p | cut -d'"' -f4)
python3 - "$work/many.body" <<'EOF'
import sys
with open(sys.argv[1], 'wb') as f:
    def part(name, ctype):
        f.write(b'--bench\r\nContent-Disposition: form-data; name="file"; filename="' + name.encode() +
                b'"\r\nContent-Type: ' + ctype.encode() + b'\r\n\r\n')
    part('many', 'application/x-directory')
    f.write(b'\r\n')
    for i in range(10000):
        part('many%%2Fn%05d' % i, 'application/octet-stream')
        f.write(b'\r\n')
    f.write(b'--bench--\r\n')
EOF
many_cid=$(curl -sf -X POST -H 'Content-Type: multipart/form-data; boundary=bench' \
  --data-binary "@$work/many.body" "$node/api/v0/add?$add_query" | bench_field Hash)

# wait_prepared SOURCE: seconds until the source is prepared.
wait_prepared() {
  for _ in $(seq 6000); do
    bench_call GET "/v1/sources/$1" | grep -q '"state":"prepared"' && return 0
    sleep 0.02
  done
  echo "bench: source $1 not prepared" >&2
  return 1
}
attach_timed() { # link; prints the source ID, and its preparation's seconds to $work/prep_s
  local sid t0 t1
  t0=$(date +%s.%N)
  sid=$(bench_call POST /v1/sources "{\"input\":\"$1\"}" | bench_field source_id)
  wait_prepared "$sid"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }' >"$work/prep_s"
  echo "$sid"
}
folder_of() { # source ID: its folder in the mount
  bench_call GET /v1/status | python3 -c '
import json, sys
for s in json.load(sys.stdin)["sources"]:
    if s["source_id"] == sys.argv[1]: print(s["folder_name"])' "$1"
}

big_sid=$(attach_timed "$big_dir")
big_path=$work/mnt/$(folder_of "$big_sid")/big.bin

declare -A t
# ---- The big file, interleaved so that both paths see the same disk.
for _ in 1 2 3; do
  for path in curl corvane; do
    drop_caches
    l=$(load)
    case $path in
      curl) s=$(bench_seconds curl -sf -X POST -o /dev/null "$node/api/v0/cat?arg=$big_cid") ;;
      corvane) s=$(bench_seconds dd if="$big_path" of=/dev/null bs=1M status=none) ;;
    esac
    echo "bench: $path ${s} s (load $l)" >&2
    t[big.$path]="${t[big.$path]:-} $s"
  done
done
for path in curl corvane; do
  t[big.$path]=$(echo ${t[big.$path]} | tr ' ' '\n' | sort -n | sed -n 2p)
done
drop_caches
cmp -s "$big_path" "$work/big.bin" || echo "bench: corvane-mount read wrong bytes" >&2

# ---- The folder of 10,000 names: prepared from the node, then again from
# the directory cache; listed through the mount twice.
l_first=$(load)
many_sid=$(attach_timed "$many_cid")
t[prep.node]=$(cat "$work/prep_s")
many_path=$work/mnt/$(folder_of "$many_sid")
drop_caches
sleep 1.1 # past the mount's one-second listing cache
t[ls.first]=$(bench_seconds ls "$many_path")
sleep 1.1
l_second=$(load)
t[ls.second]=$(bench_seconds ls "$many_path")
many_id=$(bench_call GET "/v1/sources/$many_sid" | bench_field root_entry_id)
t[children]=$(bench_seconds curl -sf -o /dev/null -H "$auth" "$api/v1/entries/$many_id/children")
n=$(ls "$many_path" | wc -l)
[ "$n" = 10000 ] || echo "bench: corvane-mount lists $n names instead of 10000" >&2
ls_before=$(curl -sf "$node/test/v0/counts" | grep -o '"ls":[0-9]*' | cut -d: -f2)
bench_call DELETE "/v1/sources/$many_sid" >/dev/null
many_sid=$(attach_timed "$many_cid")
t[prep.cache]=$(cat "$work/prep_s")
ls_after=$(curl -sf "$node/test/v0/counts" | grep -o '"ls":[0-9]*' | cut -d: -f2)
[ "$ls_before" = "$ls_after" ] || echo "bench: the second preparation asked the node ($ls_before, then $ls_after ls)" >&2

awk -v c="${t[big.curl]}" -v v="${t[big.corvane]}" -v n="$size_mib" 'BEGIN {
  printf "\nread %d MiB (median of 3, cold page cache): curl cat at the node %.3f s (%.0f MiB/s), corvane-mount %.3f s (%.0f MiB/s): %.2fx the direct rate\n",
    n, c, n / c, v, n / v, c / v }'
printf '10,000 names: prepared from the node %s s, again from the directory cache %s s (load %s)\n' \
  "${t[prep.node]}" "${t[prep.cache]}" "$l_first"
printf '10,000 names through the mount: ls first %s s, second %s s (load %s); the children route alone %s s\n' \
  "${t[ls.first]}" "${t[ls.second]}" "$l_second" "${t[children]}"
