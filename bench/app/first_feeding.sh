#!/usr/bin/env bash
# The wait of a newcomer: a fresh clone of REV (default HEAD) in a temporary
# folder, `bash scripts/run.sh` there (set-up, build, demo in PLC mode), and
# the seconds from its start to the first point the demo's cloud stub
# receives; then the demo is stopped and the clone removed. What the set-up
# finds already on the machine (Debian packages, the npm cache) it does not
# set up again, so on a machine that has them the figure is the build's and
# the demo's start. Needs root (the demo isolates the system paths).
#
#   bench/app/first_feeding.sh [REV]
#   FL_CPUS=0,1 bench/app/first_feeding.sh   pinned to two CPUs, as in CI
set -euo pipefail
cd "$(dirname "$0")/../.."
rev=${1:-HEAD}
commit=$(git rev-parse --short "$rev")
work=$(mktemp -d /tmp/fl-first-feeding.XXXXXX)
clone=$work/clone
log=$work/run.log
git clone -q . "$clone"
git -C "$clone" checkout -q "$commit"

pin=()
[ -n "${FL_CPUS:-}" ] && pin=(taskset -c "$FL_CPUS")
began=$SECONDS
# The demo gets its own folder, so that a demo running elsewhere is untouched.
(cd "$clone" && FL_DEMO_DIR=$work/demo exec "${pin[@]}" bash scripts/run.sh plc) >"$log" 2>&1 &
demo=$!
stop_demo() {
  kill -TERM "$demo" 2>/dev/null || true  # a background job ignores SIGINT
  wait "$demo" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_demo EXIT

# The stub's lines come through the demo's output prefixed "[cloud] "; its
# first one is its own start.
until grep '^\[cloud\] ' "$log" | grep -qv 'listening on'; do
  if ! kill -0 "$demo" 2>/dev/null; then
    echo "first_feeding: scripts/run.sh ended before a point reached the cloud stub; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  sleep 1
done
echo "first_feeding: $commit: the first point at the cloud stub $((SECONDS - began)) s after scripts/run.sh${FL_CPUS:+ (CPUs $FL_CPUS)}"
