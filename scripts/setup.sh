#!/usr/bin/env bash
# Installs what the build needs and is missing: Debian packages first, then the pinned Python
# packages. Idempotent and silent when everything is already there. `setup.sh --fuzz` installs
# only what the fuzz build adds (clang with libFuzzer and its OpenMP runtime).
set -euo pipefail

cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

debian_packages=(
  libcereal-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libeigen3-dev libutf8proc-dev
  libcivetweb-dev civetweb libgtest-dev ninja-build ccache pkg-config g++
  openmpi-bin libopenmpi-dev
)

if [ "${1:-}" = "--fuzz" ]; then
  debian_packages=(clang-16 libclang-rt-16-dev libomp-16-dev)
fi

missing=()
for package in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ! command -v cmake >/dev/null 2>&1; then
  missing+=(cmake)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = "--fuzz" ]; then
  exit 0
fi

# Compare installed Python packages with the pins; only call pip when one differs.
if ! "$PYTHON" - <<'PY'
import sys
from importlib import metadata
for line in open("requirements-dev.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, version = line.split("==")
    try:
        if metadata.version(name) != version:
            sys.exit(1)
    except metadata.PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "setup: installing Python packages from requirements-dev.txt"
  "$PYTHON" -m pip install -q -r requirements-dev.txt
fi
