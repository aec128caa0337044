#!/usr/bin/env bash
# Set-up of what the demo needs (the packages of the service and the tools,
# build/feeding-logger alone: the tests build with scripts/test.sh), then the
# service's main job on this machine: the PLC simulator and a local cloud stub
# on 127.0.0.1, the service between them in PLC mode, the simulator playing a
# feeding every few seconds ("run.sh test": test mode; "run.sh secure": the
# secure session). System paths are isolated (nothing is written to the real
# /etc, /var/lib or /var/log). Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
exec scripts/demo.sh "${1:-plc}"
