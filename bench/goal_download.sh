#!/usr/bin/env bash
# Downloading one big file through a goal against curl -o plus sha256sum
# from the same nginx, in one run. The manifest states the file's SHA-256,
# so the goal ends with the same check sha256sum makes. Each path runs three
# times, interleaved; the best run of each counts. Target: the goal at 0.8x
# curl's speed or better. Uses a Release build (BENCH_BUILD, default
# build-bench); not part of the test run.
#
#   bench/goal_download.sh [size-in-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
build=${BENCH_BUILD:-build-bench}

scripts/install-deps
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target corvaned >/dev/null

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

mkdir -p "$work/site" "$work/nginx" "$work/curl"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
sum=$(sha256sum "$work/site/big.bin" | cut -d' ' -f1)
# Three names for the same bytes: each goal run needs a file not yet local.
for k in 1 2 3; do ln "$work/site/big.bin" "$work/site/big$k.bin"; done
printf '{"version":"1","title":"Bench","entries":[%s]}' "$(
  sep=
  for k in 1 2 3; do
    printf '%s{"name":"big%d.bin","type":"file","url":"big%d.bin","size":%d,"sha256":"%s"}' \
      "$sep" "$k" "$k" "$((size_mib << 20))" "$sum"
    sep=,
  done
)" >"$work/site/m.json"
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
  keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $work/site; }
}
EOC
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" </dev/null &
nginx_pid=$!
origin="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf -o /dev/null "$origin/m.json" && break; sleep 0.05; done

"$build/bin/corvaned" -data "$work/data" </dev/null >"$work/daemon.out" 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 200); do grep -qs listening "$work/daemon.out" && break; sleep 0.05; done
api="http://$(sed -n 's/^Corvane engine listening on \([^ ]*\) .*/\1/p' "$work/daemon.out")"
auth="Authorization: Bearer $(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$work/data/engine.json")"
call() { # method, path, [body]: the answer's body
  curl -sf -X "$1" -H "$auth" "$api$2" ${3:+-d "$3"}
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
sid=$(call POST /v1/sources "{\"input\":\"$origin/m.json\"}" | field source_id)
for _ in $(seq 200); do call GET "/v1/sources/$sid" | grep -q '"state":"prepared"' && break; sleep 0.05; done

cat "$work/site/big.bin" >/dev/null # the origin's file in the page cache for every run

goal_run() { # k: downloads big<k>.bin through a goal and waits for it
  local id sel plan goal state
  id=$(call GET "/v1/entries/by-path?source=$sid&path=big$1.bin" | field entry_id)
  sel=$(call POST /v1/selections "{\"origin\":\"manual\",\"members\":[{\"entry_id\":\"$id\",\"status\":\"selected\"}]}" |
    field selection_id)
  plan=$(call POST /v1/plans "{\"selection_id\":\"$sel\",\"revision\":1,\"intent\":\"download_now\"}" | field plan_id)
  call POST "/v1/plans/$plan/approve" '{"approval_ref":"bench"}' >/dev/null
  goal=$(call POST "/v1/plans/$plan/submit" "{\"idempotency_key\":\"bench-$1\"}" | field goal_id)
  for _ in $(seq 60000); do
    state=$(call GET "/v1/goals/$goal" | grep -o '"state":"[a-z_]*"' | head -1 | cut -d'"' -f4)
    case $state in completed) return 0 ;; failed | partially_completed | canceled)
      echo "bench: goal $state: $(call GET "/v1/goals/$goal")" >&2
      return 1
      ;;
    esac
    sleep 0.01
  done
}
curl_run() { # k: curl -o, then sha256sum
  curl -sf -o "$work/curl/big$1.bin" "$origin/big$1.bin"
  [ "$(sha256sum "$work/curl/big$1.bin" | cut -d' ' -f1)" = "$sum" ]
  rm -f "$work/curl/big$1.bin"
}
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
best_curl= best_goal=
for k in 1 2 3; do
  sync
  c=$(seconds curl_run "$k")
  sync
  g=$(seconds goal_run "$k")
  echo "run $k: curl + sha256sum $c s, goal $g s" >&2
  best_curl=$(awk -v a="$c" -v b="${best_curl:-}" 'BEGIN { print (b == "" || a < b) ? a : b }')
  best_goal=$(awk -v a="$g" -v b="${best_goal:-}" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
awk -v c="$best_curl" -v g="$best_goal" -v n="$size_mib" 'BEGIN {
  printf "download and verify %d MiB, best of 3\n", n
  printf "  curl -o + sha256sum: %7.3f s (%6.1f MiB/s)\n", c, n / c
  printf "  goal:                %7.3f s (%6.1f MiB/s)\n", g, n / g
  printf "  ratio: %.2fx curl (target >= 0.8x)\n", c / g }'
