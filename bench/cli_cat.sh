#!/usr/bin/env bash
# corvane cat of one big file against curl of the same content route, both
# writing to /dev/null, with the peak memory of each. The first cat also
# downloads the file (not timed against curl); the three runs after it read
# the local copy, interleaved with curl; the best run of each counts.
# Targets: cat at 0.8x curl's rate or better, and its peak resident memory
# independent of the file's size (well under 64 MiB for a 1 GiB file).
# Uses a Release build (BENCH_BUILD, default build-bench), or the programs
# already built in CORVANE_BIN_DIR; not part of the test run.
#
#   bench/cli_cat.sh [size-in-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}

. bench/lib.sh
scripts/install-deps bench
if [ -n "${CORVANE_BIN_DIR:-}" ]; then
  bin=$(cd "$CORVANE_BIN_DIR" && pwd)
else
  bench_build build-bench corvaned corvane
fi
bench_workdir

mkdir -p "$work/site"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
sum=$(sha256sum "$work/site/big.bin" | cut -d' ' -f1)
printf '{"version":"1","title":"Bench","entries":[{"name":"big.bin","type":"file","url":"big.bin","size":%d,"sha256":"%s"}]}' \
  "$((size_mib << 20))" "$sum" >"$work/site/m.json"
bench_nginx "$work/site"
bench_daemon -ai=false
cli() { "$bin/corvane" -data "$work/data" "$@"; }
sid=$(cli attach "$origin/m.json" | bench_field source_id)
for _ in $(seq 200); do cli sources | grep -q '"state": "prepared"' && break; sleep 0.05; done
id=$(cli search big "$sid" | python3 -c 'import json,sys; print(json.load(sys.stdin)["hits"][0]["entry_id"])')

# One run: seconds and peak resident KiB of the command, output to /dev/null.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}
first=$(measure "$bin/corvane" -data "$work/data" cat "$id")
[ "$(cli cat "$id" | sha256sum | cut -d' ' -f1)" = "$sum" ] || { echo "bench: cat gave other bytes" >&2; exit 1; }
echo "first cat (downloads, verifies, streams): ${first% *} s, peak ${first#* } KiB" >&2
best_cat= best_curl= peak_cat=0 peak_curl=0
for k in 1 2 3; do
  c=$(measure curl -sf -H "$auth" "$api/v1/entries/$id/content")
  g=$(measure "$bin/corvane" -data "$work/data" cat "$id")
  echo "run $k: curl ${c% *} s (${c#* } KiB), corvane cat ${g% *} s (${g#* } KiB)" >&2
  best_curl=$(bench_min "${c% *}" "$best_curl")
  best_cat=$(bench_min "${g% *}" "$best_cat")
  peak_curl=$(( ${c#* } > peak_curl ? ${c#* } : peak_curl ))
  peak_cat=$(( ${g#* } > peak_cat ? ${g#* } : peak_cat ))
done
awk -v c="$best_curl" -v g="$best_cat" -v n="$size_mib" -v pc="$peak_curl" -v pg="$peak_cat" 'BEGIN {
  c = (c > 0 ? c : 0.001); g = (g > 0 ? g : 0.001)
  printf "stream a local %d MiB file to /dev/null, best of 3\n", n
  printf "  curl:        %7.3f s (%7.1f MiB/s), peak %6.1f MiB\n", c, n / c, pc / 1024
  printf "  corvane cat: %7.3f s (%7.1f MiB/s), peak %6.1f MiB\n", g, n / g, pg / 1024
  printf "  ratio: %.2fx curl (target >= 0.8x)\n", c / g }'
