#!/bin/sh
# SPDX-License-Identifier: MIT
# Load test of ordela-directory: a directory of N entries (default one million), wrk on loopback,
# RSS sampled during the run.
#
#   bench/directory_load.sh BUILD_DIR [sqlite|postgres] [ENTRIES] [SECONDS]
#
# wrk runs one thread with ORDELA_BENCH_CONNECTIONS (default 8) kept-alive connections, each sending
# its next request as soon as the answer is in (closed loop). ORDELA_BENCH_DELAY_MS=N makes every
# connection wait N ms between requests instead (an offered load below saturation).
# ORDELA_BENCH_WORKERS sets the serving threads (default: the service's own, one per core).
#
# The service runs in its own session (setsid), as a daemon would, so the scheduler weighs it apart
# from wrk and from whatever else this shell runs. Printed at the end: requests/s, p50/p90/p99, the
# server's CPU time per request, RSS at start and end, and the load average before the run (the
# machine may be shared; its other work shows in the tail).
#
# Work files go to ${ORDELA_BENCH_DIR:-/tmp/ordela-directory-bench}; a directory already imported
# there is reused. "postgres" starts a private cluster with scripts/pg-test-server.sh and stops it at the end,
# keeping its data (or uses ORDELA_BENCH_PG_URI when set).
#
# It fails when wrk got no answers, or answers other than 200, or socket errors. With
# ORDELA_BENCH_SMOKE=1 (CTest, label "bench") it runs 200 entries for 1 s in a folder of its own on a
# free port, and removes the folder: it runs to its end and its checks hold, nothing is measured.
set -eu

build=${1:?usage: $0 BUILD_DIR [sqlite|postgres] [ENTRIES] [SECONDS]}
store=${2:-sqlite}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
binary=$(cd "$build" && pwd)/bin/ordela-directory
smoke=${ORDELA_BENCH_SMOKE:-0}
smoke_work=""
server=""
sampler=""
cluster="" # the private PostgreSQL cluster this run started; its data stays for the next run
# Whatever this script started ends with it, also when it fails half-way.
stop_all() {
    [ -z "$sampler" ] || kill "$sampler" 2>/dev/null || true
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    [ -z "$cluster" ] || "$root/scripts/pg-test-server.sh" stop "$cluster" >/dev/null 2>&1 || true
    [ -z "$smoke_work" ] || rm -rf "$smoke_work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
if [ "$smoke" != 0 ] && [ -n "$smoke" ]; then
    entries=${3:-200}
    seconds=${4:-1}
    warmup=1
    smoke_work=$(mktemp -d /tmp/ordela-directory-bench-smoke.XXXXXX)
    work=$smoke_work
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
else
    entries=${3:-1000000}
    seconds=${4:-60}
    warmup=5
    work=${ORDELA_BENCH_DIR:-/tmp/ordela-directory-bench}
    port=${ORDELA_BENCH_PORT:-18940}
fi
workers=${ORDELA_BENCH_WORKERS:-}
connections=${ORDELA_BENCH_CONNECTIONS:-8}
mkdir -p "$work"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

csv=$work/entries-$entries.csv
queries=$work/queries-$entries.txt
if [ ! -f "$csv" ]; then
    echo "generating $entries entries"
    python3 "$here/directory_entries.py" "$entries" "$csv" "$queries"
fi

user=bu
password=bp
salt=bsalt1
case $store in
sqlite)
    database=directory-$entries.sqlite
    ;;
postgres)
    if [ -n "${ORDELA_BENCH_PG_URI:-}" ]; then
        database=$ORDELA_BENCH_PG_URI
    else
        cluster=$work/pg
        database=$("$root/scripts/pg-test-server.sh" start "$cluster" | sed -n 's/^ORDELA_TEST_PG_URI=//p')
    fi
    ;;
*)
    echo "unknown store $store" >&2; exit 2
    ;;
esac

deploy=$work/deploy-$store.ini
cat > "$deploy" <<INI
[Deploy]
ServiceUser=$user
ServicePassword=$password
ServiceSalt=$salt
[Directory]
Listen=127.0.0.1:$port
Database=$database
INI

marker=$work/imported-$store-$entries
# The test suite shares a PostgreSQL test cluster and empties the table: trust the marker only
# when the table still holds the entries.
if [ "$store" = postgres ] && [ -f "$marker" ] && command -v psql >/dev/null; then
    rows=$(psql "$database" -Atc "select count(*) from directory_entry" 2>/dev/null || echo 0)
    [ "${rows:-0}" -ge "$entries" ] || rm -f "$marker"
fi
if [ ! -f "$marker" ]; then
    echo "importing into $store"
    start=$(date +%s)
    "$binary" import "$csv" --deploy "$deploy"
    echo "import took $(( $(date +%s) - start )) s"
    touch "$marker"
fi

# wrk's connections all come from one address: let them all in.
per_address=$(( connections > 32 ? connections : 32 ))
setsid "$binary" --deploy "$deploy" ${workers:+--workers "$workers"} --connections-per-address "$per_address" \
    > "$work/serve-$store.log" 2>&1 &
server=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.2
done

rss() { ps -o rss= -p "$server" | tr -d ' '; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
export ORDELA_BENCH_AUTH=$(printf '%s:%s' "$user" "$password" | base64)
export ORDELA_BENCH_CODE=$(printf '%s%s' "$salt" "$(date +%Y%m%d)" | md5sum | cut -c1-32)
export ORDELA_BENCH_QUERIES=$queries

# A short warm-up fills the page cache and the prepared statements.
wrk -t1 -c"$connections" -d"${warmup}s" -s "$here/directory_load.lua" "http://127.0.0.1:$port" > /dev/null
load=$(cut -d' ' -f1-3 /proc/loadavg)
rss_start=$(rss)
cpu_start=$(cpu_ticks)
samples=$work/rss-$store.txt
: > "$samples"
( while kill -0 "$server" 2>/dev/null; do rss >> "$samples"; sleep 5; done ) &
sampler=$!
wrk -t1 -c"$connections" -d"${seconds}s" --latency -s "$here/directory_load.lua" "http://127.0.0.1:$port" \
    | tee "$work/wrk-$store.txt"
rss_end=$(rss)
cpu_end=$(cpu_ticks)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""
rss_max=$(sort -n "$samples" | tail -1)
requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk-$store.txt")
hz=$(getconf CLK_TCK)
echo "store: $store  entries: $entries  workers: ${workers:-default}  wrk: -t1 -c$connections -d${seconds}s  delay: ${ORDELA_BENCH_DELAY_MS:-0} ms"
echo "load average before the run: $load"
echo "server CPU per request: $(( (cpu_end - cpu_start) * 1000000 / hz / (requests > 0 ? requests : 1) )) us"
echo "RSS: start ${rss_start} KiB  end ${rss_end} KiB  max ${rss_max} KiB  (samples every 5 s: $(tr '\n' ' ' < "$samples"))"
status=0
[ "${requests:-0}" -gt 0 ] || { echo "directory_load: wrk got no answers" >&2; status=1; }
if grep -q "Non-2xx or 3xx responses" "$work/wrk-$store.txt"; then echo "directory_load: answers other than 200" >&2; status=1; fi
if grep -q "Socket errors" "$work/wrk-$store.txt"; then echo "directory_load: socket errors" >&2; status=1; fi
exit $status
