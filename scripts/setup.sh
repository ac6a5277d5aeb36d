#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine: system packages,
# then a virtual environment with the pinned Python tools.
#
#   scripts/setup.sh [test]   the build, the C++ and Python tests, the type
#                             checkers and the benchmarks (the default)
#   scripts/setup.sh demo     the build alone: what scripts/demo.sh needs
#   scripts/setup.sh packages the system packages of `test` alone (no
#                             environment)
#
# A later `setup.sh test` adds the rest to an environment made for the demo.
# Each step prints one line as it starts.
#
# Environment: PYTHON, the interpreter of the environment (default python3),
# a path or a command that runs from PATH (one that does not run stops the
# script before VENV is touched); VENV, its folder (default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-test}"
# The build: Debian's Python with venv and headers (also where the
# environment's interpreter is another, PYTHON=), the C++ compiler, CMake and
# Ninja, the libraries the module links, CA certificates (pip's downloads).
PKGS=(python3 python3-venv python3-dev g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev
      libidn2-dev libsecp256k1-dev libsodium-dev libmimalloc-dev ca-certificates)
REQS=(requirements-build.txt)
case "$mode" in
  demo) ;;
  # GoogleTest for the C++ suites; nginx and wrk for the benchmarks; the test
  # peers and the type checkers.
  test|packages) PKGS+=(libgtest-dev nginx-light wrk); REQS+=(requirements-test.txt) ;;
  *) echo "usage: $0 [test|demo|packages]" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "== system packages for '$mode' already installed"
fi

[ "$mode" != packages ] || exit 0

PY="${PYTHON:-python3}"
VENV="${VENV:-.venv}"
# The interpreter must run before the environment is touched (checked here,
# after the packages, as the default python3 may come with them): one that
# does not (not on PATH, or a pyenv shim of a version that is not selected)
# would read as another version and have the environment removed, then fail
# to make the new one. Its own messages (a shim prints several lines) give
# way to one line.
rc=0
"$PY" -c 'import sys' >/dev/null 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "setup.sh: the interpreter PYTHON=$PY does not run (\`$PY -c 'import sys'\` exits $rc); $VENV is left as it is" >&2
  exit 1
fi
# An environment of another minor version of Python is made anew.
version() { "$1" -c 'import sys; print(sys.version_info[:2])'; }
if [ -x "$VENV/bin/python" ] && [ "$(version "$VENV/bin/python")" != "$(version "$PY")" ]; then
  echo "== removing $VENV ($("$VENV/bin/python" -V 2>&1), not $("$PY" -V 2>&1))"
  rm -rf "$VENV"
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "== creating $VENV ($("$PY" -V 2>&1))"
  "$PY" -m venv "$VENV"
fi
echo "== installing Python packages into $VENV: ${REQS[*]}"
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q "${REQS[@]/#/-r}"
