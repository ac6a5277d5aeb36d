#!/usr/bin/env bash
# Builds the module with the portable I/O loop (poll() and pipe wake-ups in
# place of epoll and eventfd) in build/io-poll, then runs the C++ suites and
# the Python suites against it, less setup.sh's tests, which load no module
# and ran with the epoll build already. Expects ./scripts/setup.sh to have
# run. Extra arguments go to pytest (e.g. a test file).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/io-poll
echo "-- configuring and building $build (-DVELMORA_IO_BACKEND=poll)"
cmake -S . -B "$build" -G Ninja -DVELMORA_IO_BACKEND=poll -DVELMORA_BUILD_TESTS=ON -DVELMORA_WERROR=ON \
      -DPython3_EXECUTABLE="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" >/dev/null
grep -q '^VELMORA_IO_BACKEND:STRING=poll$' "$build/CMakeCache.txt"
ninja -C "$build"
echo "-- C++ suites (ctest --test-dir $build)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
# The module of this build, not the one installed in .venv, is the one tested.
PYTHONPATH="$build/pkg" .venv/bin/python -P -c '
import sys, velmora_sdk._core as m
sys.exit(0 if "/build/io-poll/pkg/" in m.__file__ else "poll run imports " + m.__file__)'
echo "-- Python suite against $build/pkg (pytest tests)"
PYTHONPATH="$build/pkg" .venv/bin/pytest -q tests --ignore=tests/test_setup_script.py "$@"
