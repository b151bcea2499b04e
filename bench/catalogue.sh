#!/usr/bin/env bash
# The catalogue at scale: a generated manifest collection of FOLDERS folders
# of FILES files each (default 1,000 x 1,000 = 1,000,000 files), one 10,000
# file folder and one 64 MiB data file, served by nginx as 1,000-entry
# manifest pages. Measures:
#   - enumeration: attach to settled (coverage complete), files/s, peak RSS
#     of corvaned (VmHWM);
#   - 4 KiB range reads of the data file through the API while the
#     enumeration runs (median, p99);
#   - GET /v1/search for a common, a rare and a missing term, and for a
#     short (two-character) term (median, p99 of 50 each);
#   - one ProjectionChanges page (GET /v1/projection/changes?after=0);
#   - ls of the 10,000-file folder through corvane-mount, caches dropped,
#     against rclone's mount of the same names (nginx's directory index);
#     corvane-mount's peak RSS;
#   - with BENCH_HUGE=N: ls of one more folder of N files (say 100000)
#     through the mount, and both programs' peak RSS after it.
# Targets: >= 50,000 files/s and no slower per file than at 10,000 files;
# search under 50 ms median for terms of 3+ characters and under 250 ms for
# any; ls under 0.1 s; peak RSS under 100 MiB; reads during enumeration under
# 20 ms at p99. Uses a Release build (BENCH_BUILD, default build-rel).
# Figures and commands are recorded in bench/README.md.
#
#   bench/catalogue.sh [FOLDERS] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
folders=${1:-1000}
files=${2:-1000}
. bench/lib.sh
bench_build build-rel corvaned corvane-mount
bench_workdir
bench_on_exit 'grep -qs " $work/mnt " /proc/mounts && umount -l "$work/mnt" 2>/dev/null'

# ---- The origin. File i of folder f is "f<f>-<i> <word>.bin": ten common
# words, each in a tenth of the files; "zebra" in one file of 50,000.
echo "bench: writing $folders x $files manifests" >&2
site=$work/site
mkdir -p "$site"
head -c $((64 << 20)) /dev/urandom >"$site/data.bin"
huge=${BENCH_HUGE:-0}
awk -v folders="$folders" -v files="$files" -v site="$site" -v huge="$huge" '
  BEGIN {
    split("alpha bravo charlie delta echo foxtrot golf hotel india juliet", words, " ")
    # The root: the data file, the big folder, then the folders, in pages
    # of 1,000 entries like every folder.
    k = 0
    root[k++] = sprintf("{\"name\":\"data.bin\",\"type\":\"file\",\"url\":\"data.bin\",\"size\":%d}", 64 * 1048576)
    root[k++] = "{\"name\":\"big\",\"type\":\"dir\",\"list\":\"big/m0.json\"}"
    if (huge > 0) root[k++] = "{\"name\":\"huge\",\"type\":\"dir\",\"list\":\"huge/m0.json\"}"
    for (d = 0; d < folders; d++) root[k++] = sprintf("{\"name\":\"d%04d\",\"type\":\"dir\",\"list\":\"d%04d/m0.json\"}", d, d)
    for (p = 0; p * 1000 < k; p++) {
      f = site "/" (p == 0 ? "m.json" : "m" p ".json")
      printf "{\"version\":\"1\",\"title\":\"Bench\",\"entries\":[" > f
      for (i = p * 1000; i < k && i < (p + 1) * 1000; i++) printf "%s%s", (i == p * 1000 ? "" : ","), root[i] > f
      printf "]%s}\n", (p + 1) * 1000 < k ? sprintf(",\"next\":\"m%d.json\"", p + 1) : "" > f
      close(f)
    }
    n = 0
    if (huge > 0) {
      system("mkdir -p " site "/huge")
      for (p = 0; p * 1000 < huge; p++) {
        f = site "/huge/m" p ".json"
        printf "{\"version\":\"1\",\"entries\":[" > f
        for (i = p * 1000; i < huge && i < (p + 1) * 1000; i++)
          printf "%s{\"name\":\"h%d.bin\",\"type\":\"file\",\"url\":\"/data.bin\",\"size\":%d}", (i == p * 1000 ? "" : ","), i, 1000 + i % 5000 > f
        printf "]%s}\n", (p + 1) * 1000 < huge ? sprintf(",\"next\":\"m%d.json\"", p + 1) : "" > f
        close(f)
      }
    }
    for (d = -1; d < folders; d++) {
      dir = d < 0 ? "big" : sprintf("d%04d", d)
      count = d < 0 ? 10000 : files
      system("mkdir -p " site "/" dir)
      for (p = 0; p * 1000 < count; p++) {
        f = site "/" dir "/m" p ".json"
        printf "{\"version\":\"1\",\"entries\":[" > f
        sep = ""
        for (i = p * 1000; i < count && i < (p + 1) * 1000; i++) {
          n++
          word = (n % 50000 == 7) ? "zebra" : words[n % 10 + 1]
          printf "%s{\"name\":\"f%d-%d %s.bin\",\"type\":\"file\",\"url\":\"/data.bin\",\"size\":%d}", \
            sep, d, i, word, 1000 + n % 5000 > f
          sep = ","
        }
        printf "]%s}\n", (p + 1) * 1000 < count ? sprintf(",\"next\":\"m%d.json\"", p + 1) : "" > f
        close(f)
      }
    }
  }'
