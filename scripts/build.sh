#!/usr/bin/env bash
# Builds and installs the package into .venv (scikit-build-core, incremental
# build directory build/pkg); with --tests also builds the C++ test suites.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
.venv/bin/python -m pip install -q --no-build-isolation . \
  -C build-dir=build/pkg -C cmake.define.VELMORA_BUILD_TESTS=$tests
