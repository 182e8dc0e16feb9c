#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The offline demonstration: a whole run of demo/companies.csv (20 companies) against a local
# stand-in of the map site and the real directory service, no internet needed.
#   scripts/demo.sh          set up, build, run the list with ordela-batch and show the result
#   scripts/demo.sh --gui    the same stand-ins serve the desktop program; run the list in its window
#   --no-build               use what build/ holds (ORDELA_BIN names another folder of binaries, such
#                            as /usr/bin of the installed package; ORDELA_MAP_STANDIN the stand-in)
# The package installs a copy of this script beside the list, /usr/share/ordela/demo/demo.sh, with the
# two paths below filled in: that copy runs the installed programs and builds nothing.
set -euo pipefail
installed_bin="@ORDELA_DEMO_BIN@"
installed_standin="@ORDELA_DEMO_STANDIN@"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
data=$root/demo
gui=0
build=1
case $installed_bin in
  @*) installed_bin=""; installed_standin="" ;;
  *) build=0; data=$here ;;
esac
for arg in "$@"; do
  case $arg in
    --gui) gui=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: scripts/demo.sh [--gui] [--no-build]" >&2; exit 2 ;;
  esac
done
[ "$build" = 1 ] && "$root/scripts/build.sh"
bin=${ORDELA_BIN:-${installed_bin:-$root/build/bin}}
standin=${ORDELA_MAP_STANDIN:-${installed_standin:-$bin/ordela-map-standin}}

work=$(mktemp -d /tmp/ordela-demo.XXXXXX)
pids=()
# The folder stays for the user to look at the result file in; a test sets ORDELA_DEMO_CLEAN=1.
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${ORDELA_DEMO_CLEAN:-0}" != 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# The stand-in map site prints its address once it listens.
"$standin" >"$work/map.url" 2>"$work/map.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/map.url" ] && break; sleep 0.1; done
map_url=$(head -n1 "$work/map.url")
[ -n "$map_url" ] || { echo "demo: the stand-in map site did not start" >&2; exit 1; }

# A free port for the directory service.
port=""
for _ in $(seq 50); do
  candidate=$(( 20000 + RANDOM % 20000 ))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "demo: no free port found" >&2; exit 1; }

random_text() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$1" || true; }
# The waits are shortened: the stand-ins do not mind. Against the real map site keep deploy.ini's.
settle=${ORDELA_DEMO_SETTLE_MS:-500}
pause=${ORDELA_DEMO_PAUSE_MS:-300}
umask 077
cat >"$work/deploy.ini" <<INI
[Deploy]
MapBaseUrl=$map_url
ServiceBaseUrl=http://127.0.0.1:$port
ServiceUser=$(random_text 2)
ServicePassword=$(random_text 2)
ServiceSalt=$(random_text 6)
AccessCheckUrl=$map_url/maps
SettleMs=$settle
PauseMs=$pause
SkipPauseMs=100
[Directory]
Listen=127.0.0.1:$port
Database=directory.sqlite
INI

"$bin/ordela-directory" import "$data/directory.csv" --deploy "$work/deploy.ini" >"$work/import.log"
"$bin/ordela-directory" --deploy "$work/deploy.ini" --quiet >"$work/directory.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

cp "$data/companies.csv" "$work/companies.csv"
# A browser profile and, for installed programs, settings of the demonstration's own: nothing of
# them stays in the user's.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
echo "demo: map site stand-in $map_url, directory service http://127.0.0.1:$port, files in $work"

if [ "$gui" = 1 ]; then
  # The window reads deploy.ini beside its executable: a copy of the program in the demo folder.
  mkdir -p "$work/app"
  cp "$bin/ordela" "$work/app/"
  cp "$work/deploy.ini" "$work/app/deploy.ini"
  echo "demo: load $work/companies.csv, bind 会社名 and 住所 (and キーNo.), press 取得開始"
  "$work/app/ordela"
  exit 0
fi

status=0
"$bin/ordela-batch" "$work/companies.csv" --key 0 --company 1 --address 2 \
  --output "$work/result.csv" --deploy "$work/deploy.ini" || status=$?
echo
echo "demo: result file $work/result.csv (code page 932); its first lines:"
iconv -f CP932 -t UTF-8 "$work/result.csv" | head -n 8
exit "$status"
