#!/usr/bin/env bash
# Set-up, then every test: the whole CTest suite on the release build; in the
# sanitizer tree (CMake preset sanitize: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, the thread-safety analysis of the locking
# annotations as errors) the unit tests and the e2e suites labelled
# "e2e-sanitize" again, and a short bounded run of the fuzz targets. The last
# line is the summary.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

# The sanitizer tree builds only the executables of the labels it runs (with
# the binaries they start) and the fuzz targets.
began=$(date +%s)
echo "== sanitizer tree build-sanitize: the unit and e2e-sanitize suites, the fuzz targets"
flock /tmp/fl-build.lock cmake --preset sanitize >/dev/null &&
  flock /tmp/fl-build.lock cmake --build build-sanitize -j2 --target tests-e2e-sanitize tests-unit fuzzers ||
  { echo "0 passed, 1 failed"; exit 1; }
echo "== sanitizer tree built in $(( $(date +%s) - began )) s"

passed=0; failed=0
failed_names=()
# Most cases wait on peers and timers rather than the CPU: four at a time keep
# two cores busy.
run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  local log; log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j4 "$@") 2>&1 | tee "$log"
  local summary; summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$summary" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
    passed=$((passed + total - fails)); failed=$((failed + fails))
    while read -r name; do
      [ -n "$name" ] && failed_names+=("$dir: $name")
    done < <(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+).*/\1/p')
  else
    failed=$((failed + 1)); failed_names+=("$dir: ctest did not finish")
  fi
  rm -f "$log"
}

# ticking NAME COMMAND...: runs COMMAND and, while it runs, prints a line
# every 20 s, so that a step whose work is silent (the fuzz runs) does not
# look like a hang.
ticking() {
  local name=$1; shift
  local start; start=$(date +%s)
  ( while sleep 20; do echo "  ... $name: $(( $(date +%s) - start )) s"; done ) &
  local ticker=$!
  local status=0
  "$@" || status=$?
  kill "$ticker" 2>/dev/null; wait "$ticker" 2>/dev/null || true
  return "$status"
}

# timed NAME COMMAND...: runs COMMAND and then says how long it took.
timed() {
  local name=$1; shift
  local start; start=$(date +%s)
  local status=0
  "$@" || status=$?
  echo "== $name: $(( $(date +%s) - start )) s"
  return "$status"
}

echo "== release build: all tests"
timed "release suite" run_ctest build
echo "== sanitizer tree: unit tests and the OPC UA and handshake e2e suites"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  timed "sanitizer suite" run_ctest build-sanitize -L "^unit$|^e2e-sanitize$"
echo "== fuzz targets (bounded)"
if timed "fuzz runs" ticking "fuzz runs" scripts/fuzz.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("fuzz"); fi

for name in "${failed_names[@]}"; do echo "FAILED $name"; done
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
