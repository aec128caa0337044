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
# Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plc}
demo=${FL_DEMO_DIR:-/tmp/feeding-logger-demo}
mkdir -p "$demo"
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

# Starts a tool in the background and waits for its ready line; prints the line.
start_tool() {  # name, ready-pattern, command...
  local name=$1 pattern=$2; shift 2
  local out="$demo/$name.out"
  : >"$out"
  "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    if grep -q "$pattern" "$out"; then grep -m1 "$pattern" "$out"; return 0; fi
    sleep 0.1
  done
  echo "demo: $name did not start:" >&2; cat "$out" >&2; return 1
}

stub_line=$(start_tool cloud-stub "cloud-stub listening on" node tools/cloud-stub/cloud-stub.js --port 0)
stub_port=${stub_line##* }
echo "demo: cloud stub on http://127.0.0.1:$stub_port/v1 (received points: $demo/cloud-stub.out)"
tail --pid=$$ -n +1 -f "$demo/cloud-stub.out" | sed -u 's/^/[cloud] /' &
pids+=($!)

env_vars=(TARVO_API_CONNECTION_STRING="http://127.0.0.1:$stub_port/v1" TARVO_CLIENT_ID=demo-gateway
  TARVO_API_TOKEN=demo-token)
if [ "$mode" = test ]; then
  env_vars+=(TEST_MODE=1)
else
  sim_args=(--port 0 --control-port 0 --auto-play 8)
  [ "$mode" = secure ] && sim_args+=(--user demo --password demo-password)
  sim_line=$(start_tool plc-sim "plc-sim ready" node tools/plc-sim/plc-sim.js "${sim_args[@]}")
  read -r _ _ sim_port control_port <<<"$sim_line"
  echo "demo: PLC simulator on opc.tcp://127.0.0.1:$sim_port (control http://127.0.0.1:$control_port)"
  env_vars+=(TEST_MODE=0 OPCUA_IP_ADDRESS=127.0.0.1 OPCUA_PORT="$sim_port" DEBUG_MODE=1)
  [ "$mode" = secure ] && env_vars+=(OPCUA_TLS_ENABLED=1 OPCUA_USERNAME=demo OPCUA_PASSWORD=demo-password)
fi

echo "demo: starting feeding-logger in $mode mode (Ctrl-C stops everything)"
env "${env_vars[@]}" scripts/isolated.sh "$demo/root" "$demo/wd" -- "$PWD/build/feeding-logger" &
pids+=($!)
wait "${pids[-1]}" || true
