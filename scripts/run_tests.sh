#!/usr/bin/env bash
# Builds everything and runs the whole test suite in stages, each but the
# first its own script:
#   1. the C++ unit tests, the stub check, mypy, then pytest against the
#      installed package (arguments go to this pytest), and the documentation
#      site, warnings as errors (scripts/build_docs.sh);
#   2. style: ruff and clang-format over the tree (scripts/check_style.sh);
#   3. the wheel: sdist and manylinux wheel, installed and smoke-tested
#      without a compiler (scripts/run_wheel.sh);
#   4. the lowest versions: Python 3.11 with every run-time dependency at its
#      floor, the package's tests (scripts/run_lowest.sh);
#   5. the library and the C++ tests rebuilt with ThreadSanitizer and the
#      threaded tests run under it (scripts/run_tsan.sh);
#   6. the library, the C++ tests and the module rebuilt with AddressSanitizer
#      and UndefinedBehaviorSanitizer, and both suites run again under them.
# Any stage failing fails the run. Each step's elapsed seconds are printed
# as it ends and again in a table at the end; the last line is pytest's
# summary.
# VORMIK_SKIP_SANITIZERS=1 runs the first stage only (quick local runs).
#
# The library is compiled six times: by the pip build, whose build tree
# (build/release) also holds the C++ unit tests; by the wheel's isolated
# build; for Python 3.11 (cached in build/lowest); with ThreadSanitizer (the
# library and C++ tests only); and with AddressSanitizer and UBSan.
set -euo pipefail

STAGE_TIMES=()
# Ends the current step at $2 (default: now): prints and records its elapsed
# seconds; the next step starts there.
stage_done() {
    local end=${2:-$EPOCHREALTIME}
    local seconds
    seconds=$(awk -v a="$stage_started" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    STAGE_TIMES+=("$(printf '%-22s %8s s' "$1" "$seconds")")
    echo "-- $1: $seconds s"
    stage_started=$end
}
# Ends the run: the table of step times, then pytest's summary line again,
# so that it stays the last line.
finish() {
    echo "== stage times"
    printf '%s\n' "${STAGE_TIMES[@]}"
    tail -n 1 "$1"
}

VORMIK_CPP_TESTS=1
VORMIK_PIP_BUILD_ARGS="-Ccmake.define.VORMIK_WERROR=ON -Ccmake.define.VORMIK_BUILD_TESTS=ON -Cbuild-dir=build/release"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"
# setup_env.sh notes when it began and when the environment was ready and the
# build (the module, the package's module and the C++ tests) began.
stage_started=$VORMIK_SETUP_STARTED
stage_done "setup" "$VORMIK_BUILD_STARTED"
stage_done "build"
PYTEST_LOG="$VORMIK_ROOT/build/pytest.log"

echo "== stage 1: C++ unit tests, pytest and the documentation"
ctest --test-dir build/release --output-on-failure
stage_done "C++ tests"
"$PY" -c 'import sys, _vormik_core; print("testing _vormik_core on Python", sys.version.split()[0])'
# The committed stubs match the built modules, and the package type-checks.
(cd build && "$PY" -m mypy.stubtest _vormik_core vormik._native \
    --allowlist "$VORMIK_ROOT/tests/stubtest_allowlist.txt")
"$PY" -m mypy --strict src/vormik
stage_done "stubtest + mypy"
"$PY" -m pytest -q -p no:cacheprovider --durations=20 tests/python "$@" | tee "$PYTEST_LOG"
stage_done "pytest"
# The documentation site, warnings as errors, on the package built above.
VORMIK_PIP_BUILD_ARGS="$VORMIK_PIP_BUILD_ARGS" VORMIK_EXTRAS="${VORMIK_EXTRAS:-test}" \
    bash scripts/build_docs.sh
stage_done "docs"

if [ "${VORMIK_SKIP_SANITIZERS:-0}" = 1 ]; then
    finish "$PYTEST_LOG"
    exit 0
fi

echo "== stage 2: style (ruff, clang-format)"
bash scripts/check_style.sh
stage_done "style check"

echo "== stage 3: the wheel, installed without a compiler"
bash scripts/run_wheel.sh
stage_done "wheel"

echo "== stage 4: Python 3.11 with the lowest allowed dependencies"
bash scripts/run_lowest.sh
stage_done "lowest versions"

echo "== stage 5: the C++ tests under ThreadSanitizer"
bash scripts/run_tsan.sh
stage_done "ThreadSanitizer"

echo "== stage 6: the same suites under AddressSanitizer and UndefinedBehaviorSanitizer"
run_logged cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORMIK_SANITIZE=ON -DVORMIK_BUILD_MODULE=ON -DVORMIK_BUILD_TESTS=ON -DVORMIK_WERROR=ON \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$PY" -DPYTHON_EXECUTABLE="$PY"
run_logged cmake --build build/sanitize
stage_done "sanitizer build"
# Any report aborts the process. The interpreter's own allocations at exit
# are not this project's leaks, so leak detection is off for Python; the C++
# tests run with it on.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" ./build/sanitize/vormik_cpp_tests
stage_done "sanitized C++ tests"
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
sanitized() {
    env LD_PRELOAD="$ASAN_RUNTIME" \
        ASAN_OPTIONS="abort_on_error=1:detect_leaks=0:allocator_may_return_null=1" \
        VORMIK_SANITIZED=1 PYTHONPATH="$SANITIZED_PATH" "$@"
}
sanitized "$PY" -c 'import _vormik_core, vormik._native as n
for m in (_vormik_core, n):
    assert "build/sanitize" in m.__file__, m.__file__
    print("sanitized module:", m.__file__)'
sanitized "$PY" -m pytest -q -p no:cacheprovider tests/python "$@" | tee "$PYTEST_LOG"
stage_done "sanitized pytest"
finish "$PYTEST_LOG"
