# shellcheck shell=bash
# Sourced by the backlog benches: a temporary folder $tmp, removed at the end
# with every process whose pid the bench adds to pids (SIGINT, then awaited),
# and wait_for.
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for FILE PATTERN SECONDS: true once FILE holds PATTERN, false when
# SECONDS passed first.
wait_for() {
  for _ in $(seq 1 $(($3 * 10))); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
