#!/usr/bin/env bash
# Builds the OPC UA message fuzzer (clang, libFuzzer + ASan + UBSan) in
# build-fuzz and runs it for a bounded time over the seed corpus in
# tests/opcua/fuzz/corpus. Exits non-zero when the build fails or the fuzzer
# finds a crash, a leak, undefined behaviour or a memory blow-up; the input
# that did it is kept under build-fuzz/artifacts/.
#
#   FL_FUZZ_SECONDS  run time (default 60)
#   FL_BUILD_LOCK    lock file held around configure and build (default
#                    /tmp/fl-build.lock, shared by everyone building in this
#                    tree); empty to build without it, e.g. when the caller
#                    holds it already
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FL_FUZZ_SECONDS:-60}
lock=${FL_BUILD_LOCK-/tmp/fl-build.lock}
locked() {
  if [ -n "$lock" ]; then
    flock -w 1800 "$lock" "$@" || { echo "fuzz.sh: could not build (or no build lock within 30 min: $lock)" >&2; return 1; }
  else
    "$@"
  fi
}

locked cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DFL_BUILD_FUZZ=ON -DFL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -Wno-unknown-warning-option -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
locked cmake --build build-fuzz -j2 --target opcua_message_fuzzer >/dev/null

# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" build-fuzz/artifacts
build-fuzz/tests/opcua/fuzz/opcua_message_fuzzer \
  -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=16384 -timeout=10 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
  "$work/corpus" tests/opcua/fuzz/corpus
