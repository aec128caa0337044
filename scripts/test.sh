#!/usr/bin/env bash
# Set-up, then the style checks and every test: the whole CTest suite on the
# release build (the CMake preset release); in the
# sanitizer tree (CMake preset sanitize: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, the thread-safety analysis of the locking
# annotations as errors) the unit tests and the e2e suites labelled
# "e2e-sanitize" again, a short bounded run of the fuzz targets, and the
# arm64 package's smoke run on an emulated arm64 machine. The last line is
# the summary.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

# The sanitizer tree builds only the executables of the labels it runs (with
# the binaries they start) and the fuzz targets. It builds at the lowest CPU
# priority while the release suite runs, on whatever CPU the suite leaves.
mkdir -p build/setup-logs
sanitizer_log=build/setup-logs/sanitizer-build.log
began=$(date +%s)
echo "== building the sanitizer tree build-sanitize (the unit and e2e-sanitize suites, the fuzz targets) beside the release suite; its log: $sanitizer_log"
( flock /tmp/fl-build.lock cmake --preset sanitize &&
    flock /tmp/fl-build.lock nice -n 19 cmake --build build-sanitize -j2 \
      --target tests-e2e-sanitize tests-unit fuzzers ) >"$sanitizer_log" 2>&1 &
sanitizer_build=$!

# The arm64 package, cross-built, and its short proof on an emulated arm64
# machine (scripts/emulated/smoke.sh: boot, --version, one test-mode point to
# the cloud stub), beside the release suite at the lowest CPU priority. The
# cross compiler and QEMU come from the set-up; the sysroot, the kernel and
# busybox are downloaded into .cache/ the first time.
emulated_log=build/setup-logs/emulated-smoke.log
echo "== the arm64 package and its smoke run on an emulated arm64 machine beside the release suite; its log: $emulated_log"
nice -n 19 bash scripts/emulated/smoke.sh arm64 >"$emulated_log" 2>&1 &
emulated_smoke=$!

passed=0; failed=0
failed_names=()
# run_ctest DIR JOBS CTEST-ARGS...: the CTest cases of DIR, JOBS at a time;
# adds them to the counts. Many cases spend part of their time waiting on
# peers and timers, so that more run at a time than there are cores.
run_ctest() {
  local dir=$1 jobs=$2; shift 2
  local log name; log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j"$jobs" "$@") 2>&1 | tee "$log"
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

# timed NAME COMMAND...: runs COMMAND and then says how long it took.
timed() {
  local name=$1; shift
  local start; start=$(date +%s)
  local status=0
  "$@" || status=$?
  echo "== $name: $(( $(date +%s) - start )) s"
  return "$status"
}

# ticking NAME COMMAND...: as timed, and while COMMAND runs a line every 20 s,
# so that a step whose work is silent (the rest of the sanitizer build, the
# fuzz runs) does not look like a hang.
ticking() {
  local name=$1; shift
  local start; start=$(date +%s)
  ( while sleep 20; do echo "  ... $name: $(( $(date +%s) - start )) s"; done ) &
  local ticker=$!
  local status=0
  timed "$name" "$@" || status=$?
  kill "$ticker" 2>/dev/null; wait "$ticker" 2>/dev/null || true
  return "$status"
}

# The style checks (scripts/style.sh: the format of src/, tests/ and bench/,
# and the names of src/ and bench/), about 45 s on two cores, before the
# suite so that the sanitizer tree builds meanwhile.
echo "== style checks"
if timed "style checks" scripts/style.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("style"); fi

echo "== release build: all tests"
timed "release suite" run_ctest build 4
if ticking "rest of the sanitizer tree build" wait "$sanitizer_build"; then
  echo "== sanitizer tree built, $(( $(date +%s) - began )) s after its start"
  echo "== sanitizer tree: unit tests and the OPC UA and handshake e2e suites"
  # Three at a time: sanitized processes take more CPU than release ones.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    timed "sanitizer suite" run_ctest build-sanitize 3 -L "^unit$|^e2e-sanitize$"
else
  echo "== the sanitizer tree did not build; the end of its log ($sanitizer_log):"
  tail -n 40 "$sanitizer_log"
  failed=$((failed + 1)); failed_names+=("sanitizer tree build")
fi
if ticking "rest of the emulated arm64 smoke run" wait "$emulated_smoke"; then
  grep -E '^smoke: (version|point|PASS)' "$emulated_log" | sed 's/^/== /'
  passed=$((passed + 1))
else
  echo "== the emulated arm64 smoke run failed; the end of its log ($emulated_log):"
  tail -n 30 "$emulated_log"
  failed=$((failed + 1)); failed_names+=("emulated arm64 smoke run")
fi
echo "== fuzz targets (bounded)"
if ticking "fuzz runs" scripts/fuzz.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("fuzz"); fi

for name in "${failed_names[@]}"; do echo "FAILED $name"; done
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
