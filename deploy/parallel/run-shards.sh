#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a company list in N shards on several machines with GNU parallel over ssh, one shard per
# machine at a time; each shard file comes back into the current folder when its run has finished.
#
#   deploy/parallel/run-shards.sh [--proxy-file PROXIES] HOSTS N LIST.csv DEPLOY.ini ORDELA-BATCH-OPTIONS...
#   ordela-batch merge result.csv shard-*-of-N.csv
#
#   HOSTS    GNU parallel's --sshlogin list, e.g. "m1,m2,alice@m3" (":" is this machine)
#   PROXIES  one proxy URL a line: shard K goes out through line K (and K+N, K+2N, ... when the map
#            site blocks one), whichever machine runs it
#
# Run it in the folder that holds LIST.csv, DEPLOY.ini (and PROXIES), named without a folder: they are
# copied to ~/ordela-shards on every machine, which needs ordela-batch on its PATH. A shard whose machine or
# connection fails, or whose run ends with exit code 3 (the sites did not answer for
# --give-up-after), is started again, up to three times, with --resume: on the same machine it goes
# on where it stopped, on another it starts its share afresh.
set -eu

proxies=
if [ "${1:-}" = --proxy-file ]; then
    [ $# -ge 2 ] || { echo "$0: --proxy-file needs a file" >&2; exit 2; }
    proxies=$2
    shift 2
    case $proxies in */* | *[[:space:]]*) echo "$0: name PROXIES without a folder or spaces" >&2; exit 2 ;; esac
    [ -f "$proxies" ] || { echo "$0: the proxy file $proxies does not exist" >&2; exit 2; }
fi
[ $# -ge 4 ] || { echo "usage: $0 [--proxy-file PROXIES] HOSTS N LIST.csv DEPLOY.ini ORDELA-BATCH-OPTIONS..." >&2; exit 2; }
hosts=$1
n=$2
list=$3
deploy=$4
shift 4
case $n in '' | *[!0-9]* | 0*) echo "$0: N must be a number from 1" >&2; exit 2 ;; esac
case $list$deploy in */*) echo "$0: name LIST.csv and DEPLOY.ini without a folder" >&2; exit 2 ;; esac

# The proxy file travels like the list; its passwords stay in the file, out of every command line.
[ -z "$proxies" ] || set -- --proxy-file "$proxies" "$@"

# A shard that fails on every try makes parallel fail: its status is kept, and the report below still
# names every shard file that did not come back.
status=0
seq 0 $((n - 1)) | parallel --will-cite --jobs 1 --sshlogin "$hosts" --workdir ordela-shards \
    --transferfile "$list" --transferfile "$deploy" ${proxies:+--transferfile "$proxies"} \
    --return "shard-{}-of-$n.csv" --return "shard-{}-of-$n.csv.shard.json" \
    --retries 3 --tagstring "shard {}/$n" --line-buffer \
    ordela-batch "$list" --deploy "$deploy" --shard "{}/$n" --output "shard-{}-of-$n.csv" --resume "$@" \
    || status=$?

# GNU parallel counts a shard whose file could not be fetched back as done: say which ones are missing.
[ "$status" -eq 0 ] || echo "$0: parallel ended with status $status (the number of shards that failed)" >&2
missing=0
k=0
while [ "$k" -lt "$n" ]; do
    for file in "shard-$k-of-$n.csv" "shard-$k-of-$n.csv.shard.json"; do
        [ -f "$file" ] || { echo "$0: $file did not come back" >&2; missing=1; }
    done
    k=$((k + 1))
done
[ "$missing" -eq 0 ] && [ "$status" -eq 0 ] || exit 1
