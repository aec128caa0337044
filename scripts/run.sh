#!/usr/bin/env bash
# Set-up, then the service's main job on this machine: a local cloud stub on
# 127.0.0.1 and the service in test mode posting a feeding every 5 s to it.
# System paths are isolated (nothing is written to the real /etc, /var/lib or
# /var/log). Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
exec scripts/demo.sh "${1:-test}"
