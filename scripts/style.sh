#!/usr/bin/env bash
# The style checks of the test command, also by hand before a commit:
#   format  clang-format --dry-run --Werror over the C++ files of src/,
#           tests/ and bench/ (.clang-format at the root)
#   names   clang-tidy with readability-identifier-naming alone (.clang-tidy
#           at the root, Google style), over the code of src/ and bench/:
#           the unity sources of their targets in build-tidy, a tree that is
#           configured and never built (one translation unit per target),
#           checked $(nproc) at a time. The tests' targets are left out: with
#           gtest's headers they would take three times as long (about 70 s
#           more on two cores); their files are formatted all the same.
# Prints what differs and each name, and "style: ok" or the failed checks;
# exits non-zero when a check fails.
#
#   scripts/style.sh [format|names]   one of them; both by default
set -uo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
failed=()

if [ "$what" = all ] || [ "$what" = format ]; then
  start=$SECONDS
  # shellcheck disable=SC2046
  if ! git ls-files -z 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' 'bench/*.h' 'bench/*.cc' |
    xargs -0 clang-format --dry-run --Werror 2>&1 | head -n 40; then
    :
  fi
  if git ls-files -z 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' 'bench/*.h' 'bench/*.cc' |
    xargs -0 clang-format --dry-run --Werror >/dev/null 2>&1; then
    echo "style: format ok ($((SECONDS - start)) s)"
  else
    echo "style: format differs (clang-format -i the files above)"
    failed+=(format)
  fi
fi

if [ "$what" = all ] || [ "$what" = names ]; then
  start=$SECONDS
  tree=build-tidy
  mkdir -p "$tree"
  if ! cmake -S . -B "$tree" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DFL_BUILD_FUZZ=OFF \
    >"$tree/configure.log" 2>&1; then
    echo "style: the names' tree did not configure; its log: $tree/configure.log"
    tail -n 20 "$tree/configure.log"
    failed+=(names)
  else
    log=$tree/tidy.log
    python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])):
    if "/tests/" not in e["file"]:
        print(e["file"])' "$tree/compile_commands.json" |
      xargs -P "$(nproc)" -n 1 clang-tidy --quiet --config-file=.clang-tidy -p "$tree" >"$log" 2>&1
    if grep -q 'error:' "$log"; then
      grep -E 'error:' "$log" | sort -u | head -n 40
      echo "style: names differ from Google style ($log)"
      failed+=(names)
    else
      echo "style: names ok ($((SECONDS - start)) s)"
    fi
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "style: failed: ${failed[*]}"
  exit 1
fi
echo "style: ok"
