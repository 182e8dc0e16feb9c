#!/bin/bash
# SPDX-License-Identifier: MIT
# Rows per minute of N shards on one machine, each through a proxy of its own (tinyproxy on
# loopback), against one shard through one proxy; then how long `ordela-batch status` takes over them.
#
#   bench/proxy_shards.sh BUILD_DIR [N] [ROWS] [ONE_ROWS]   (default 32 shards, 640 rows)
#
# The list is the demo's companies repeated to ROWS rows; the one shard runs the first ONE_ROWS of
# them (default all), so that N shards of ROWS = N * ONE_ROWS rows each do the one shard's work and
# the start of the browsers weighs the same on both sides; the map site is the stand-in. Every process
# it starts is ended when it ends, however it ends.
# ORDELA_BENCH_HEAVY=1 serves every page as heavy as the map site's (ordela-map-standin --heavy);
# ORDELA_BENCH_LEAN=0 runs the browsers with LeanBrowser=0 (default 1, the deployment's default).
set -euo pipefail
build=${1:?usage: bench/proxy_shards.sh BUILD_DIR [N] [ROWS]}
n=${2:-32}
rows=${3:-640}
one_rows=${4:-$rows}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
work=$(mktemp -d /tmp/ordela-proxy-shards.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

heavy=()
[ "${ORDELA_BENCH_HEAVY:-0}" = 1 ] && heavy=(--heavy)
"$bin/ordela-map-standin" "${heavy[@]}" >"$work/map.url" 2>"$work/map.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/map.url" ] && break; sleep 0.1; done
map=$(head -n1 "$work/map.url")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
: >"$work/proxies.txt"
for k in $(seq 0 $((n - 1))); do
  port=$(free_port)
  printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nLogFile "%s/proxy-%s.log"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n' \
    "$port" "$work" "$k" >"$work/proxy-$k.conf"
  tinyproxy -d -c "$work/proxy-$k.conf" >/dev/null 2>&1 &
  pids+=($!)
  echo "http://127.0.0.1:$port" >>"$work/proxies.txt"
done
service_port=$(free_port)
cat >"$work/deploy.ini" <<INI
[Deploy]
MapBaseUrl=$map
ServiceBaseUrl=http://127.0.0.1:$service_port
ServiceUser=ab
ServicePassword=cd
ServiceSalt=efghij
SettleMs=${ORDELA_BENCH_SETTLE_MS:-200}
PauseMs=${ORDELA_BENCH_PAUSE_MS:-100}
SkipPauseMs=50
ProxyBypass=<-loopback>
LeanBrowser=${ORDELA_BENCH_LEAN:-1}
[Directory]
Listen=127.0.0.1:$service_port
Database=directory.sqlite
INI
"$bin/ordela-directory" import "$root/demo/directory.csv" --deploy "$work/deploy.ini" >/dev/null
"$bin/ordela-directory" --deploy "$work/deploy.ini" --quiet >"$work/directory.log" 2>&1 &
pids+=($!)
{ head -n1 "$root/demo/companies.csv"
  for _ in $(seq $((rows / 20 + 1))); do tail -n +2 "$root/demo/companies.csv"; done | head -n "$rows" || true; } >"$work/list.csv"
head -n $((one_rows + 1)) "$work/list.csv" >"$work/one.csv"
sleep 1

# N shards at once, or one: the seconds until the last has finished.
run_shards() {
  local count=$1 list=$2 start end
  start=$(date +%s.%N)
  local shard_pids=()
  for k in $(seq 0 $((count - 1))); do
    "$bin/ordela-batch" "$list" --company 1 --address 2 --key 0 --shard "$k/$count" \
      --output "$work/s$count-$k.csv" --force --deploy "$work/deploy.ini" --proxy-file "$work/proxies.txt" \
      --browser-profile "$work/profile-$count-$k" --give-up-after 60 2>"$work/s$count-$k.log" &
    shard_pids+=($!)
    pids+=($!)
  done
  for pid in "${shard_pids[@]}"; do wait "$pid" || echo "proxy_shards: a shard of $count failed (see $work)" >&2; done
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

one=$(run_shards 1 "$work/one.csv")
many=$(run_shards "$n" "$work/list.csv")
one_rate=$(echo "scale=1; $one_rows * 60 / $one" | bc)
many_rate=$(echo "scale=1; $rows * 60 / $many" | bc)
echo "1 shard:  $one_rows rows in $one s: $one_rate rows/min"
echo "$n shards: $rows rows in $many s: $many_rate rows/min ($(echo "scale=2; $many_rate / $one_rate" | bc) times one)"
for k in $(seq 0 $((n - 1))); do
  grep -q "GET $map/maps" "$work/proxy-$k.log" || echo "proxy_shards: proxy $k passed on no map request" >&2
done
start=$(date +%s.%N)
"$bin/ordela-batch" status "$work" >/dev/null
echo "status over $((n + 1)) runs' state files: $(echo "$(date +%s.%N) - $start" | bc) s"
