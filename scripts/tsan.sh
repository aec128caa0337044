#!/usr/bin/env bash
# Runs the OPC UA client's test suites (every test target under tests/opcua,
# with the drivers its e2e suites start) under ThreadSanitizer: configures
# build-tsan (the CMake preset tsan: Debug, -fsanitize=thread, no
# benchmarks), builds only the targets of tests/opcua, runs their CTest cases
# with halt_on_error=0 so that one report does not hide the next, and prints
# a summary: the failed cases, the number of ThreadSanitizer reports (of the
# suites and of the drivers they start) and each report's summary line. Exits non-zero when a test fails or a
# report appears.
#
#   FL_BUILD_LOCK  lock file held around configure and build (default
#                  /tmp/fl-build.lock); empty to build without it
set -uo pipefail
cd "$(dirname "$0")/.."

lock=${FL_BUILD_LOCK-/tmp/fl-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }
build=build-tsan

locked cmake --preset tsan >/dev/null ||
  { echo "tsan: configure failed"; exit 1; }
# The tests/opcua targets, as CMake lists them in that folder of the build tree.
targets=$(find "$build/tests/opcua" -name Makefile -printf '%h\n' |
  while read -r dir; do make -s -C "$dir" help; done |
  sed -n 's/^\.\.\. \([a-z0-9_]*\)$/\1/p' |
  grep -Ev '^(all|clean|depend|edit_cache|rebuild_cache|test|install|list_install_components|package|package_source)$' |
  sort -u)
[ -n "$targets" ] || { echo "tsan: no targets found under $build/tests/opcua"; exit 1; }
echo "== building: $(echo $targets)"
# shellcheck disable=SC2086
locked cmake --build "$build" -j2 --target $targets || { echo "tsan: build failed"; exit 1; }

log=$build/tsan-ctest.log
# Every process (the suites and the drivers their e2e cases start, whose own
# output goes to temporary files) writes its reports under $reports.
reports=$PWD/$build/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
# The suites of those targets are the CTest cases registered in that folder.
echo "== running the tests/opcua suites under ThreadSanitizer"
start=$SECONDS
(cd "$build/tests/opcua" &&
  TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --output-on-failure --timeout 600 -j2) >"$log" 2>&1
status=$?
grep -E '\*\*\*|tests failed out of' "$log"

echo "== summary ($((SECONDS - start)) s; test output in $log, reports in $reports)"
count=$(cat "$reports"/tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer:')
echo "ThreadSanitizer reports: $count"
cat "$reports"/tsan.* 2>/dev/null | sed -n 's/^SUMMARY: ThreadSanitizer: //p' | sort | uniq -c | sort -rn
[ "$status" -eq 0 ] && [ "$count" -eq 0 ]
