#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine:
# system packages, then a virtual environment with the pinned Python tools.
#
# Environment: PYTHON, the interpreter of the environment (default python3);
# VENV, its folder (default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev libidn2-dev libsecp256k1-dev
      libsodium-dev libmimalloc-dev libgtest-dev ca-certificates nginx-light wrk)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

PY="${PYTHON:-python3}"
VENV="${VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q -r requirements-build.txt -r requirements-test.txt
