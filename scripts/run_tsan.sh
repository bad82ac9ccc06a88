#!/usr/bin/env bash
# Builds the static library and the C++ unit tests with ThreadSanitizer and
# runs them: the pool's own tests and the threaded preparation, miners,
# matrix builders and tree growth at 2 and 4 threads. Any report fails the
# run. Uses cmake and ninja from the .venv that setup_env.sh creates.
set -euo pipefail
VORMIK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$VORMIK_ROOT"
export PATH="$VORMIK_ROOT/.venv/bin:$PATH"
mkdir -p build
LOG="$VORMIK_ROOT/build/tsan.log"
: > "$LOG"
build_step() {
    if ! "$@" >>"$LOG" 2>&1; then
        echo "command failed: $*" >&2
        tail -n 60 "$LOG" >&2
        return 1
    fi
}
build_step cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORMIK_TSAN=ON -DVORMIK_BUILD_MODULE=OFF -DVORMIK_BUILD_TESTS=ON -DVORMIK_WERROR=ON
build_step cmake --build build/tsan --target vormik_cpp_tests
# The files whose tests run regions on several threads (the rest run on one
# and take ten times as long under the sanitizer). halt_on_error: the first
# report ends the run with a failure.
TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1" ./build/tsan/vormik_cpp_tests \
    --source-file="*test_parallel.cpp,*test_threaded_paths.cpp,*test_hot_path_scan.cpp"
