#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; skips what is present.
set -euo pipefail

packages=(
  cmake g++ pypy3 pypy3-dev pybind11-dev libgtest-dev libbenchmark-dev
  nlohmann-json3-dev python3 python3-dev clang libclang-rt-14-dev
  pypy3-venv python3-venv python3-wheel-whl ser2net
  mosquitto mosquitto-clients python3-paho-mqtt python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
