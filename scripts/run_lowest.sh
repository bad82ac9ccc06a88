#!/usr/bin/env bash
# The package's tests on the lowest supported Python (3.11) with the lowest
# release of every run-time dependency that pyproject.toml allows: each
# "name>=floor" of [project] dependencies is pinned to "name==floor", the
# other packages (the test extra) resolve to what fits beside them. The
# environment is build/lowest/venv; the native build is cached in
# build/lowest/cmake. Only the test files that use the package run here (the
# core's own tests do not depend on these packages). Extra arguments go to
# pytest.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$ROOT/build/lowest"
LOG="$OUT/lowest.log"
mkdir -p "$OUT"
: > "$LOG"
step() { echo "[lowest] $* (log: ${LOG#"$ROOT"/})"; }
run_logged() {
    if ! "$@" >>"$LOG" 2>&1; then
        echo "command failed: $*" >&2
        tail -n 60 "$LOG" >&2
        return 1
    fi
}

find_python311() {
    local cand
    for cand in python3.11 /usr/bin/python3.11 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3.11; do
        if "$cand" -c 'import os, sys, sysconfig
ok = sys.version_info[:2] == (3, 11) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)' >/dev/null 2>&1; then echo "$cand"; return 0; fi
    done
    echo "no CPython 3.11 with development headers found" >&2
    return 1
}

PYTHON311=$(find_python311)
VENV="$OUT/venv"
PY="$VENV/bin/python"
step "virtual environment build/lowest/venv ($("$PYTHON311" -c 'import sys; print("Python", sys.version.split()[0])'))"
[ -x "$PY" ] || run_logged "$PYTHON311" -m venv "$VENV"
run_logged "$PY" -m pip install -q "uv>=0.5"
UV=("$VENV/bin/uv" pip --quiet)
export UV_PYTHON="$PY"

# The floors, from pyproject.toml: every run-time dependency must name one.
FLOORS="$OUT/floors.txt"
"$PY" - "$ROOT/pyproject.toml" > "$FLOORS" <<'PYEOF'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    dependencies = tomllib.load(f)["project"]["dependencies"]
for requirement in dependencies:
    match = re.fullmatch(r"\s*([A-Za-z0-9_.\-]+)(\[[^\]]*\])?\s*>=\s*([^,;\s]+)\s*", requirement)
    if match is None:
        sys.exit(f"a run-time dependency without a plain floor: {requirement!r}")
    print(f"{match[1]}=={match[3]}")
PYEOF
step "the floors: $(tr '\n' ' ' < "$FLOORS")"

step "build tools, then the package with the test extra at those floors, and its build"
run_logged "${UV[@]}" install "pybind11>=3.0" "scikit-build-core>=0.11" cmake ninja
run_logged "${UV[@]}" install --no-build-isolation --reinstall-package vormik -c "$FLOORS" \
    -C build-dir="$OUT/cmake" "$ROOT[test]"
# The installed releases are the floors (nothing moved them up).
"$PY" - "$FLOORS" <<'PYEOF'
import sys
from importlib import metadata
from packaging.version import Version
wrong = []
for line in open(sys.argv[1]):
    name, version = line.strip().split("==")
    installed = metadata.version(name)
    print(f"  {name} {installed}")
    if Version(installed) != Version(version):
        wrong.append(f"{name} {installed} (floor {version})")
if wrong:
    sys.exit("not at their floors: " + ", ".join(wrong))
PYEOF

# The test files that use the package (they import vormik); the README's snippets.
mapfile -t FILES < <(cd "$ROOT" && grep -lE '^\s*(from|import) vormik\b' tests/python/test_*.py)
FILES+=(tests/python/test_readme.py)
step "pytest on Python 3.11: ${FILES[*]}"
cd "$ROOT"
"$PY" -m pytest -q -p no:cacheprovider --durations=10 "${FILES[@]}" "$@"
