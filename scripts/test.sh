#!/usr/bin/env bash
# Sets up the machine, builds, then runs every test:
#   1. CPython 3.11 (.venv): the C++ suites through CTest, the Python suite
#      through pytest, and the type checkers on examples/ and tests/typecheck/;
#   2. CPython 3.13 (.venv313, build/pkg313): the Python suite again;
#   3. the poll() I/O loop in place of epoll (build/io-poll, run with the 3.11
#      environment): the C++ suites and the Python suite again.
# Interpreters come from pyenv (PYENV_ROOT, default ~/.pyenv) or from PATH
# (python3.11, python3.13); PY311= and PY313= name them explicitly.
# Each part starts with a "== " line and each step in it with a line of its
# own ("== " from scripts/setup.sh, "-- " here and in scripts/test-io-poll.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The newest installed CPython of a minor version ($1, e.g. 3.13).
find_python() {
  local v="$1" p
  p="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V | tail -n 1)"
  [ -n "$p" ] || p="$(command -v "python$v" || true)"
  if [ -z "$p" ]; then
    echo "CPython $v not found (neither in pyenv nor as python$v on PATH); set PY${v/./}=" >&2
    return 1
  fi
  echo "$p"
}
PY311="${PY311:-$(find_python 3.11)}"
PY313="${PY313:-$(find_python 3.13)}"
section() { printf '\n== %s\n' "$*"; }
step() { printf -- '-- %s\n' "$*"; }

section "CPython 3.11: $("$PY311" -V 2>&1), epoll"
PYTHON="$PY311" VENV=.venv ./scripts/setup.sh
step "building the module and the C++ suites into .venv (build/pkg)"
WERROR=ON VENV=.venv BUILD_DIR=build/pkg ./scripts/build.sh --tests
step "C++ suites (ctest --test-dir build/pkg)"
ctest --test-dir build/pkg --output-on-failure -j"$(nproc)"
step "Python suite (pytest tests)"
.venv/bin/pytest -q tests

section "Type checkers (mypy --strict, pyright) on examples/ and tests/typecheck/"
VENV=.venv ./scripts/typecheck.sh

section "CPython 3.13: $("$PY313" -V 2>&1), epoll"
PYTHON="$PY313" VENV=.venv313 ./scripts/setup.sh
step "building the module into .venv313 (build/pkg313)"
WERROR=ON VENV=.venv313 BUILD_DIR=build/pkg313 ./scripts/build.sh
step "Python suite (pytest tests)"
.venv313/bin/pytest -q tests

section "CPython 3.11, poll() I/O loop"
./scripts/test-io-poll.sh
