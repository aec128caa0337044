#!/usr/bin/env bash
# Runs a command in a private mount namespace in which /etc, /var/lib and
# /var/log are copy-on-write overlays: whatever the command writes there lands in
# $ROOT/upper/{etc,var-lib,var-log} and never touches the real directories.
#
#   scripts/isolated.sh ROOT WORKDIR -- command [args...]
#
# ROOT must be an empty or reusable directory on a normal file system. Before the
# command starts, $ROOT/prepare.sh (if present) is sourced inside the namespace,
# so tests can create directories with special modes under the overlays.
set -euo pipefail
root=$1; workdir=$2; shift 2
[ "${1:-}" = "--" ] && shift
mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ "${FL_IN_NAMESPACE:-}" != 1 ]; then
  exec env FL_IN_NAMESPACE=1 unshare -m --propagation private -- "$0" "$root" "$workdir" -- "$@"
fi
for d in etc var/lib var/log; do
  name=${d//\//-}
  mkdir -p "$root/upper/$name" "$root/work/$name"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$root/upper/$name,workdir=$root/work/$name" "/$d"
done
if [ -f "$root/prepare.sh" ]; then
  # shellcheck disable=SC1091
  source "$root/prepare.sh"
fi
mkdir -p "$workdir"
cd "$workdir"
unset FL_IN_NAMESPACE
exec "$@"
