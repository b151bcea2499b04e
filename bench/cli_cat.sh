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

scripts/install-deps bench
if [ -n "${CORVANE_BIN_DIR:-}" ]; then
  bin=$(cd "$CORVANE_BIN_DIR" && pwd)
else
  build=${BENCH_BUILD:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target corvaned corvane >/dev/null
  bin=$PWD/$build/bin
fi

work=$(mktemp -d /var/tmp/corvane-bench.XXXXXX)
chmod 755 "$work" # nginx's worker reads the site as an unprivileged user
nginx_pid= daemon_pid=
stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  stop "$daemon_pid"
  stop "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/nginx"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
sum=$(sha256sum "$work/site/big.bin" | cut -d' ' -f1)
printf '{"version":"1","title":"Bench","entries":[{"name":"big.bin","type":"file","url":"big.bin","size":%d,"sha256":"%s"}]}' \
  "$((size_mib << 20))" "$sum" >"$work/site/m.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOC
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/site; }
}
EOC
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" </dev/null &
nginx_pid=$!
origin="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf -o /dev/null "$origin/m.json" && break; sleep 0.05; done

"$bin/corvaned" -data "$work/data" -ai=false </dev/null >"$work/daemon.out" 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 200); do grep -qs listening "$work/daemon.out" && break; sleep 0.05; done
cli() { "$bin/corvane" -data "$work/data" "$@"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
sid=$(cli attach "$origin/m.json" | field source_id)
for _ in $(seq 200); do cli sources | grep -q '"state": "prepared"' && break; sleep 0.05; done
id=$(cli search big "$sid" | python3 -c 'import json,sys; print(json.load(sys.stdin)["hits"][0]["entry_id"])')
api="http://$(sed -n 's/^Corvane engine listening on \([^ ]*\) .*/\1/p' "$work/daemon.out")"
auth="Authorization: Bearer $(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$work/data/engine.json")"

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
  best_curl=$(awk -v a="${c% *}" -v b="${best_curl:-}" 'BEGIN { print (b == "" || a < b) ? a : b }')
  best_cat=$(awk -v a="${g% *}" -v b="${best_cat:-}" 'BEGIN { print (b == "" || a < b) ? a : b }')
  peak_curl=$(( ${c#* } > peak_curl ? ${c#* } : peak_curl ))
  peak_cat=$(( ${g#* } > peak_cat ? ${g#* } : peak_cat ))
done
awk -v c="$best_curl" -v g="$best_cat" -v n="$size_mib" -v pc="$peak_curl" -v pg="$peak_cat" 'BEGIN {
  c = (c > 0 ? c : 0.001); g = (g > 0 ? g : 0.001)
  printf "stream a local %d MiB file to /dev/null, best of 3\n", n
  printf "  curl:        %7.3f s (%7.1f MiB/s), peak %6.1f MiB\n", c, n / c, pc / 1024
  printf "  corvane cat: %7.3f s (%7.1f MiB/s), peak %6.1f MiB\n", g, n / g, pg / 1024
  printf "  ratio: %.2fx curl (target >= 0.8x)\n", c / g }'
