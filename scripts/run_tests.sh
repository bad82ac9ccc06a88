#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the C++ unit tests, then
# pytest against the installed module (its summary line comes last).
set -euo pipefail
VORMIK_PIP_BUILD_ARGS="-Ccmake.define.VORMIK_WERROR=ON"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"

run_logged cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORMIK_BUILD_MODULE=OFF -DVORMIK_BUILD_TESTS=ON -DVORMIK_WERROR=ON
run_logged cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure
"$PY" -c 'import sys, _vormik_core; print("testing _vormik_core on Python", sys.version.split()[0])'
exec "$PY" -m pytest -q -p no:cacheprovider tests/python "$@"
