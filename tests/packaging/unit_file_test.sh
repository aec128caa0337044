#!/usr/bin/env bash
# The systemd unit: the settings the service's lifecycle relies on, and an
# exposure score of 2.0 or lower ("OK") from `systemd-analyze security`.
# (`systemd-analyze verify` needs the installed binary and man page: the
# package test runs it on the installed unit.)
#   unit_file_test.sh SOURCE_DIR
set -euo pipefail
unit="$1/packaging/tarvo-feeding-logger.service"
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Settings the binary's lifecycle depends on: readiness, watchdog and status
# over the notify socket, SIGINT as the graceful stop, restart after exit 0
# (settings changed) and 1 (PLC lost), files in the state directory, no core
# dumps (the process holds secrets).
for setting in Type=notify NotifyAccess=main Restart=always KillSignal=SIGINT \
  WorkingDirectory=/var/lib/tarvo-gateway/feeding-logger User=tarvo-feeding-logger \
  ConfigurationDirectory=tarvo-gateway "StateDirectory=tarvo-gateway tarvo-gateway/feeding-logger" \
  LogsDirectory=tarvo-feeding-logger After=network-online.target Wants=network-online.target \
  WatchdogSec= TimeoutStopSec= RestartSec= LimitCORE=0; do
  grep -qx "${setting}.*" "$unit" || fail "unit lacks $setting"
done

report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
score=$(sed -nE 's/.*Overall exposure level for [^:]+: ([0-9.]+) .*/\1/p' <<<"$report")
echo "exposure score: ${score:-none}"
if [ -z "$score" ]; then
  fail "no score in: $report"
elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  grep '✗' <<<"$report" || true
  fail "exposure $score is above 2.0"
fi
[ "$failed" -eq 0 ] && echo "PASS"
exit "$failed"
