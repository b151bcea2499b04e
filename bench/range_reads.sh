#!/usr/bin/env bash
# Range reads through the API against the same ranges fetched straight from
# the origin, in one run:
#   - throughput: sequential 1 MiB ranges of a 1 GiB file, through
#     GET /v1/entries/{id}/range and with curl straight from nginx
#     (target: the API path at 60% or more of the direct path);
#   - latency: the median of 4 KiB range reads at random offsets, through the
#     API and straight from nginx (target: under 1 ms above the origin's).
# Both paths use one curl process that keeps its connection open, so the
# difference is the daemon's share. Uses a Release build (BENCH_BUILD,
# default build-bench); not part of the test run.
#
#   bench/range_reads.sh [size-in-MiB]   (default 1024; RANGE_READS_ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}

. bench/lib.sh
scripts/install-deps
bench_build build-bench corvaned
bench_workdir

# The origin: nginx serving a random file of size_mib MiB and its manifest.
mkdir -p "$work/site"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
printf '{"version":"1","title":"Bench","entries":[{"name":"big.bin","type":"file","url":"big.bin","size":%d}]}' \
  "$((size_mib << 20))" >"$work/site/m.json"
bench_nginx "$work/site"

# The daemon, attached to the manifest.
bench_daemon
sid=$(bench_attach "$origin/m.json")
id=$(bench_entry "$sid" big.bin)

cat "$work/site/big.bin" >/dev/null # into the page cache for both paths

# curl config files: one transfer per range, one process, one connection.
chunk=$((1 << 20))
n=$size_mib
: >"$work/api.cfg"
: >"$work/direct.cfg"
for ((i = 0; i < n; i++)); do
  off=$((i * chunk))
  printf 'url = "%s/v1/entries/%s/range?offset=%d&length=%d"\nheader = "%s"\noutput = "/dev/null"\nnext\n' \
    "$api" "$id" "$off" "$chunk" "$auth" >>"$work/api.cfg"
  printf 'url = "%s/big.bin"\nrange = "%d-%d"\noutput = "/dev/null"\nnext\n' \
    "$origin" "$off" "$((off + chunk - 1))" >>"$work/direct.cfg"
done
sed -i '$d' "$work/api.cfg" "$work/direct.cfg" # no "next" after the last transfer

seconds() { # runs curl on a config file and prints the wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  curl -sf -K "$1" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
# Each path in turn, RANGE_READS_ROUNDS times (default 3); the best run of
# each counts. On a machine with few cores a run's rate depends on where the
# scheduler places nginx, curl and the daemon, and that placement tends to
# hold for a whole run, so every run is printed as well.
rounds=${RANGE_READS_ROUNDS:-3}
best() { echo "if ($1 < $2) $1 else $2" | bc -l; }
direct_s="" api_s=""
printf 'runs (MiB/s, direct / through the API):'
for ((r = 0; r < rounds; r++)); do
  d=$(seconds "$work/direct.cfg")
  a=$(seconds "$work/api.cfg")
  printf ' %.0f/%.0f' "$(echo "$n / $d" | bc -l)" "$(echo "$n / $a" | bc -l)"
  direct_s=$(best "$d" "${direct_s:-$d}")
  api_s=$(best "$a" "${api_s:-$a}")
done
printf '\n'
direct_mibs=$(echo "$n / $direct_s" | bc -l)
api_mibs=$(echo "$n / $api_s" | bc -l)
ratio=$(echo "100 * $api_mibs / $direct_mibs" | bc -l)

# 4 KiB reads at random offsets, 500 of each, timed by curl itself.
small=4096
: >"$work/api4k.cfg"
: >"$work/direct4k.cfg"
for ((i = 0; i < 500; i++)); do
  off=$(((RANDOM * 32768 + RANDOM) % ((size_mib << 20) - small)))
  printf 'url = "%s/v1/entries/%s/range?offset=%d&length=%d"\nheader = "%s"\noutput = "/dev/null"\nwrite-out = "%%{time_total}\\n"\nnext\n' \
    "$api" "$id" "$off" "$small" "$auth" >>"$work/api4k.cfg"
  printf 'url = "%s/big.bin"\nrange = "%d-%d"\noutput = "/dev/null"\nwrite-out = "%%{time_total}\\n"\nnext\n' \
    "$origin" "$off" "$((off + small - 1))" >>"$work/direct4k.cfg"
done
sed -i '$d' "$work/api4k.cfg" "$work/direct4k.cfg"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
curl -sf -K "$work/direct4k.cfg" >/dev/null # warm-up
direct_ms=$(curl -sf -K "$work/direct4k.cfg" | median | awk '{printf "%.3f", $1 * 1000}')
api_ms=$(curl -sf -K "$work/api4k.cfg" | median | awk '{printf "%.3f", $1 * 1000}')
extra_ms=$(echo "$api_ms - $direct_ms" | bc -l)

printf 'sequential 1 MiB ranges of a %d MiB file\n' "$size_mib"
printf '  direct from nginx: %8.1f MiB/s (%.2f s)\n' "$direct_mibs" "$direct_s"
printf '  through the API:   %8.1f MiB/s (%.2f s)\n' "$api_mibs" "$api_s"
printf '  ratio: %.1f%% of direct (target >= 60%%)\n' "$ratio"
printf '4 KiB range reads, median of 500\n'
printf '  direct from nginx: %.3f ms\n' "$direct_ms"
printf '  through the API:   %.3f ms (%.3f ms above the origin; target < 1 ms)\n' "$api_ms" "$extra_ms"
