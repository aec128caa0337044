#!/usr/bin/env bash
# Checks the locking annotations of src/ (common/mutex.h) with clang's
# thread-safety analysis: every src/**/*.cc is parsed by clang++-14
# -fsyntax-only -Wthread-safety -Werror=thread-safety, two at a time, with the
# include paths, defines and language standard of its entry in
# build/compile_commands.json (so build/ must be configured first). Prints
# each failing file's diagnostics and the number of files checked; exits 1
# when a file has a thread-safety warning or clang cannot parse it.
#
#   FL_BUILD_DIR   the configured build tree to take the flags from (default build)
#   FL_BUILD_LOCK  lock file held while clang runs (default /tmp/fl-build.lock,
#                  shared by everyone building on this machine); empty to run
#                  without it, e.g. when the caller holds it already
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FL_BUILD_DIR:-build}
lock=${FL_BUILD_LOCK-/tmp/fl-build.lock}
clang=clang++-14
command -v "$clang" >/dev/null || { echo "thread_safety.sh: $clang not found" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "thread_safety.sh: no $build/compile_commands.json; configure $build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One clang response file per source file: its -I/-isystem/-D/-U/-std flags
# from the compile database, then the analysis flags and the file itself.
python3 - "$build/compile_commands.json" "$PWD/src/" "$work" <<'EOF'
import json, os, shlex, sys

database, src, work = sys.argv[1:4]
entries = {e["file"]: e for e in json.load(open(database)) if e["file"].startswith(src)}
sources = sorted(os.path.join(d, f) for d, _, files in os.walk(src) for f in files if f.endswith(".cc"))
missing = [f for f in sources if f not in entries]
if missing:
    sys.exit("thread_safety.sh: not in the compile database: " + " ".join(missing))
for n, path in enumerate(sources):
    entry = entries[path]
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    args = []
    for i, word in enumerate(words):
        if word in ("-I", "-isystem", "-D", "-U"):
            args += [word, words[i + 1]]
        elif word.startswith(("-I", "-isystem", "-D", "-U", "-std=")):
            args.append(word)
    args += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", path]
    with open(os.path.join(work, f"{n:04d}.rsp"), "w") as rsp:
        rsp.write("\n".join(shlex.quote(a) for a in args) + "\n")
EOF

check() {
  find "$work" -name '*.rsp' -print0 | sort -z |
    xargs -0 -P2 -n1 sh -c '"$0" @"$1" >"$1.log" 2>&1 || touch "$1.failed"' "$clang"
}
if [ -n "$lock" ]; then
  export -f check; export work clang
  flock -w 1800 "$lock" bash -c check
else
  check
fi

files=$(find "$work" -name '*.rsp' | wc -l)
failed=0
for marker in "$work"/*.failed; do
  [ -e "$marker" ] || continue
  failed=$((failed + 1))
  cat "${marker%.failed}.log"
done
echo "thread safety: $files files checked, $failed failed"
[ "$failed" -eq 0 ] || exit 1
