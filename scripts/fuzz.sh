#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer + ASan + UBSan) in build-fuzz and
# runs each for a bounded time over its seed corpus. Exits non-zero when the
# build fails or a target finds a crash, a leak, undefined behaviour, a hang or
# a memory blow-up; the input that did it is kept under build-fuzz/artifacts/.
#
#   FL_FUZZ_SECONDS  run time of all targets together, shared out evenly
#                    (default 60; each target gets at least 5 s)
#   FL_BUILD_LOCK    lock file held around configure and build (default
#                    /tmp/fl-build.lock, shared by everyone building in this
#                    tree); empty to build without it, e.g. when the caller
#                    holds it already
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per target: CMake target (the binary in build-fuzz/<folder>), its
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

names=()
for line in "${targets[@]}"; do
  read -r name _ <<<"$line"
  names+=("$name")
done
locked cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DFL_BUILD_FUZZ=ON -DFL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -Wno-unknown-warning-option -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
locked cmake --build build-fuzz -j2 --target "${names[@]}" >/dev/null

# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts
# A clean run prints one line per target; a finding prints the end of its log.
for line in "${targets[@]}"; do
  read -r name folder corpus <<<"$line"
  mkdir -p "$work/$name"
  if "build-fuzz/$folder/$name" \
    -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=16384 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
    "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    echo "$name: clean, $(grep -m1 -oE 'Done [0-9]+ runs in [0-9]+ second' "$work/$name.log" || echo 'run ended')s"
  else
    echo "$name: FAILED; the end of its log:"
    tail -n 60 "$work/$name.log"
    exit 1
  fi
done
