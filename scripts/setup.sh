#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (packages, the tools' npm
# modules) and builds build/feeding-logger. Idempotent; quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config git ca-certificates openssl procps util-linux
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev libleveldb-dev libsnappy-dev zlib1g-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lintian)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

for tool in tools/*/; do
  [ -f "$tool/package.json" ] || continue
  if [ ! -d "$tool/node_modules" ] || [ "$tool/package.json" -nt "$tool/node_modules" ]; then
    echo "setup: npm modules of $tool"
    (cd "$tool" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
done

# Builds take a shared lock so that parallel work on one machine never runs two at once.
flock /tmp/fl-build.lock cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
flock /tmp/fl-build.lock cmake --build build -j2
