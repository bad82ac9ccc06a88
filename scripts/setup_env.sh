#!/usr/bin/env bash
# Creates .venv (CPython 3.13 when the machine has it, else python3), installs
# the build and test dependencies, and builds and installs _vormik_core into
# it. Sourced by the other scripts; safe to run again (the build is cached
# under build/). Each step prints one line as it starts; the commands' own
# output goes to build/setup.log.
# VORMIK_EXTRAS names the package's extras to install (default: test);
# VORMIK_CPP_TESTS=1 also makes sure doctest's header is there (the C++ tests).
set -euo pipefail
# When setup began and when the package build began (for run_tests.sh's stage times).
VORMIK_SETUP_STARTED=$EPOCHREALTIME

VORMIK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$VORMIK_ROOT/.venv"
LOG="$VORMIK_ROOT/build/setup.log"
mkdir -p "$VORMIK_ROOT/build"
: > "$LOG"

usable_python() {
    "$1" -c 'import os, sys, sysconfig
ok = sys.version_info >= (3, 11) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)' >/dev/null 2>&1
}

pick_python() {
    local cand
    for cand in python3.13 /usr/bin/python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 python3; do
        if usable_python "$cand"; then echo "$cand"; return 0; fi
    done
    echo "no CPython >= 3.11 with development headers found" >&2
    return 1
}

# One line per setup step, as it starts.
step() {
    echo "[setup] $* (log: ${LOG#"$VORMIK_ROOT"/})"
}

run_logged() {
    if ! "$@" >>"$LOG" 2>&1; then
        echo "command failed: $*" >&2
        tail -n 60 "$LOG" >&2
        return 1
    fi
}

PYTHON_BIN=$(pick_python)
step "virtual environment .venv ($("$PYTHON_BIN" -c 'import sys; print("Python", sys.version.split()[0])'))"
want_version=$("$PYTHON_BIN" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ -x "$VENV/bin/python" ] && [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$want_version" ]; then
    rm -rf "$VENV"
fi
[ -x "$VENV/bin/python" ] || run_logged "$PYTHON_BIN" -m venv "$VENV"
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

# The C++ unit tests use doctest's single header from Debian's packages.
if [ "${VORMIK_CPP_TESTS:-0}" = 1 ] && [ ! -f /usr/include/doctest/doctest.h ]; then
    step "doctest-dev from Debian's packages (the C++ unit tests)"
    export DEBIAN_FRONTEND=noninteractive
    run_logged apt-get update -qq
    run_logged apt-get install -y -qq doctest-dev
fi

# Build tools first (the build runs without isolation, in this venv), then the
# package with its run-time dependencies and the extras named in
# VORMIK_EXTRAS (default: test; the main job asks for examples).
step "build tools (pybind11, scikit-build-core, cmake, ninja)"
run_logged "$PY" -m pip install -q "pybind11>=3.0" "scikit-build-core>=0.11" cmake ninja
VORMIK_BUILD_STARTED=$EPOCHREALTIME
step "dependencies and extras [${VORMIK_EXTRAS:-test}], then the build of both extension modules (several minutes the first time)"
run_logged "$PY" -m pip install -q --no-build-isolation ${VORMIK_PIP_BUILD_ARGS:-} \
    "$VORMIK_ROOT[${VORMIK_EXTRAS:-test}]"
