#!/usr/bin/env bash
# Sets up the machine, builds, then runs every test: the C++ suites through
# CTest, then the Python suites through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --tests
ctest --test-dir build/pkg --output-on-failure -j"$(nproc)"
.venv/bin/pytest -q tests
