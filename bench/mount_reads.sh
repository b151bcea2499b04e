#!/usr/bin/env bash
# The mount against the same nginx origin read three ways, side by side in one
# run, each measurement starting with cold caches (page cache, dentries and
# inodes dropped; needs root):
#   - sequential read of a 1 GiB file (dd bs=1M);
#   - reading 1,000 files of 16 KiB one after the other (cat);
#   - listing a folder of 10,000 files (ls, and ls -l).
# Through corvane-mount (over corvaned), through rclone's mount of an http
# remote (rclone mount :http: --http-url <origin> --read-only
# --vfs-cache-mode off) and with curl straight from nginx (one process, one
# kept-alive connection). Each figure is reported as a ratio to curl's speed
# (curl's time / this path's time: 1.0 is as fast as curl).
# Targets: the 1 GiB read at 0.5 or better and ahead of rclone (median of
# three); the 1,000 small files cold no slower than rclone, and read again
# within 2x of the same files read from the local disk with a cold page cache;
# the 10,000 file listing no slower than rclone's.
# Uses a Release build (BENCH_BUILD, default build-mount-rel); not part of
# the test run. Results and commands are recorded in bench/README.md.
#
#   bench/mount_reads.sh [size-of-the-big-file-in-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
. bench/lib.sh
scripts/install-deps bench
bench_build build-mount-rel corvaned corvane-mount
bench_workdir
# Both mounts go first, lazily if they are busy.
bench_on_exit 'for m in "$work/corvane" "$work/rclone"; do grep -qs " $m " /proc/mounts && umount -l "$m" 2>/dev/null; done'

drop_caches() {
  sync
  if ! echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
    [ -n "${warned:-}" ] || echo "bench: cannot drop caches (not root); figures are for warm caches" >&2
    warned=1
  fi
  sleep 1.1 # past the one-second listing and attribute caches
}


# ---- The origin: one big file, 1,000 small ones, 10,000 names, served by
# nginx as Debian configures it (a worker per core), with directory indexes
# for rclone.
echo "bench: making the origin's files in $work/site" >&2
mkdir -p "$work/site/small" "$work/site/many" "$work/nginx"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
head -c $((1000 * 16384)) /dev/urandom | (cd "$work/site/small" && split -b 16384 -d -a 4 - f)
(cd "$work/site/many" && seq -f 'n%05g' 0 9999 | xargs touch)
manifest() { # folder, title: the folder's files and subfolders, in pages of 1,000 entries
  local dir=$1 title=$2
  (
    cd "$dir"
    find . -mindepth 1 -maxdepth 1 ! -name 'm*.json' -printf '%y %s %f\n' | sort -k3 | awk -v title="$title" '
      function close_page(last) {
        printf "]%s}\n", last ? "" : sprintf(",\"next\":\"m%d.json\"", page + 1) > file
        close(file)
      }
      NR % 1000 == 1 {
        if (NR > 1) close_page(0)
        page = int(NR / 1000)
        file = page == 0 ? "m.json" : sprintf("m%d.json", page)
        printf "{\"version\":\"1\",\"title\":\"%s\",\"entries\":[", title > file
        sep = ""
      }
      { printf "%s", sep > file; sep = "," }
      $1 == "d" { printf "{\"name\":\"%s\",\"type\":\"dir\",\"list\":\"%s/m.json\"}", $3, $3 > file; next }
      { printf "{\"name\":\"%s\",\"type\":\"file\",\"url\":\"%s\",\"size\":%d}", $3, $3, $2 > file }
      END { close_page(1) }'
  )
}
manifest "$work/site/small" ""
manifest "$work/site/many" ""
manifest "$work/site" "Bench"

bench_nginx "$work/site" auto "autoindex on;"

# ---- corvaned with the origin attached, and corvane-mount.
bench_daemon
sid=$(bench_attach "$origin/m.json")
"$bin/corvane-mount" -mount "$work/corvane" -endpoint-file "$work/data/engine.json" \
  </dev/null >"$work/mount.out" 2>"$work/mount.log" &
bench_pids+=($!)
for _ in $(seq 200); do grep -qs "mounted at" "$work/mount.out" && break; sleep 0.05; done
grep -qs "mounted at" "$work/mount.out" || { cat "$work/mount.log" >&2; exit 1; }
corvane=$work/corvane/Bench
if [ ! -d "$corvane/small" ]; then
  echo "bench: the mount does not show the origin's folders:" >&2
  ls -la "$corvane" >&2 || true
  curl -s -H "$auth" "$api/v1/sources" >&2
  cat "$work/daemon.log" "$work/mount.log" >&2
  exit 1
fi

# ---- rclone's mount of the same origin.
mkdir -p "$work/rclone"
rclone mount :http: "$work/rclone" --http-url "$origin/" --read-only --vfs-cache-mode off \
  </dev/null >"$work/rclone.log" 2>&1 &
bench_pids+=($!)
for _ in $(seq 200); do grep -qs " $work/rclone " /proc/mounts && break; sleep 0.05; done
rclone=$work/rclone

# ---- curl's side: one process, one connection, the same requests.
for i in $(seq -f '%04g' 0 999); do
  printf 'url = "%s/small/f%s"\noutput = "/dev/null"\n' "$origin" "$i"
