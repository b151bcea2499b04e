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
#   bench/range_reads.sh [size-in-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
build=${BENCH_BUILD:-build-bench}

scripts/install-deps
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target corvaned >/dev/null

work=$(mktemp -d)
nginx_pid=
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The origin: nginx serving a random file of size_mib MiB and its manifest.
mkdir -p "$work/site" "$work/nginx"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
printf '{"version":"1","title":"Bench","entries":[{"name":"big.bin","type":"file","url":"big.bin","size":%d}]}' \
  "$((size_mib << 20))" >"$work/site/m.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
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
  keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $work/site; }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" &
nginx_pid=$!
origin="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf -o /dev/null "$origin/m.json" && break; sleep 0.05; done
curl -sf -o /dev/null "$origin/m.json" || { echo "nginx did not serve the file:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# The daemon, attached to the manifest.
"$build/bin/corvaned" -data "$work/data" >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 200); do grep -q listening "$work/daemon.out" 2>/dev/null && break; sleep 0.05; done
api="http://$(sed -n 's/^Corvane engine listening on \([^ ]*\) .*/\1/p' "$work/daemon.out")"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/data/engine.json")
auth="Authorization: Bearer $token"
sid=$(curl -sf -H "$auth" "$api/v1/sources" -d "{\"input\":\"$origin/m.json\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["source_id"])')
for _ in $(seq 200); do
  curl -sf -H "$auth" "$api/v1/sources/$sid" | grep -q '"state":"prepared"' && break
  sleep 0.05
done
id=$(curl -sf -H "$auth" "$api/v1/entries/by-path?source=$sid&path=big.bin" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["entry_id"])')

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
# Each path twice, interleaved; the better run of each counts.
d1=$(seconds "$work/direct.cfg"); a1=$(seconds "$work/api.cfg")
d2=$(seconds "$work/direct.cfg"); a2=$(seconds "$work/api.cfg")
best() { echo "if ($1 < $2) $1 else $2" | bc -l; }
direct_s=$(best "$d1" "$d2")
api_s=$(best "$a1" "$a2")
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
