#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts Ordela. While the program runs, the local directory service runs
# beside it unless something already answers on its address.
#   scripts/start.sh [LIST.csv]      the desktop program
#   scripts/start.sh --web [--demo]  the web front end on http://127.0.0.1:8443/ (loopback only); the
#                                    first start makes a user and prints its password once. --demo:
#                                    the jobs run against the demonstration's offline stand-ins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web=0
demo=0
args=()
for arg in "$@"; do
  case $arg in
    --web) web=1 ;;
    --demo) demo=1 ;;
    *) args+=("$arg") ;;
  esac
done
if [ "$demo" = 1 ] && [ "$web" = 0 ]; then
  echo "usage: scripts/start.sh [LIST.csv] | scripts/start.sh --web [--demo]  (for the desktop demonstration: scripts/demo.sh --gui)" >&2
  exit 2
fi
"$root/scripts/build.sh"
bin="$root/build/bin"

pids=()
stop_services() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_services EXIT

# The directory service of a deploy.ini, unless something answers on its address already.
start_directory() {
  local ini=$1 listen host port
  listen=$(sed -n 's/^[[:space:]]*Listen[[:space:]]*=[[:space:]]*//p' "$ini" | tr -d '\r' | tail -n1)
  listen=${listen:-127.0.0.1:8931}
  host=${listen%:*}; port=${listen##*:}
  [ "$host" = "0.0.0.0" ] && host=127.0.0.1
  if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    "$bin/ordela-directory" --deploy "$ini" >>"$(dirname "$ini")/ordela-directory.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break; sleep 0.1; done
  fi
}

if [ "$web" = 0 ]; then
  start_directory "$bin/deploy.ini"
  "$bin/ordela" "${args[@]}"
  exit
fi

# ----- The web front end ------------------------------------------------------------------------
state=${ORDELA_WEB_STATE:-$root/build/web}
listen=${ORDELA_WEB_LISTEN:-127.0.0.1:8443}
mkdir -p "$state"
chmod 700 "$state"
users="$state/web-users"
deploy="$bin/deploy.ini"

if [ "$demo" = 1 ]; then
  # The demonstration's stand-in map site and its directory entries, as scripts/demo.sh lays them out.
  work="$state/demo"
  mkdir -p "$work"
  "$bin/ordela-map-standin" >"$work/map.url" 2>"$work/map.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/map.url" ] && break; sleep 0.1; done
  map_url=$(head -n1 "$work/map.url")
  [ -n "$map_url" ] || { echo "start: the stand-in map site did not start" >&2; exit 1; }
  port=""
  for _ in $(seq 50); do
    candidate=$(( 20000 + RANDOM % 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
  done
  [ -n "$port" ] || { echo "start: no free port found" >&2; exit 1; }
  random_text() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$1" || true; }
  deploy="$work/deploy.ini"
  rm -f "$work/directory.sqlite"
  (umask 077; cat >"$deploy" <<INI
[Deploy]
MapBaseUrl=$map_url
ServiceBaseUrl=http://127.0.0.1:$port
ServiceUser=$(random_text 2)
ServicePassword=$(random_text 2)
ServiceSalt=$(random_text 6)
AccessCheckUrl=$map_url/maps
SettleMs=500
PauseMs=300
SkipPauseMs=100
[Directory]
Listen=127.0.0.1:$port
Database=directory.sqlite
INI
  )
  "$bin/ordela-directory" import "$root/demo/directory.csv" --deploy "$deploy" >"$work/import.log"
  # The demonstration's list, to load in the browser.
  cp "$root/demo/companies.csv" "$work/companies.csv"
  echo "start: the demonstration's stand-ins serve the jobs; load $work/companies.csv in the browser"
fi
start_directory "$deploy"
mkdir -p "$state/jobs"; chmod 700 "$state/jobs"

if [ ! -s "$users" ]; then
  # The first user, with a password made here and shown this once: the file keeps only its hash.
  name=${ORDELA_WEB_USER:-ordela}
  password=$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
  printf '%s\n' "$password" | "$bin/ordela-web" user add "$name" --users "$users" >/dev/null
  echo "start: the first user of the web front end (the password is shown only this once):"
  echo "  ユーザー名 / user:      $name"
  echo "  パスワード / password:  $password"
  echo "  more users: $bin/ordela-web user add NAME --users $users"
fi
echo "start: open http://$listen/ in a browser (this machine only; Ctrl+C stops the server)"
"$bin/ordela-web" --listen "$listen" --state "$state/jobs" --deploy "$deploy" --users "$users"
