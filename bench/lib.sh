# Shared pieces of the benchmarks: a Release build, a scratch folder that is
# removed on exit with every process started here, nginx serving a folder,
# and corvaned with a collection attached. Sourced by the bench scripts,
# which run from the project's root with `set -euo pipefail`.

# bench_build DEFAULT-DIR TARGET...: builds the targets in $BENCH_BUILD (or
# DEFAULT-DIR) as a Release build without tests; sets bin to its programs.
bench_build() {
  local build=${BENCH_BUILD:-$1}
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
  bin=$(cd "$build/bin" && pwd)
}

# bench_stop PID: SIGTERM, ten seconds, then SIGKILL.
bench_stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

# Processes to stop on exit, last started first; bench_on_exit adds a
# command to run before them (unmounts).
bench_pids=()
bench_exit_cmds=()
bench_on_exit() { bench_exit_cmds+=("$1"); }
bench_cleanup() {
  local c i
  for c in "${bench_exit_cmds[@]}"; do eval "$c" || true; done
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do bench_stop "${bench_pids[i]}"; done
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}

# bench_workdir: sets work to a fresh folder under /var/tmp that nginx's
# unprivileged workers can read, removed on exit.
bench_workdir() {
  work=$(mktemp -d /var/tmp/corvane-bench.XXXXXX)
  chmod 755 "$work"
  trap bench_cleanup EXIT
}

# bench_nginx ROOT [WORKERS] [HTTP-DIRECTIVES]: nginx serving ROOT on a free
# loopback port with sendfile and long keep-alive; sets origin.
bench_nginx() {
  local root=$1 workers=${2:-1} extra=${3:-} port
  mkdir -p "$work/nginx"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 1000000;
  $extra
  server { listen 127.0.0.1:$port; root $root; }
}
EOF
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" </dev/null &
  bench_pids+=($!)
  origin="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -s -o /dev/null "$origin/" && return 0; sleep 0.05; done
  echo "bench: nginx did not start:" >&2
  cat "$work/nginx/error.log" >&2
  return 1
}

# bench_daemon [OPTION...]: corvaned on $work/data; sets api and auth (the
# Authorization header).
bench_daemon() {
  "$bin/corvaned" -data "$work/data" "$@" </dev/null >"$work/daemon.out" 2>"$work/daemon.log" &
  bench_pids+=($!)
  for _ in $(seq 200); do grep -qs listening "$work/daemon.out" && break; sleep 0.05; done
  api="http://$(sed -n 's/^Corvane engine listening on \([^ ]*\) .*/\1/p' "$work/daemon.out")"
  auth="Authorization: Bearer $(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$work/data/engine.json")"
}

# bench_call METHOD PATH [BODY]: the daemon's answer body.
bench_call() { curl -sf -X "$1" -H "$auth" "$api$2" ${3:+-d "$3"}; }

# bench_field KEY: the first string value of that key in the JSON on
# standard input (the engine writes a record's own ID first). Not python:
# its start-up here (a pyenv shim) costs up to a second, inside timed runs.
bench_field() {
  local v
  v=$(grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed 's/.*: *"\(.*\)"/\1/') || true
  [ -n "$v" ] || { echo "bench: no $1 in the answer" >&2; return 1; }
  echo "$v"
}

# bench_attach LINK: attaches the collection, waits until it is prepared and
# prints its source ID.
bench_attach() {
  local sid
  sid=$(bench_call POST /v1/sources "{\"input\":\"$1\"}" | bench_field source_id)
  for _ in $(seq 1200); do
    bench_call GET "/v1/sources/$sid" | grep -q '"state":"prepared"' && break
    sleep 0.05
  done
  echo "$sid"
}

# bench_entry SOURCE PATH: the entry ID of a path in a source.
bench_entry() { bench_call GET "/v1/entries/by-path?source=$1&path=$2" | bench_field entry_id; }

# bench_seconds COMMAND...: runs it with standard output discarded and
# prints its wall time in seconds.
bench_seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# bench_min A B: the smaller number, A when B is empty.
bench_min() { awk -v a="$1" -v b="${2:-}" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
