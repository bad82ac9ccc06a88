#!/usr/bin/env bash
# Builds everything and runs the whole test suite in two stages:
#   1. the C++ unit tests, then pytest against the installed module;
#   2. the library, the C++ tests and the module rebuilt with AddressSanitizer
#      and UndefinedBehaviorSanitizer, and both suites run again under them.
# Either stage failing fails the run; the last line is pytest's summary.
# VORMIK_SKIP_SANITIZERS=1 runs the first stage only (quick local runs).
set -euo pipefail
VORMIK_PIP_BUILD_ARGS="-Ccmake.define.VORMIK_WERROR=ON"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"

echo "== stage 1: C++ unit tests and pytest"
run_logged cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORMIK_BUILD_MODULE=OFF -DVORMIK_BUILD_TESTS=ON -DVORMIK_WERROR=ON
run_logged cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure
"$PY" -c 'import sys, _vormik_core; print("testing _vormik_core on Python", sys.version.split()[0])'
# The committed stubs match the built modules, and the package type-checks.
(cd build && "$PY" -m mypy.stubtest _vormik_core vormik._native \
    --allowlist "$VORMIK_ROOT/tests/stubtest_allowlist.txt")
"$PY" -m mypy --strict src/vormik
"$PY" -m pytest -q -p no:cacheprovider tests/python "$@"

if [ "${VORMIK_SKIP_SANITIZERS:-0}" = 1 ]; then
    exit 0
fi

echo "== stage 2: the same suites under AddressSanitizer and UndefinedBehaviorSanitizer"
run_logged cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORMIK_SANITIZE=ON -DVORMIK_BUILD_MODULE=ON -DVORMIK_BUILD_TESTS=ON -DVORMIK_WERROR=ON \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$PY" -DPYTHON_EXECUTABLE="$PY"
run_logged cmake --build build/sanitize
# Any report aborts the process. The interpreter's own allocations at exit
# are not this project's leaks, so leak detection is off for Python; the C++
# tests run with it on.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" ./build/sanitize/vormik_cpp_tests
# The C++ runtime is preloaded with it: the sanitizer intercepts exception
# throwing and must find libstdc++ already loaded (the interpreter does not
# link it).
ASAN_RUNTIME="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The package runs from its sources with the sanitized vormik._native beside them.
SANITIZED_PKG="$VORMIK_ROOT/build/sanitize/pkg"
rm -rf "$SANITIZED_PKG" && mkdir -p "$SANITIZED_PKG/vormik"
ln -s "$VORMIK_ROOT"/src/vormik/*.py "$VORMIK_ROOT/src/vormik/py.typed" "$SANITIZED_PKG/vormik/"
ln -s "$VORMIK_ROOT"/build/sanitize/_native*.so "$SANITIZED_PKG/vormik/"
SANITIZED_PATH="$SANITIZED_PKG:$VORMIK_ROOT/build/sanitize"
env LD_PRELOAD="$ASAN_RUNTIME" \
    ASAN_OPTIONS="abort_on_error=1:detect_leaks=0:allocator_may_return_null=1" \
    VORMIK_SANITIZED=1 PYTHONPATH="$SANITIZED_PATH" \
    "$PY" -c 'import _vormik_core, vormik._native as n
for m in (_vormik_core, n):
    assert "build/sanitize" in m.__file__, m.__file__
    print("sanitized module:", m.__file__)'
exec env LD_PRELOAD="$ASAN_RUNTIME" \
    ASAN_OPTIONS="abort_on_error=1:detect_leaks=0:allocator_may_return_null=1" \
    VORMIK_SANITIZED=1 PYTHONPATH="$SANITIZED_PATH" \
    "$PY" -m pytest -q -p no:cacheprovider tests/python "$@"