total=$((folders * files + 10000 + 1 + huge))
# The big folder's names as empty files too, for rclone's mount (which
# lists nginx's directory index of the folder).
(cd "$site/big" && awk 'BEGIN { split("alpha bravo charlie delta echo foxtrot golf hotel india juliet", w, " ")
  for (i = 0; i < 10000; i++) { n = i + 1; printf "f-1-%d %s.bin\n", i, (n % 50000 == 7) ? "zebra" : w[n % 10 + 1] } }' |
  tr '\n' '\0' | xargs -0 touch)

bench_nginx "$site" 1 "autoindex on;"

# ---- Enumeration, with range reads through the API while it runs.
bench_daemon
pid=$(pgrep -n -f "$bin/corvaned -data $work/data")
echo "bench: load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# cpu: corvaned's user + system CPU seconds so far (the machine is shared,
# so files per CPU-second is the figure that other loads do not move).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
c0=$(cpu)
t0=$(date +%s.%N)
sid=$(bench_call POST /v1/sources "{\"input\":\"$origin/m.json\"}" | bench_field source_id)
data=""
for _ in $(seq 400); do
  data=$(bench_call GET "/v1/entries/by-path?source=$sid&path=data.bin" 2>/dev/null | bench_field entry_id 2>/dev/null) && break
  sleep 0.05
done
[ -n "$data" ] || { echo "bench: data.bin never appeared" >&2; exit 1; }
# The first read records the version's validators; then 4 KiB reads at
# random offsets, 20 a second on one connection (a reader, not a load),
# until the enumeration settles.
bench_call GET "/v1/entries/$data/range?offset=0&length=4096" >/dev/null
: >"$work/reads.raw"
(
  while [ ! -e "$work/settled" ]; do
    urls=()
    for _ in $(seq 20); do urls+=(-o /dev/null "$api/v1/entries/$data/range?offset=$(( (RANDOM * 32768 + RANDOM) % (64 << 20) ))&length=4096"); done
    curl -s --rate 20/s -H "$auth" -w '%{http_code} %{time_total}\n' "${urls[@]}" >>"$work/reads.raw" || true
  done
) &
readers=$!
for _ in $(seq 72000); do
  bench_call GET "/v1/sources/$sid" | grep -q '"state":"complete_for_scope"' && break
  sleep 0.05
