#!/bin/sh
# SPDX-License-Identifier: MIT
# The container's entry point for a list run in shards on a cluster, each shard in its own pod.
#
#   ordela-job.sh shard   runs share $JOB_COMPLETION_INDEX of $ORDELA_SHARDS (a Kubernetes Indexed Job
#                         sets JOB_COMPLETION_INDEX); a pod that is started again goes on with --resume
#   ordela-job.sh merge   waits until every shard of $ORDELA_LIST has completed, then merges them into
#                         $ORDELA_RESULT; gives up when the shards cannot complete any more
#   ordela-job.sh ordela-web
#                         the web front end instead (deploy/ordela-web.sh says how it is set up)
#   ordela-job.sh status [--json | --prometheus]
#                         one line per shard and the whole list, from the shards' state files; it only
#                         reads (kubectl exec job/ordela-merge -- ordela-job.sh status)
#
# Settings (environment):
#   ORDELA_SHARDS          N, the number of shares (the Job's completions)
#   ORDELA_LIST            the company list on the shared volume         (default /work/list.csv)
#   ORDELA_SHARD_DIR       where the shard files go                      (default /work/shards)
#   ORDELA_RESULT          the merged result file                        (default /work/result.csv)
#   ORDELA_DEPLOY          deploy.ini                                    (default /etc/ordela/deploy.ini)
#   ORDELA_BATCH_OPTIONS   the columns and options, e.g. "--company 1 --address 2 --key 0"
#   ORDELA_BATCH           the program                                   (default ordela-batch on PATH)
#   ORDELA_PROXY_FILE      one proxy URL a line; shard K uses line K (and K+N, K+2N, ... when the map
#                          site blocks one)        (default /etc/ordela-proxies/proxies.txt when there)
#   ORDELA_MERGE_POLL_SECONDS  how often the merge looks at the shards   (default 60)
#   ORDELA_SHARD_RETRIES   the shards Job's backoffLimit: after this many failed shard runs the
#                          Job has failed and the merge gives up         (default 24)
#
# Each failed shard run leaves a line in shard-K-of-N.csv.failed beside the shard file: the exit code
# and the time. Exit code 2 is a refusal, which every retry meets again; the merge gives up at once.
set -eu

die() { echo "ordela-job: $*" >&2; exit 2; }

# The image's other use: serving the web front end. None of the shards' settings apply.
if [ "${1:-}" = ordela-web ]; then
    shift
    exec "$(dirname "$0")/ordela-web.sh" "$@"
fi

n=${ORDELA_SHARDS:-}
case $n in '' | *[!0-9]* | 0*) die "ORDELA_SHARDS must be a number from 1, not '$n'" ;; esac
list=${ORDELA_LIST:-/work/list.csv}
dir=${ORDELA_SHARD_DIR:-/work/shards}
result=${ORDELA_RESULT:-/work/result.csv}
deploy=${ORDELA_DEPLOY:-/etc/ordela/deploy.ini}
batch=${ORDELA_BATCH:-ordela-batch}
poll=${ORDELA_MERGE_POLL_SECONDS:-60}
retries=${ORDELA_SHARD_RETRIES:-24}
case $retries in '' | *[!0-9]*) die "ORDELA_SHARD_RETRIES must be a number, not '$retries'" ;; esac

shard_file() { echo "$dir/shard-$1-of-$n.csv"; }

case ${1:-} in
shard)
    k=${JOB_COMPLETION_INDEX:-}
    case $k in '' | *[!0-9]*) die "JOB_COMPLETION_INDEX must be a number, not '$k'" ;; esac
    [ "$k" -lt "$n" ] || die "JOB_COMPLETION_INDEX $k is not below ORDELA_SHARDS $n"
    options=${ORDELA_BATCH_OPTIONS:-}
    [ -n "$options" ] || die "ORDELA_BATCH_OPTIONS must name the list's columns, e.g. \"--company 1 --address 2 --key 0\""
    mkdir -p "$dir"
    proxy_file=${ORDELA_PROXY_FILE:-/etc/ordela-proxies/proxies.txt}
    if [ -f "$proxy_file" ]; then
        set -- --proxy-file "$proxy_file"
    elif [ -n "${ORDELA_PROXY_FILE:-}" ]; then
        die "the proxy file $proxy_file does not exist"
    else
        set --
    fi
    # --resume: a pod that was evicted, killed or crashed keeps the rows its shard file already has.
    # The options are split into words on purpose. The program runs as a child so that its failure
    # can be recorded; a stop signal is passed on to it.
    # shellcheck disable=SC2086
    "$batch" "$list" $options --deploy "$deploy" --shard "$k/$n" --output "$(shard_file "$k")" --resume "$@" &
    child=$!
    trap 'kill -TERM "$child" 2>/dev/null || :' TERM INT
    status=0
    wait "$child" || status=$?
    if kill -0 "$child" 2>/dev/null; then
        status=0
        wait "$child" || status=$?
    fi
    trap - TERM INT
    case $status in
    # done, held past --give-up-after (the pod is started again without counting), or stopped on
    # purpose: the pod's restart goes on
    0 | 3 | 130 | 143) ;;
    *) echo "$status $(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$(shard_file "$k").failed" ;;
    esac
    exit "$status"
    ;;
merge)
    command -v jq >/dev/null || die "jq is needed to read the shards' identity files"
    [ -f "$list" ] || die "the list $list does not exist"
    list_sha=$(sha256sum <"$list" | cut -d' ' -f1)
    # A shard counts once its identity file says it is complete and belongs to this list (ordela-batch
    # writes that file atomically). Shards of another list are left over from an earlier run.
    while :; do
        waiting=0
        failures=0
        k=0
        while [ "$k" -lt "$n" ]; do
            file=$(shard_file "$k")
            if [ -f "$file.failed" ]; then
                failures=$((failures + $(wc -l <"$file.failed")))
                if grep -q '^2 ' "$file.failed"; then
                    echo "ordela-job: shard $k/$n was refused (exit code 2; see its pod's log): the shards Job cannot complete, the merge gives up" >&2
                    exit 1
                fi
            fi
            if [ -f "$file.shard.json" ]; then
                sha=$(jq -r '.list.sha256 // empty' "$file.shard.json" 2>/dev/null) || sha=
                if [ "$sha" != "$list_sha" ]; then
                    die "$file.shard.json: a shard of another list than $list (its SHA-256 differs); remove the old shard files from $dir"
                fi
            fi
            jq -e '.complete == true' "$file.shard.json" >/dev/null 2>&1 || waiting=$((waiting + 1))
            k=$((k + 1))
        done
        [ "$waiting" -gt 0 ] || break
        if [ "$failures" -gt "$retries" ]; then
            echo "ordela-job: the shard runs failed $failures times, more than the shards Job's $retries retries: it has failed, the merge gives up ($waiting of $n shards incomplete)" >&2
            exit 1
        fi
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
status)
    shift
    exec "$batch" status "$@" "$dir"
    ;;
*)
    die "usage: ordela-job.sh shard|merge|status"
    ;;
esac
