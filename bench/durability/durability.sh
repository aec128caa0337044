#!/usr/bin/env bash
# The durability run of tests/e2e/durability_run.js at length: hundreds of
# feedings while the cloud stub flaps, the link to the PLC is cut or the PLC's
# OPC UA server restarts, and the service is killed with SIGKILL and
# restarted. Needs root and build/feeding-logger. The last line is the JSON
# summary (answered 30 / 40, erased, left standing, kills, link faults, starts,
# points at the cloud, lost and doubled feedings; README.md); the exit status
# is non-zero on any loss.
#
#   bench/durability/durability.sh [FEEDINGS [SEED]]   (defaults: 300, random)
set -euo pipefail
cd "$(dirname "$0")/../.."
feedings=${1:-300}
args=(--feedings "$feedings" --max-seconds 7200 --hang-share 0.03)
[ -n "${2:-}" ] && args+=(--seed "$2")
exec node tests/e2e/durability_run.js "${args[@]}"
