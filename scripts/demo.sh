#!/usr/bin/env bash
# Sets up what the build needs (scripts/setup.sh demo: no test tools), builds
# the SDK into .venv and runs the demonstration against a local stand-in of
# the platform (examples/standin.py, standard library only). Each step prints
# one line as it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh demo
echo "== building the SDK and installing it into .venv (pip install ., a minute or two)"
./scripts/build.sh
echo "== running examples/demo.py"
.venv/bin/python examples/demo.py
