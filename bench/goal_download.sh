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

. bench/lib.sh
scripts/install-deps
bench_build build-bench corvaned
bench_workdir

mkdir -p "$work/site" "$work/curl"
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
bench_nginx "$work/site"
bench_daemon
sid=$(bench_attach "$origin/m.json")

cat "$work/site/big.bin" >/dev/null # the origin's file in the page cache for every run

goal_run() { # k: downloads big<k>.bin through a goal and waits for it
  local id sel plan goal state
  id=$(bench_entry "$sid" "big$1.bin")
  sel=$(bench_call POST /v1/selections "{\"origin\":\"manual\",\"members\":[{\"entry_id\":\"$id\",\"status\":\"selected\"}]}" |
    bench_field selection_id)
  plan=$(bench_call POST /v1/plans "{\"selection_id\":\"$sel\",\"revision\":1,\"intent\":\"download_now\"}" | bench_field plan_id)
  bench_call POST "/v1/plans/$plan/approve" '{"approval_ref":"bench"}' >/dev/null
  goal=$(bench_call POST "/v1/plans/$plan/submit" "{\"idempotency_key\":\"bench-$1\"}" | bench_field goal_id)
  for _ in $(seq 60000); do
    state=$(bench_call GET "/v1/goals/$goal" | grep -o '"state":"[a-z_]*"' | head -1 | cut -d'"' -f4)
    case $state in completed) return 0 ;; failed | partially_completed | canceled)
      echo "bench: goal $state: $(bench_call GET "/v1/goals/$goal")" >&2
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
best_curl= best_goal=
for k in 1 2 3; do
  sync
  c=$(bench_seconds curl_run "$k")
  sync
  g=$(bench_seconds goal_run "$k")
  echo "run $k: curl + sha256sum $c s, goal $g s" >&2
  best_curl=$(bench_min "$c" "$best_curl")
  best_goal=$(bench_min "$g" "$best_goal")
done
awk -v c="$best_curl" -v g="$best_goal" -v n="$size_mib" 'BEGIN {
  printf "download and verify %d MiB, best of 3\n", n
  printf "  curl -o + sha256sum: %7.3f s (%6.1f MiB/s)\n", c, n / c
  printf "  goal:                %7.3f s (%6.1f MiB/s)\n", g, n / g
  printf "  ratio: %.2fx curl (target >= 0.8x)\n", c / g }'
