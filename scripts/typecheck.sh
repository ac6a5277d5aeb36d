#!/usr/bin/env bash
# Type-checks the package against its stub and the code that uses it:
#   1. mypy.stubtest: the stub (_core.pyi) and the package's __all__ against
#      the module at run time; tests/typecheck/stubtest-allowlist.txt lists
#      what a stub cannot express;
#   2. mypy --strict and pyright on examples/ and tests/typecheck/ (settings
#      in pyproject.toml).
#
# It checks the velmora_sdk that VENV's interpreter imports: the one that
# scripts/build.sh installed in VENV, or a development build's with
#   PYTHONPATH=build-dev/pkg ./scripts/typecheck.sh
# (mypy, pyright and stubtest all follow PYTHONPATH).
#
# Environment: VENV, the environment with the checkers (default .venv);
# PYTHONPATH, as above.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${VENV:-.venv}"
pkg="$("$VENV/bin/python" -c 'import os, velmora_sdk; print(os.path.dirname(velmora_sdk.__file__))')"
echo "checking velmora_sdk in $pkg"
"$VENV/bin/python" -m mypy.stubtest velmora_sdk --allowlist tests/typecheck/stubtest-allowlist.txt
"$VENV/bin/mypy" --python-executable "$VENV/bin/python"
"$VENV/bin/pyright" --pythonpath "$VENV/bin/python"
