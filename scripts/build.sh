#!/usr/bin/env bash
# Builds and installs the package into a virtual environment (scikit-build-core,
# a Release build, stripped; incremental build directory); with --tests also
# builds the C++ test suites.
#
# Environment: VENV, the environment (default .venv); BUILD_DIR, the build
# directory (default build/pkg); WERROR=ON makes a compiler warning in our own
# code fail the build (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
VENV="${VENV:-.venv}"
BUILD_DIR="${BUILD_DIR:-build/pkg}"
"$VENV/bin/python" -m pip install -q --no-build-isolation . \
  -C build-dir="$BUILD_DIR" -C cmake.define.VELMORA_BUILD_TESTS=$tests \
  -C cmake.define.VELMORA_WERROR="${WERROR:-OFF}"
