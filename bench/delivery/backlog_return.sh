#!/usr/bin/env bash
# How soon the backlog reaches the cloud when the cloud comes back and no
# feeding follows. The service runs in PLC mode (system paths isolated with
# scripts/isolated.sh, so it needs root) against the PLC simulator and the
# cloud stub, with POINTS points in its buffer (default 5). The stub answers
# 503 until the service's start-up send has failed and it has said when it
# tries next; then the cloud is back (the stub's rules are cleared) and the
# script times the service until "Point buffer empty again".
#
#   bench/delivery/backlog_return.sh [POINTS]
set -euo pipefail
cd "$(dirname "$0")/../.."
points=${1:-5}
source bench/delivery/processes.sh
# expect FILE PATTERN SECONDS: wait_for, or say what did not come and fail.
expect() {
  wait_for "$@" && return 0
  echo "backlog_return: no '$2' in $1 within $3 s" >&2; tail -20 "$1" >&2; return 1
}

node tools/cloud-stub/cloud-stub.js --port 0 >"$tmp/stub.out" 2>&1 &
pids+=($!)
expect "$tmp/stub.out" "listening on" 10
stub_port=$(sed -n 's/.*listening on \([0-9]*\).*/\1/p' "$tmp/stub.out")
node tools/plc-sim/plc-sim.js --port 0 --control-port 0 >"$tmp/sim.out" 2>&1 &
pids+=($!)
expect "$tmp/sim.out" "plc-sim ready" 60
read -r _ _ sim_port _ < <(grep -m1 "plc-sim ready" "$tmp/sim.out")

build/bench/delivery/delivery_backlog_rss fill "$tmp/buffer" "$points" >/dev/null
curl -s -X POST -d '{"method":"POST","pathPrefix":"/v1/livedata","status":503}' \
  "http://127.0.0.1:$stub_port/_control/respond" >/dev/null

env TEST_MODE=0 OPCUA_IP_ADDRESS=127.0.0.1 OPCUA_PORT="$sim_port" \
  TARVO_API_CONNECTION_STRING="http://127.0.0.1:$stub_port/v1" TARVO_CLIENT_ID=bench \
  TARVO_FEEDING_LOGGER_STORAGE_PATH="$tmp/buffer" \
  scripts/isolated.sh "$tmp/root" "$tmp/root/wd" -- "$PWD/build/feeding-logger" 2>"$tmp/service.err" &
pids+=($!)
expect "$tmp/service.err" "Next try of the" 60
grep -m1 "Next try of the" "$tmp/service.err" | sed 's/.*msg="\([^"]*\)".*/service: \1/'
curl -s -X DELETE "http://127.0.0.1:$stub_port/_control/respond" >/dev/null
back=$(date +%s.%N)
expect "$tmp/service.err" "Point buffer empty again" 600
done_at=$(date +%s.%N)
grep -m1 "Point buffer empty again" "$tmp/service.err" | sed 's/.*msg="\([^"]*\)".*/service: \1/'
awk -v a="$back" -v b="$done_at" -v n="$points" 'BEGIN { printf "cloud back -> buffer empty: %.1f s for %d points\n", b - a, n }'