done >"$work/small.curl"
# The daemon's own ceiling: its range route driven by four curl processes,
# as many 1 MiB ranges in flight as the mount's read-ahead keeps.
big_id=$(curl -sf -H "$auth" "$api/v1/entries/by-path?source=$sid&path=big.bin" |
  sed -n 's/.*"entry_id":"\([^"]*\)".*/\1/p')
for k in 0 1 2 3; do
  for ((i = k; i < size_mib; i += 4)); do
    printf 'url = "%s/v1/entries/%s/range?offset=%d&length=1048576"\nheader = "%s"\noutput = "/dev/null"\n' \
      "$api" "$big_id" $((i << 20)) "$auth"
  done >"$work/api$k.curl"
done
many_id=$(curl -sf -H "$auth" "$api/v1/entries/by-path?source=$sid&path=many" |
  sed -n 's/.*"entry_id":"\([^"]*\)".*/\1/p')
api_streams() {
  for k in 0 1 2 3; do curl -sf -K "$work/api$k.curl" & done
  wait
}

# ---- The measurements, each from cold caches.
declare -A t
measure() { # key, command...
  drop_caches
  t[$1]=$(bench_seconds "${@:2}")
}
# The big file, interleaved so that each path sees the same disk.
for _ in 1 2 3; do
  for path in curl corvane rclone api; do
    drop_caches
    case $path in
      api) s=$(bench_seconds api_streams) ;;
      curl) s=$(bench_seconds curl -sf -o /dev/null "$origin/big.bin") ;;
      corvane) s=$(bench_seconds dd if="$corvane/big.bin" of=/dev/null bs=1M status=none) ;;
      rclone) s=$(bench_seconds dd if="$rclone/big.bin" of=/dev/null bs=1M status=none) ;;
    esac
    t[big.$path]="${t[big.$path]:-} $s"
  done
done
# The median of the three runs of each path.
for path in curl corvane rclone api; do
  t[big.$path]=$(echo ${t[big.$path]} | tr ' ' '\n' | sort -n | sed -n 2p)
done
# The rest once: a second round would find the daemon's local copies of the
# small files and each mount's own listing caches warm.
measure small.curl curl -sf -K "$work/small.curl"
measure small.corvane sh -c "cat '$corvane'/small/f* >/dev/null"
measure small.rclone sh -c "cat '$rclone'/small/f* >/dev/null"
# Again, now that the engine holds local copies of the small files, and the
# same files read from the local disk (the origin's folder), both cold.
measure again.corvane sh -c "cat '$corvane'/small/f* >/dev/null"
measure again.disk sh -c "cat '$work'/site/small/f* >/dev/null"
measure list.curl curl -sf -o /dev/null "$origin/many/"
measure list.corvane ls "$corvane/many"
measure list.rclone ls "$rclone/many"
# The daemon's share: its children route alone, as the mount asks it.
measure list.api curl -sf -o /dev/null -H "$auth" "$api/v1/entries/$many_id/children"
measure listl.curl curl -sf -o /dev/null "$origin/many/"
measure listl.corvane ls -l "$corvane/many"
measure listl.rclone ls -l "$rclone/many"

# Sanity: the mounts show the origin's bytes.
cmp -s "$corvane/small/f0123" "$work/site/small/f0123" || echo "bench: corvane-mount read wrong bytes" >&2
n=$(ls "$corvane/many" | wc -l)
[ "$n" = 10000 ] || echo "bench: corvane-mount lists $n files instead of 10000" >&2

row() { # label, key
  local c=${t[$2.curl]} v=${t[$2.corvane]} r=${t[$2.rclone]}
  awk -v l="$1" -v c="$c" -v v="$v" -v r="$r" 'BEGIN {
    printf "%-34s %8.3f s %8.3f s (%5.2fx) %8.3f s (%5.2fx)\n", l, c, v, c / v, r, c / r }'
}
printf '\n%-34s %10s %20s %20s\n' "cold caches, wall time (ratio to curl)" curl corvane-mount "rclone mount"
row "read ${size_mib} MiB, dd bs=1M (median of 3)" big
row "read 1,000 files of 16 KiB, cat" small
row "list 10,000 files, ls" list
row "list 10,000 files, ls -l" listl
awk -v c="${t[big.curl]}" -v v="${t[big.corvane]}" -v a="${t[big.api]}" -v n="$size_mib" 'BEGIN {
  printf "big read: curl %.0f MiB/s, corvane-mount %.0f MiB/s; the daemon'"'"'s range route alone (4 curl streams): %.3f s, %.0f MiB/s\n", n / c, n / v, a, n / a }'
awk -v a="${t[list.api]}" -v v="${t[list.corvane]}" 'BEGIN {
  printf "list 10,000 files: the daemon'"'"'s children route alone %.3f s of corvane-mount'"'"'s %.3f s\n", a, v }'
awk -v c="${t[small.curl]}" -v v="${t[again.corvane]}" -v d="${t[again.disk]}" 'BEGIN {
  printf "1,000 small files again through corvane-mount, the engine holding local copies: %.3f s (%.2fx curl); from the local disk: %.3f s (the mount %.2fx the disk)\n", v, c / v, d, v / d }'
