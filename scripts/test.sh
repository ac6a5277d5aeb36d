#!/usr/bin/env bash
# Sets up the machine, builds, then runs every test on each CPython it finds
# of 3.11 and 3.13, the system's python3 always among them:
#   1. the first (.venv, build/pkg): the C++ suites through CTest, the Python
#      suite through pytest, and the type checkers on examples/ and
#      tests/typecheck/;
#   2. each further one (.venv313 and build/pkg313 for 3.13, and so on): the
#      Python suite again;
#   3. the poll() I/O loop in place of epoll (build/io-poll, run with the
#      first one's environment): the C++ suites and the Python suite again,
#      but for setup.sh's tests (they load no module).
# Interpreters come from pyenv (PYENV_ROOT, default ~/.pyenv) or from PATH
# (python3.11, python3.13); PY311= and PY313= name them explicitly. A version
# not found is skipped with a line that says so; with VELMORA_ALL_PYTHONS=1
# (CI) it is an error instead.
# Each part starts with a "== " line and each step in it with a line of its
# own ("== " from scripts/setup.sh, "-- " here and in scripts/test-io-poll.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
section() { printf '\n== %s\n' "$*"; }
step() { printf -- '-- %s\n' "$*"; }

# Debian's own python3 (and the compiler) come with the system packages.
section "System packages"
./scripts/setup.sh packages

# The newest installed CPython of a minor version ($1, e.g. 3.13), or nothing.
find_python() {
  local v="$1" p
  p="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V | tail -n 1)"
  [ -n "$p" ] || p="$(command -v "python$v" || true)"
  echo "$p"
}
# The interpreters to test with, as "version path" pairs.
pythons=()
missing=()
for v in 3.11 3.13; do
  var="PY${v/./}"
  p="${!var:-$(find_python "$v")}"
  if [ -n "$p" ]; then pythons+=("$v $p"); else missing+=("$v"); fi
done
sys_v="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
case " ${pythons[*]:-} " in
  *" $sys_v "*) ;;
  *) pythons+=("$sys_v $(command -v python3)") ;;
esac
for v in "${missing[@]}"; do
  if [ "${VELMORA_ALL_PYTHONS:-0}" = 1 ]; then
    echo "CPython $v not found (neither in pyenv nor as python$v on PATH; PY${v/./}= names it), and VELMORA_ALL_PYTHONS=1 needs it" >&2
    exit 1
  fi
  echo "CPython $v not found (neither in pyenv nor as python$v on PATH): its tests are skipped"
done

first=1
for entry in "${pythons[@]}"; do
  v="${entry%% *}"
  py="${entry#* }"
  if ((first)); then
    section "CPython $v: $("$py" -V 2>&1) ($py), epoll"
    PYTHON="$py" VENV=.venv ./scripts/setup.sh
    step "building the module and the C++ suites into .venv (build/pkg)"
    WERROR=ON VENV=.venv BUILD_DIR=build/pkg ./scripts/build.sh --tests
    step "C++ suites (ctest --test-dir build/pkg)"
    ctest --test-dir build/pkg --output-on-failure -j"$(nproc)"
    step "Python suite (pytest tests)"
    .venv/bin/pytest -q tests

    section "Type checkers (mypy --strict, pyright) on examples/ and tests/typecheck/"
    VENV=.venv ./scripts/typecheck.sh
    first=0
  else
    tag="${v/./}"
    section "CPython $v: $("$py" -V 2>&1) ($py), epoll"
    PYTHON="$py" VENV=".venv$tag" ./scripts/setup.sh
    step "building the module into .venv$tag (build/pkg$tag)"
    WERROR=ON VENV=".venv$tag" BUILD_DIR="build/pkg$tag" ./scripts/build.sh
    step "Python suite (pytest tests)"
    ".venv$tag/bin/pytest" -q tests
  fi
done

section "CPython ${pythons[0]%% *}, poll() I/O loop"
./scripts/test-io-poll.sh