done
t1=$(date +%s.%N)
c1=$(cpu)
touch "$work/settled"
wait "$readers" || true
awk '$1 == 200 { print $2 }' "$work/reads.raw" >"$work/reads.txt"
failed=$(awk '$1 != 200' "$work/reads.raw" | wc -l)
echo "bench: load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
known=$(bench_call GET "/v1/sources/$sid" | grep -o '"files_known":[0-9]*' | cut -d: -f2)
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
rate=$(awk -v n="$known" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
rss=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
cpus=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')
echo "enumeration: $known files (of $total) in $secs s: $rate files/s; corvaned CPU $cpus s" \
  "($(awk -v n="$known" -v s="$cpus" 'BEGIN { printf "%.0f", n / s }') files per CPU-second); peak RSS $rss MiB"

# pct FILE P: the P-th percentile (nearest rank) of the numbers in FILE, in ms.
pct() { sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { i = int(NR * p / 100 + 0.999); if (i < 1) i = 1; printf "%.1f", v[i] * 1000 }'; }
echo "reads during enumeration: $(wc -l <"$work/reads.txt") of 4 KiB ($failed failed), median $(pct "$work/reads.txt" 50) ms, p99 $(pct "$work/reads.txt" 99) ms"

# ---- Search.
search() { # name query
  local urls=()
  for _ in $(seq 50); do urls+=(-o /dev/null "$api/v1/search?q=$2"); done
  curl -s -H "$auth" -w '%{time_total}\n' "${urls[@]}" >"$work/search.txt"
  local hits
  hits=$( (bench_call GET "/v1/search?q=$2" | grep -o '"entry_id"' || true) | wc -l)
  echo "search $1 ($2, $hits hits): median $(pct "$work/search.txt" 50) ms, p99 $(pct "$work/search.txt" 99) ms"
}
search common golf
search rare zebra
search missing qqxzzy
search two-words "golf%20f12"
search short-common 12
search short-missing qz

# ---- One page of the change feed.
for _ in $(seq 20); do
  curl -s -H "$auth" -o /dev/null -w '%{time_total}\n' "$api/v1/projection/changes?after=0"
done >"$work/changes.txt"
echo "projection changes page (1,000): median $(pct "$work/changes.txt" 50) ms"

# ---- The 10,000-file folder's children through the API (warm), then ls
# of it through the mount, cold.
big=$(bench_call GET "/v1/entries/by-path?source=$sid&path=big" | bench_field entry_id)
for _ in $(seq 10); do
  curl -s -H "$auth" -o /dev/null -w '%{time_total}\n' "$api/v1/entries/$big/children"
done >"$work/children.txt"
echo "children of 10,000 files through the API: median $(pct "$work/children.txt" 50) ms ($(curl -s -H "$auth" "$api/v1/entries/$big/children" | wc -c) bytes)"

mkdir -p "$work/mnt"
"$bin/corvane-mount" -mount "$work/mnt" -endpoint-file "$work/data/engine.json" \
  </dev/null >"$work/mount.out" 2>"$work/mount.log" &
bench_pids+=($!)
for _ in $(seq 200); do grep -qs "mounted at" "$work/mount.out" && break; sleep 0.05; done
mpid=$!
mkdir -p "$work/rclone"
bench_on_exit 'grep -qs " $work/rclone " /proc/mounts && umount -l "$work/rclone" 2>/dev/null'
rclone mount :http: "$work/rclone" --http-url "$origin/" --read-only --vfs-cache-mode off --dir-cache-time 1s \
  </dev/null >"$work/rclone.log" 2>&1 &
bench_pids+=($!)
for _ in $(seq 200); do grep -qs "mounted at" "$work/mount.out" && grep -qs " $work/rclone " /proc/mounts && break; sleep 0.05; done
for run in 1 2 3 4 5; do
  sync
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || echo "bench: cannot drop caches" >&2
  sleep 1.1 # past the mounts' one-second listing caches
  s=$(bench_seconds ls "$work/mnt/Bench/big")
  r=$(bench_seconds ls "$work/rclone/big")
  echo "ls of 10,000 files (cold, run $run, load $(cut -d' ' -f1 /proc/loadavg)): corvane-mount $s s, rclone $r s"
done
n=$(ls "$work/mnt/Bench/big" | wc -l)
[ "$n" = 10000 ] || echo "bench: the mount listed $n files, not 10000" >&2
if [ "$huge" -gt 0 ]; then
  # The peaks so far, to tell what the large folder's listing adds.
  echo "peak RSS before listing $huge files: corvaned $(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")" \
    "MiB, corvane-mount $(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$mpid/status") MiB"
  sleep 1.1
  s=$(bench_seconds ls "$work/mnt/Bench/huge")
  n=$(ls "$work/mnt/Bench/huge" | wc -l)
  echo "ls of $huge files through the mount: $s s ($n listed)"
fi
rss=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
mrss=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$mpid/status")
echo "peak RSS at the end: corvaned $rss MiB, corvane-mount $mrss MiB"
