#!/bin/sh
# SPDX-License-Identifier: MIT
# The container's entry point for a list run in shards on a cluster, each shard in its own pod.
#
#   ordela-job.sh shard   runs share $JOB_COMPLETION_INDEX of $ORDELA_SHARDS (a Kubernetes Indexed Job
#                         sets JOB_COMPLETION_INDEX); a pod that is started again goes on with --resume
#   ordela-job.sh merge   waits until every shard has completed, then merges them into $ORDELA_RESULT
#
# Settings (environment):
#   ORDELA_SHARDS          N, the number of shares (the Job's completions)
#   ORDELA_LIST            the company list on the shared volume         (default /work/list.csv)
#   ORDELA_SHARD_DIR       where the shard files go                      (default /work/shards)
#   ORDELA_RESULT          the merged result file                        (default /work/result.csv)
#   ORDELA_DEPLOY          deploy.ini                                    (default /etc/ordela/deploy.ini)
#   ORDELA_BATCH_OPTIONS   the columns and options, e.g. "--company 1 --address 2 --key 0"
#   ORDELA_BATCH           the program                                   (default ordela-batch on PATH)
#   ORDELA_MERGE_POLL_SECONDS  how often the merge looks at the shards   (default 60)
set -eu

die() { echo "ordela-job: $*" >&2; exit 2; }

n=${ORDELA_SHARDS:-}
case $n in '' | *[!0-9]* | 0*) die "ORDELA_SHARDS must be a number from 1, not '$n'" ;; esac
list=${ORDELA_LIST:-/work/list.csv}
dir=${ORDELA_SHARD_DIR:-/work/shards}
result=${ORDELA_RESULT:-/work/result.csv}
deploy=${ORDELA_DEPLOY:-/etc/ordela/deploy.ini}
batch=${ORDELA_BATCH:-ordela-batch}
poll=${ORDELA_MERGE_POLL_SECONDS:-60}

shard_file() { echo "$dir/shard-$1-of-$n.csv"; }

case ${1:-} in
shard)
    k=${JOB_COMPLETION_INDEX:-}
    case $k in '' | *[!0-9]*) die "JOB_COMPLETION_INDEX must be a number, not '$k'" ;; esac
    [ "$k" -lt "$n" ] || die "JOB_COMPLETION_INDEX $k is not below ORDELA_SHARDS $n"
    mkdir -p "$dir"
    # --resume: a pod that was evicted, killed or crashed keeps the rows its shard file already has.
    # The options are split into words on purpose.
    # shellcheck disable=SC2086
    exec "$batch" "$list" $ORDELA_BATCH_OPTIONS --deploy "$deploy" --shard "$k/$n" \
        --output "$(shard_file "$k")" --resume
    ;;
merge)
    # A shard is complete once its identity file says so; ordela-batch writes that file atomically.
    while :; do
        waiting=0
        k=0
        while [ "$k" -lt "$n" ]; do
            grep -q '"complete": true' "$(shard_file "$k").shard.json" 2>/dev/null || waiting=$((waiting + 1))
            k=$((k + 1))
        done
        [ "$waiting" -gt 0 ] || break
        echo "ordela-job: waiting for $waiting of $n shards" >&2
        sleep "$poll"
    done
    set --
    k=0
    while [ "$k" -lt "$n" ]; do
        set -- "$@" "$(shard_file "$k")"
        k=$((k + 1))
    done
    # --force: a merge Job that runs again writes the same bytes again.
    exec "$batch" merge --force "$result" "$@"
    ;;
*)
    die "usage: ordela-job.sh shard|merge"
    ;;
esac
