#!/bin/sh
# SPDX-License-Identifier: MIT
# A private PostgreSQL cluster for tests, on 127.0.0.1 only.
#
#   scripts/pg-test-server.sh start DIR [PORT]   prints ORDELA_TEST_PG_URI=postgresql://...
#   scripts/pg-test-server.sh stop DIR
#   scripts/pg-test-server.sh uri DIR
#
# DIR holds the cluster (DIR/data), its socket, its log and a password generated at the first
# start. Starting a running cluster or stopping a stopped one does nothing. As root the cluster
# runs as the "postgres" system user, since PostgreSQL refuses to run as root.
#
#   eval "$(scripts/pg-test-server.sh start /tmp/ordela-pg)"; export ORDELA_TEST_PG_URI
set -eu

usage() { echo "usage: $0 start|stop|uri DIR [PORT]" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2
port=${3:-}

bindir=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$candidate/pg_ctl" ]; then bindir=$candidate; break; fi
done
[ -n "$bindir" ] || { echo "$0: no PostgreSQL server found (apt-get install postgresql)" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data=$dir/data

uri() {
    printf 'postgresql://ordela:%s@127.0.0.1:%s/ordela\n' "$(cat "$dir/password")" "$(cat "$dir/port")"
}

running() {
    [ -f "$data/PG_VERSION" ] && as_owner "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1
}

case $command in
start)
    if [ ! -f "$data/PG_VERSION" ]; then
        [ -n "$port" ] || port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 20000 ))
        echo "$port" > "$dir/port"
        # The password is of this cluster only; letters and digits keep it URI-safe.
        tr -dc 'A-Za-z0-9' < /dev/urandom | head -c 24 > "$dir/password"
        chmod 600 "$dir/password"
        if [ "$(id -u)" -eq 0 ]; then
            chown postgres "$dir"
            chown postgres "$dir/password"
        fi
        as_owner "$bindir/initdb" -D "$data" -U ordela --pwfile="$dir/password" -E UTF8 --locale=C.UTF-8 \
            --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
            || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    [ -z "$port" ] || [ "$port" = "$(cat "$dir/port")" ] || echo "$port" > "$dir/port"
    port=$(cat "$dir/port")
    if ! running; then
        as_owner "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=200 -c fsync=off" start >/dev/null \
            || { tail -20 "$dir/server.log" >&2; exit 1; }
        if ! as_owner "$bindir/psql" -h "$dir" -p "$port" -U ordela -d postgres -Atc \
                "SELECT 1 FROM pg_database WHERE datname = 'ordela'" | grep -q 1; then
            as_owner "$bindir/createdb" -h "$dir" -p "$port" -U ordela ordela
        fi
    fi
    echo "ORDELA_TEST_PG_URI=$(uri)"
    ;;
stop)
    if running; then
        as_owner "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null
    fi
    ;;
uri)
    [ -f "$dir/port" ] || { echo "$0: no cluster in $dir" >&2; exit 1; }
    uri
    ;;
*)
    usage
    ;;
esac
