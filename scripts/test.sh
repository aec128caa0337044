#!/usr/bin/env bash
# Set-up, then every test: the whole CTest suite on the release build, the unit
# tests and the e2e suites labelled "e2e-sanitize" again under AddressSanitizer +
# UndefinedBehaviorSanitizer, clang's thread-safety check of src/, and a short
# bounded run of the fuzz targets. The last line is the summary.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

# The sanitizer build builds only the executables of the labels it runs (with
# the binaries they start).
flock /tmp/fl-build.lock cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFL_SANITIZE=ON \
  -DFL_BUILD_BENCH=OFF >/dev/null &&
  flock /tmp/fl-build.lock cmake --build build-asan -j2 --target tests-e2e-sanitize tests-unit ||
  { echo "0 passed, 1 failed"; exit 1; }

passed=0; failed=0
failed_names=()
run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  local log; log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j2 "$@") 2>&1 | tee "$log"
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
# every 20 s, so that a step whose work is silent (clang over every file, the
# fuzz build) does not look like a hang.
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

echo "== release build: all tests"
run_ctest build
echo "== sanitizer build: unit tests and the OPC UA and handshake e2e suites"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan -L "^unit$|^e2e-sanitize$"
echo "== thread-safety annotations (clang)"
if ticking "thread-safety check" scripts/thread_safety.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("thread safety"); fi
if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets (bounded)"
  if ticking "fuzz build and runs" scripts/fuzz.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("fuzz"); fi
fi

for name in "${failed_names[@]}"; do echo "FAILED $name"; done
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
