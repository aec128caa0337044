#!/usr/bin/env bash
# Resident memory of the service in test mode, delivering a feeding every 5 s
# to the local cloud stub, after it has run for a while (default 60 s).
# System paths are isolated (scripts/isolated.sh, needs root); the point
# buffer lives in a temporary directory.
#
#   bench/delivery/idle_rss.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
tmp=$(mktemp -d)
stub=; service=
cleanup() {
  [ -n "$service" ] && kill -INT "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
  [ -n "$stub" ] && kill "$stub" 2>/dev/null && wait "$stub" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

node tools/cloud-stub/cloud-stub.js --port 0 >"$tmp/stub.out" &
stub=$!
for _ in $(seq 100); do grep -q 'listening on' "$tmp/stub.out" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on \([0-9]*\).*/\1/p' "$tmp/stub.out")

scripts/isolated.sh "$tmp/root" "$tmp/root/wd" -- env TEST_MODE=1 \
  TARVO_API_CONNECTION_STRING="http://127.0.0.1:$port/v1" TARVO_CLIENT_ID=bench \
  TARVO_FEEDING_LOGGER_STORAGE_PATH="$tmp/buffer" "$PWD/build/feeding-logger" 2>"$tmp/service.err" &
service=$!
sleep "$seconds"
echo "after ${seconds} s, $(grep -c '^livedata' "$tmp/stub.out") feedings delivered:"
grep -E '^(VmHWM|VmRSS|RssAnon|RssFile|Threads)' "/proc/$service/status"
grep -E '^(Pss|Private_Clean|Private_Dirty):' "/proc/$service/smaps_rollup"
if [ -n "${SMAPS:-}" ]; then  # resident kB per mapped file, largest first
  awk '/^[0-9a-f]+-[0-9a-f]+ /{f=$6} /^Rss:/{r[f]+=$2} END{for(k in r) if(r[k]>0) print r[k], k}' \
    "/proc/$service/smaps" | sort -rn | head -25
fi
