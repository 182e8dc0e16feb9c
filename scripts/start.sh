#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts Ordela. While the program runs, the local directory service runs
# beside it unless something already answers on its address.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
bin="$root/build/bin"

listen=$(sed -n 's/^[[:space:]]*Listen[[:space:]]*=[[:space:]]*//p' "$bin/deploy.ini" | tr -d '\r' | tail -n1)
listen=${listen:-127.0.0.1:8931}
host=${listen%:*}; port=${listen##*:}
[ "$host" = "0.0.0.0" ] && host=127.0.0.1

service_pid=""
if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  "$bin/ordela-directory" --deploy "$bin/deploy.ini" >>"$bin/ordela-directory.log" 2>&1 &
  service_pid=$!
fi
stop_service() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_service EXIT

"$bin/ordela" "$@"
