#!/usr/bin/env bash
# Builds the fuzz targets (target fuzzers: libFuzzer + ASan + UBSan) in the
# sanitizer tree build-sanitize (CMake preset sanitize, the tree scripts/test.sh
# runs its sanitizer suites in) and runs each for a bounded time over its
# seed corpus, two at a time. Exits non-zero when the build fails or a target
# finds a crash, a leak, undefined behaviour, a hang or a memory blow-up; the
# input that did it is kept under build-sanitize/artifacts/.
#
#   FL_FUZZ_SECONDS  run time of all targets together, shared out evenly
#                    (default 60; each target gets at least 5 s); two run at
#                    a time, so the runs take about half of it
#   FL_BUILD_LOCK    lock file held around configure and build (default
#                    /tmp/fl-build.lock, shared by everyone building in this
#                    tree); empty to build without it, e.g. when the caller
#                    holds it already
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per target: CMake target (the binary in build-sanitize/<folder>), its
# folder, its seed corpus.
targets=(
  "opcua_message_fuzzer     tests/opcua/fuzz  tests/opcua/fuzz/corpus"
  "opcua_secure_chunk_fuzzer tests/opcua/fuzz tests/opcua/fuzz/secure_corpus"
  "settings_fuzzer          tests/fuzz        tests/fuzz/corpus/settings"
  "node_map_fuzzer          tests/fuzz        tests/fuzz/corpus/node_map"
  "substrate_csv_fuzzer     tests/fuzz        tests/fuzz/corpus/substrate_csv"
  "substrate_answer_fuzzer  tests/fuzz        tests/fuzz/corpus/substrate_answer"
  "upload_answer_fuzzer     tests/fuzz        tests/fuzz/corpus/upload_answer"
  "buffered_point_fuzzer    tests/fuzz        tests/fuzz/corpus/buffered_point"
)

total=${FL_FUZZ_SECONDS:-60}
seconds=$(( total / ${#targets[@]} ))
[ "$seconds" -ge 5 ] || seconds=5
lock=${FL_BUILD_LOCK-/tmp/fl-build.lock}
locked() {
  if [ -n "$lock" ]; then
    flock -w 1800 "$lock" "$@" || { echo "fuzz.sh: could not build (or no build lock within 30 min: $lock)" >&2; return 1; }
  else
    "$@"
  fi
}

locked cmake --preset sanitize >/dev/null
locked cmake --build build-sanitize -j2 --target fuzzers >/dev/null

# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-sanitize/artifacts
# fuzz LINE: runs one target; its log goes to $work/<name>.log, and a marker
# $work/<name>.failed says that it found something.
fuzz() {
  local name folder corpus
  read -r name folder corpus <<<"$1"
  mkdir -p "$work/$name"
  "build-sanitize/$folder/$name" \
    -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=16384 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="build-sanitize/artifacts/$name-" \
    "$work/$name" "$corpus" >"$work/$name.log" 2>&1 || touch "$work/$name.failed"
}
export -f fuzz; export work seconds
printf '%s\0' "${targets[@]}" | xargs -0 -P2 -I{} bash -c 'fuzz "$1"' _ {}

# A clean run prints one line per target; a finding prints the end of its log.
status=0
for line in "${targets[@]}"; do
  read -r name _ <<<"$line"
  if [ -e "$work/$name.failed" ]; then
    echo "$name: FAILED; the end of its log:"
    tail -n 60 "$work/$name.log"
    status=1
  else
    echo "$name: clean, $(grep -m1 -oE 'Done [0-9]+ runs in [0-9]+ second' "$work/$name.log" || echo 'run ended')s"
  fi
done
exit "$status"
