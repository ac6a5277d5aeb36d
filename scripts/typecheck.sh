#!/usr/bin/env bash
# Type-checks examples/ and tests/typecheck/ against the installed package and
# its stub with mypy --strict and pyright (settings in pyproject.toml).
#
# Environment: VENV, the environment with the package installed (default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${VENV:-.venv}"
"$VENV/bin/mypy" --python-executable "$VENV/bin/python"
"$VENV/bin/pyright" --pythonpath "$VENV/bin/python"
