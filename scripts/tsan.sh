#!/usr/bin/env bash
# Runs the OPC UA client's test suites (every test target under tests/opcua,
# with the drivers its e2e suites start) under ThreadSanitizer: configures
# build-tsan (Debug, -fsanitize=thread, no benchmarks), builds only the targets
# of tests/opcua, runs their CTest cases with halt_on_error=0 so that one
# report does not hide the next, and prints a summary: the test result and the
# number of ThreadSanitizer reports, by kind. Exits non-zero when a test fails
# or a report appears.
#
#   FL_BUILD_LOCK  lock file held around configure and build (default
#                  /tmp/fl-build.lock); empty to build without it
set -uo pipefail
cd "$(dirname "$0")/.."

lock=${FL_BUILD_LOCK-/tmp/fl-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }
build=build-tsan

locked cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DFL_TSAN=ON -DFL_BUILD_BENCH=OFF >/dev/null ||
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
# The suites of those targets are the CTest cases registered in that folder.
echo "== running the tests/opcua suites under ThreadSanitizer"
start=$SECONDS
(cd "$build/tests/opcua" &&
  TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1 ctest --output-on-failure --timeout 600 -j2) \
  >"$log" 2>&1
status=$?
grep -E '^ *[0-9]+/[0-9]+ Test +#|tests passed|FAILED|Failed|Timeout' "$log" | grep -v ' Passed ' || true

reports=$(grep -c '^WARNING: ThreadSanitizer:' "$log")
echo "== summary ($((SECONDS - start)) s; full output in $log)"
grep -E '[0-9]+% tests passed' "$log" | tail -1
echo "ThreadSanitizer reports: $reports"
grep -o '^WARNING: ThreadSanitizer: [a-z -]*' "$log" | sed 's/^WARNING: ThreadSanitizer: //' |
  sort | uniq -c | sort -rn
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
