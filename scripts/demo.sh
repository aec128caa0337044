#!/usr/bin/env bash
# The service's main job on one machine: a cloud stub and (in PLC mode) the PLC
# simulator on 127.0.0.1, and the service between them, with its system paths
# isolated under $FL_DEMO_DIR (default /tmp/feeding-logger-demo).
#
#   scripts/demo.sh          PLC mode: the simulator plays a feeding every 8 s
#   scripts/demo.sh test     test mode: a random feeding every 5 s, no PLC
#   scripts/demo.sh secure   PLC mode over the secure session (Basic256Sha256,
#                            SignAndEncrypt, user name "demo")
#
# One Ctrl-C stops everything: the service gets SIGINT and prints its shutdown
# line, the tools get SIGTERM (background jobs of a script ignore SIGINT), and
# the log follower ends by itself once this script has ended.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plc}
demo=${FL_DEMO_DIR:-/tmp/feeding-logger-demo}
mkdir -p "$demo"
tools=()
service=
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$service" ]; then kill -INT "$service" 2>/dev/null || true; fi
  for pid in "${tools[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Only these: the log follower waits for this script to end.
  for pid in $service "${tools[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup INT TERM EXIT

# Starts a tool in the background and waits for its ready line, which it
# leaves in $ready_line. Runs in this shell (not in a command substitution) so
# that the tool's pid reaches $tools.
ready_line=
start_tool() {  # name, ready-pattern, command...
  local name=$1 pattern=$2; shift 2
  local out="$demo/$name.out"
  : >"$out"
  "$@" >"$out" 2>&1 &
  tools+=($!)
  for _ in $(seq 1 300); do
    if grep -q "$pattern" "$out"; then ready_line=$(grep -m1 "$pattern" "$out"); return 0; fi
    sleep 0.1
  done
  echo "demo: $name did not start:" >&2; cat "$out" >&2; return 1
}

start_tool cloud-stub "cloud-stub listening on" node tools/cloud-stub/cloud-stub.js --port 0
stub_port=${ready_line##* }
echo "demo: cloud stub on http://127.0.0.1:$stub_port/v1 (received points: $demo/cloud-stub.out)"
tail --pid=$$ -n +1 -f "$demo/cloud-stub.out" | sed -u 's/^/[cloud] /' &

env_vars=(TARVO_API_CONNECTION_STRING="http://127.0.0.1:$stub_port/v1" TARVO_CLIENT_ID=demo-gateway
  TARVO_API_TOKEN=demo-token)
if [ "$mode" = test ]; then
  env_vars+=(TEST_MODE=1)
else
  sim_args=(--port 0 --control-port 0 --auto-play 8)
  [ "$mode" = secure ] && sim_args+=(--user demo --password demo-password)
  start_tool plc-sim "plc-sim ready" node tools/plc-sim/plc-sim.js "${sim_args[@]}"
  read -r _ _ sim_port control_port <<<"$ready_line"
  echo "demo: PLC simulator on opc.tcp://127.0.0.1:$sim_port (control http://127.0.0.1:$control_port)"
  env_vars+=(TEST_MODE=0 OPCUA_IP_ADDRESS=127.0.0.1 OPCUA_PORT="$sim_port" DEBUG_MODE=1)
  [ "$mode" = secure ] && env_vars+=(OPCUA_TLS_ENABLED=1 OPCUA_USERNAME=demo OPCUA_PASSWORD=demo-password)
fi

echo "demo: starting feeding-logger in $mode mode (Ctrl-C stops everything)"
env "${env_vars[@]}" scripts/isolated.sh "$demo/root" "$demo/wd" -- "$PWD/build/feeding-logger" &
service=$!
wait "$service" || true
