#!/usr/bin/env bash
# Random 4 KiB reads of an IPFS file through the API, served through the
# range cache, against the test IPFS peer as the node:
#   - cold: one 4 KiB read in each 1 MiB chunk of the file, in random order,
#     so that every read makes the daemon fetch its chunk, against the same
#     chunks fetched as 1 MiB cats straight from the peer, the two taken in
#     turns (target: within 1.2x of the direct time);
#   - warm: 500 random 4 KiB reads over the whole file once every chunk is
#     cached (32 chunks in memory, the rest in verified disk files; target:
#     median under 1 ms).
# Uses a Release build (BENCH_BUILD, default build-bench); not part of the
# test run.
#
#   bench/ipfs_range_reads.sh [size-in-MiB]   (default 256; IPFS_READS_ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-256}
rounds=${IPFS_READS_ROUNDS:-3}

. bench/lib.sh
bench_build build-bench corvaned
bench_workdir

# The node: the test peer on its own repository, on a free loopback port.
peer_bin=$PWD/tests/support/ipfs-peer/ipfs
peer_repo=$work/peer
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
peer_port=$(free_port)
"$peer_bin" --repo-dir "$peer_repo" init --profile=lowpower >/dev/null
"$peer_bin" --repo-dir "$peer_repo" config Addresses.API "/ip4/127.0.0.1/tcp/$peer_port"
"$peer_bin" --repo-dir "$peer_repo" config Addresses.Gateway /ip4/127.0.0.1/tcp/0
"$peer_bin" --repo-dir "$peer_repo" config --json Addresses.Swarm '["/ip4/127.0.0.1/tcp/0"]'
"$peer_bin" --repo-dir "$peer_repo" daemon </dev/null >"$work/peer.out" 2>"$work/peer.log" &
bench_pids+=($!)
for _ in $(seq 600); do grep -qs 'Daemon is ready' "$work/peer.out" && break; sleep 0.1; done
grep -qs 'Daemon is ready' "$work/peer.out" || { echo "bench: the peer did not start" >&2; cat "$work/peer.log" >&2; exit 1; }
peer="http://127.0.0.1:$peer_port"

# The file, added as a folder holding big.bin with the import settings the
# tests use.
mkdir -p "$work/site"
head -c "$((size_mib << 20))" /dev/urandom >"$work/site/big.bin"
added=$(curl -sf -X POST -F "file=@$work/site/big.bin;filename=big.bin" \
  "$peer/api/v0/add?cid-version=1&raw-leaves=true&chunker=size-262144&pin=true&wrap-with-directory=true")
root=$(echo "$added" | grep '"Name":""' | bench_field Hash)
cid=$(echo "$added" | grep '"Name":"big.bin"' | bench_field Hash)

bench_daemon -ai=false -provider-routers "" -ipfs-api "$peer"
sid=$(bench_attach "$root")
id=$(bench_entry "$sid" big.bin)

chunk=$((1 << 20))
small=4096
nchunks=$size_mib
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
total() { awk '{s+=$1} END {printf "%.3f", s}'; }

# One run: a fresh daemon cache (free-up-space clears it), then the direct
# cats and the cold API reads taken in turns, one of each at a time (which
# goes first alternates), each pass in its own random order of chunks, so
# that both see the same machine whatever else runs on it; then the warm
# reads.
printf 'runs: direct cats total / cold API total (s); cold median direct / API (ms); warm median (ms)\n'
best_ratio="" warm_best=""
for ((r = 0; r < rounds; r++)); do
  bench_call POST /v1/free-up-space >/dev/null
  # The peer reads the file once first, so that neither pass pays for its
  # cold blockstore (whichever went first was up to twice as slow).
  curl -sf -X POST -o /dev/null "$peer/api/v0/cat?arg=$cid"
  mapfile -t direct_order < <(seq 0 $((nchunks - 1)) | shuf)
  mapfile -t api_order < <(seq 0 $((nchunks - 1)) | shuf)
  : >"$work/cold.cfg"
  for ((i = 0; i < nchunks; i++)); do
    c=${direct_order[i]}
    d=$(printf 'url = "%s/api/v0/cat?arg=%s&offset=%d&length=%d"\nrequest = "POST"\noutput = "/dev/null"\nwrite-out = "direct %%{time_total}\\n"\nnext\n' \
      "$peer" "$cid" "$((c * chunk))" "$chunk")
    c=${api_order[i]}
    off=$((c * chunk + (RANDOM * 32768 + RANDOM) % (chunk - small)))
    a=$(printf 'url = "%s/v1/entries/%s/range?offset=%d&length=%d"\nheader = "%s"\noutput = "/dev/null"\nwrite-out = "api %%{time_total}\\n"\nnext\n' \
      "$api" "$id" "$off" "$small" "$auth")
    if (((i + r) % 2 == 0)); then printf '%s\n%s\n' "$d" "$a"; else printf '%s\n%s\n' "$a" "$d"; fi >>"$work/cold.cfg"
  done
  sed -i '$d' "$work/cold.cfg"
  curl -sf -K "$work/cold.cfg" >"$work/turns.times"
  awk '$1 == "direct" {print $2}' "$work/turns.times" >"$work/direct.times"
  awk '$1 == "api" {print $2}' "$work/turns.times" >"$work/cold.times"

  : >"$work/warm.cfg"
  for ((i = 0; i < 500; i++)); do
    off=$(((RANDOM * 32768 + RANDOM) % ((size_mib << 20) - small)))
    printf 'url = "%s/v1/entries/%s/range?offset=%d&length=%d"\nheader = "%s"\noutput = "/dev/null"\nwrite-out = "%%{time_total}\\n"\nnext\n' \
      "$api" "$id" "$off" "$small" "$auth" >>"$work/warm.cfg"
  done
  sed -i '$d' "$work/warm.cfg"
  curl -sf -K "$work/warm.cfg" >"$work/warm.times"

  d_total=$(total <"$work/direct.times")
  c_total=$(total <"$work/cold.times")
  d_med=$(median <"$work/direct.times" | awk '{printf "%.3f", $1 * 1000}')
  c_med=$(median <"$work/cold.times" | awk '{printf "%.3f", $1 * 1000}')
  w_med=$(median <"$work/warm.times" | awk '{printf "%.3f", $1 * 1000}')
  ratio=$(awk -v a="$c_total" -v b="$d_total" 'BEGIN { printf "%.3f", a / b }')
  printf '  %s / %s (%.2fx); %s / %s; %s  [load %s]\n' "$d_total" "$c_total" "$ratio" "$d_med" "$c_med" "$w_med" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  best_ratio=$(bench_min "$ratio" "$best_ratio")
  warm_best=$(bench_min "$w_med" "$warm_best")
done
peer_cats=$(curl -sf "$peer/test/v0/counts" | grep -o '"cat":[0-9]*' | cut -d: -f2)
echo "peer counts: $(curl -sf "$peer/test/v0/counts")" >&2

printf '%d MiB IPFS file, %d chunks\n' "$size_mib" "$nchunks"
printf '  cold 4 KiB reads through the API: %sx the time of 1 MiB cats from the peer (best of %d; target <= 1.2x)\n' \
  "$best_ratio" "$rounds"
printf '  warm 4 KiB reads through the API: median %s ms (best of %d; target < 1 ms)\n' "$warm_best" "$rounds"
printf '  cats the peer answered: %s (the direct ones included)\n' "$peer_cats"
