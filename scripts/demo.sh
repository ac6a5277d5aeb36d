#!/usr/bin/env bash
# Sets up the machine, builds the SDK and runs the demonstration against a
# local stand-in of the platform.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
.venv/bin/python examples/demo.py
