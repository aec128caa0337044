#!/usr/bin/env bash
# The backlog of the running service against a cloud that misbehaves, in real
# time: how many requests it makes, how many points reach the cloud and how
# long the buffer takes to empty. No feeding triggers a send (the PLC is not
# there; the service waits for it and sends its buffer meanwhile). System paths
# are isolated with scripts/isolated.sh, so it needs root.
#
#   bench/delivery/backlog_faults.sh refusal  POINTS SECONDS [400|unsuccessful] [WINDOW]
#       the cloud refuses every upload for SECONDS (status 400, or 200 with
#       [{"success":false}]), then takes everything; watched for WINDOW s
#       (default 360) after the recovery
#   bench/delivery/backlog_faults.sh slowlink POINTS BYTES [WINDOW]
#       bodies over BYTES bytes are never answered; watched for WINDOW s
#       (default 480)
#   bench/delivery/backlog_faults.sh reset    POINTS
#       the second upload's connection is dropped once the request has been
#       read (a kept-alive connection the cloud closed); who sends it again?
#
# FL_BINARY names another feeding-logger binary (an older build, say); any
# other setting can be passed in the environment (BACKLOG_TIME_SCALE, ...).
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${FL_BINARY:-$PWD/build/feeding-logger}
scenario=${1:?scenario: refusal, slowlink or reset}
points=${2:?number of points}
source bench/delivery/processes.sh
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

node tools/cloud-stub/cloud-stub.js --port 0 >"$tmp/stub.out" 2>&1 &
pids+=($!)
wait_for "$tmp/stub.out" "listening on" 10
stub="http://127.0.0.1:$(sed -n 's/.*listening on \([0-9]*\).*/\1/p' "$tmp/stub.out")"
rule() { curl -s -X POST -d "$1" "$stub/_control/respond" >/dev/null; }
clear_rules() { curl -s -X DELETE "$stub/_control/respond" >/dev/null; }
requests() { curl -s "$stub/_control/requests" >"$tmp/requests.json"; }
uploads() { jq '[.[] | select(.method == "POST")] | length' "$tmp/requests.json"; }
# Distinct point values in the uploads from index $1 on whose body has at most
# $2 bytes.
values_in() {
  jq --argjson from "$1" --argjson max "$2" \
    '[.[$from:][] | select(.method == "POST" and (.body | utf8bytelength) <= $max)
      | .body | fromjson | .[].value] | unique | length' "$tmp/requests.json"
}

build/bench/delivery/delivery_backlog_rss fill "$tmp/buffer" "$points" >/dev/null
free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_service() {
  env TEST_MODE=0 OPCUA_IP_ADDRESS=127.0.0.1 OPCUA_PORT="$free_port" \
    TARVO_API_CONNECTION_STRING="$stub/v1" TARVO_CLIENT_ID=bench \
    TARVO_FEEDING_LOGGER_STORAGE_PATH="$tmp/buffer" \
    scripts/isolated.sh "$tmp/root" "$tmp/root/wd" -- "$binary" 2>"$tmp/service.err" &
  pids+=($!)
}
set_aside() { grep -c 'set aside' "$tmp/service.err" || true; }

case $scenario in
  refusal)
    seconds=${3:?seconds of refusal}
    kind=${4:-400}
    window=${5:-360}
    if [ "$kind" = unsuccessful ]; then
      rule '{"method":"POST","pathPrefix":"/v1/livedata","status":200,"body":[{"success":false}]}'
    else
      rule "{\"method\":\"POST\",\"pathPrefix\":\"/v1/livedata\",\"status\":$kind}"
    fi
    start_service
    began=$(now)
    sleep "$seconds"
    requests
    refused=$(uploads)
    clear_rules
    back=$(now)
    echo "refusal ($kind) of ${seconds} s, $points points: $refused requests, $(set_aside) set-aside lines"
    if wait_for "$tmp/service.err" "Point buffer empty again" "$window"; then
      echo "recovery -> buffer empty: $(since "$back") s"
    else
      echo "buffer not empty $window s after the recovery"
    fi
    requests
    echo "after the recovery: $(( $(uploads) - refused )) requests, $(values_in "$refused" 1e12) of $points points at the cloud, $(set_aside) set-aside lines in all"
    ;;
  slowlink)
    bytes=${3:?body bytes the link carries}
    window=${4:-480}
    rule "{\"method\":\"POST\",\"pathPrefix\":\"/v1/livedata\",\"bodyLongerThan\":$bytes,\"hang\":true}"
    start_service
    began=$(now)
    if wait_for "$tmp/service.err" "Point buffer empty again" "$window"; then
      echo "bodies over $bytes bytes unanswered, $points points: buffer empty after $(since "$began") s"
    else
      echo "bodies over $bytes bytes unanswered, $points points: buffer not empty after $window s"
    fi
    requests
    echo "$(uploads) requests; $(values_in 0 "$bytes") of $points points at the cloud"
    ;;
  reset)
    rule '{"method":"POST","pathPrefix":"/v1/livedata","reset":true,"after":1,"times":1}'
    start_service
    began=$(now)
    wait_for "$tmp/service.err" "Point buffer empty again" 600 || echo "buffer not empty after 600 s"
    requests
    echo "$points points, second upload's connection dropped after the request: buffer empty after $(since "$began") s"
    echo "uploads received: $(jq -c '[.[] | select(.method == "POST") | (.body | fromjson | length)]' "$tmp/requests.json")"
    echo "upload lines in the service's log: $(grep -c 'Sending buffered data to Tarvo-API' "$tmp/service.err")"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
