#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (packages, the tools' npm
# modules) and builds in build/ (the CMake preset release). Idempotent; quick
# when all is there.
#
#   scripts/setup.sh          for the tests: every package, build/feeding-logger
#                             and the test executables (scripts/test.sh)
#   scripts/setup.sh demo     for the demo: the packages the service and the
#                             tools need, build/feeding-logger alone
#                             (scripts/run.sh)
# Each step says what it does while it does it (packages as they are set up,
# the build's percent and target) and how long it took; the whole output of a
# step goes to its log under build/setup-logs/, which a failure names.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-tests}
case "$mode" in
  demo | tests) ;;
  *) echo "usage: scripts/setup.sh [demo|tests]" >&2; exit 2 ;;
esac
logs=build/setup-logs
mkdir -p "$logs"
began=$(date +%s)

# step NAME LOG FILTER COMMAND...: runs COMMAND with its output in LOG, showing
# the lines that match the extended regular expression FILTER, and a line
# every 20 s while nothing else shows that it goes on.
step() {
  local name=$1 log=$2 filter=$3; shift 3
  local start; start=$(date +%s)
  echo "setup: $name"
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while true; do
      sleep 20 & nap=$!
      wait "$nap"
      echo "  ... $name: $(( $(date +%s) - start )) s"
    done
  ) &
  local ticker=$!
  local status=0
  "$@" 2>&1 | tee "$log" | { grep --line-buffered -E "$filter" || true; } | sed -u 's/^/  /' ||
    status=$?
  kill "$ticker" 2>/dev/null; wait "$ticker" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "setup: $name FAILED; its log: $log" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  echo "setup: $name done in $(( $(date +%s) - start )) s"
}

packages=(build-essential cmake pkg-config git ca-certificates openssl procps util-linux
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev libleveldb-dev libsnappy-dev zlib1g-dev
  nlohmann-json3-dev)
# The tests, the benchmarks, the sanitizer tree and the style checks.
[ "$mode" = tests ] && packages+=(libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld lintian clang-format clang-tidy)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  step "package lists" "$logs/apt-update.log" '^(Get|Hit|Err|E:)' $SUDO apt-get update
  updated=1
  step "installing ${#missing[@]} packages: ${missing[*]}" "$logs/apt-install.log" \
    '^(Get:|Unpacking|Setting up|E:)' \
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Progress-Fancy=0 "${missing[@]}"
fi

# The cross compiler and QEMU of the arm64 package's smoke run on an emulated
# machine (scripts/test.sh, scripts/emulated/smoke.sh), without the GUI and
# other extras they recommend; installed here, before any test runs, so that
# no apt runs while the package test plays dpkg in its overlay.
emulated=(crossbuild-essential-arm64 qemu-system-arm socat cpio)
missing=()
for p in "${emulated[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  [ -n "${updated:-}" ] ||
    step "package lists" "$logs/apt-update.log" '^(Get|Hit|Err|E:)' $SUDO apt-get update
  step "installing ${#missing[@]} packages for the emulated arm64 machine: ${missing[*]}" \
    "$logs/apt-install-emulated.log" '^(Get:|Unpacking|Setting up|E:)' \
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o Dpkg::Progress-Fancy=0 "${missing[@]}"
fi

for tool in tools/*/; do
  [ -f "$tool/package.json" ] || continue
  if [ ! -d "$tool/node_modules" ] || [ "$tool/package.json" -nt "$tool/node_modules" ]; then
    name=$(basename "$tool")
    step "npm modules of $tool" "$logs/npm-$name.log" '^(added|npm ERR)' \
      bash -c 'cd "$1" && npm install --no-audit --no-fund --loglevel=error && touch node_modules' _ "$tool"
  fi
done

# Builds take a shared lock so that parallel work on one machine never runs two at once.
echo "setup: waiting for the build lock (/tmp/fl-build.lock) if another build holds it"
if [ "$mode" = demo ]; then
  # The demo needs the service alone: no test or benchmark is configured,
  # so neither their packages nor their build are waited for.
  step "configuring build/" "$logs/configure.log" '^(CMake Error|-- Configuring done)' \
    flock /tmp/fl-build.lock cmake --preset release -DFL_BUILD_TESTS=OFF -DFL_BUILD_BENCH=OFF
  step "building build/feeding-logger" "$logs/build.log" '^\[ *[0-9]+%\]|error' \
    flock /tmp/fl-build.lock cmake --build build -j2 --target feeding-logger
else
  step "configuring build/" "$logs/configure.log" '^(CMake Error|-- Configuring done)' \
    flock /tmp/fl-build.lock cmake --preset release -DFL_BUILD_TESTS=ON -DFL_BUILD_BENCH=ON
  # The target tests: every test executable with the binaries they start,
  # feeding-logger among them; the benchmarks are left to `cmake --build build`.
  step "building build/feeding-logger and the tests" "$logs/build.log" '^\[ *[0-9]+%\]|error' \
    flock /tmp/fl-build.lock cmake --build build -j2 --target tests
fi
echo "setup: ready in $(( $(date +%s) - began )) s"
