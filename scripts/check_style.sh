#!/usr/bin/env bash
# Checks the tree's style: ruff (lint and import order, configured in
# pyproject.toml) over the Python files and clang-format (.clang-format) over
# the C++ files of src/ and tests/cpp. Fails listing what differs.
#   --fix   applies both tools to the files instead (then check again).
# The tools are pinned and installed once into build/style/venv.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUFF_VERSION=0.17.7
CLANG_FORMAT_VERSION=23.1.5
TOOLS="$ROOT/build/style/venv"
LOG="$ROOT/build/style/style.log"
mkdir -p "$ROOT/build/style"
cd "$ROOT"

if ! { [ -x "$TOOLS/bin/ruff" ] && "$TOOLS/bin/ruff" --version | grep -q " $RUFF_VERSION\$" \
       && "$TOOLS/bin/clang-format" --version | grep -q " $CLANG_FORMAT_VERSION\$"; } 2>/dev/null; then
    echo "[style] ruff $RUFF_VERSION and clang-format $CLANG_FORMAT_VERSION into build/style/venv (log: build/style/style.log)"
    { [ -x "$TOOLS/bin/python" ] || python3 -m venv "$TOOLS"; } >"$LOG" 2>&1
    "$TOOLS/bin/python" -m pip install -q "ruff==$RUFF_VERSION" "clang-format==$CLANG_FORMAT_VERSION" >>"$LOG" 2>&1 \
        || { tail -n 30 "$LOG" >&2; exit 1; }
fi

# Tracked and new (not ignored) files.
list() { git ls-files --cached --others --exclude-standard -- "$@" | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done; }
mapfile -t PY_FILES < <(list '*.py')
mapfile -t CPP_FILES < <(list 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'tests/cpp/*.h')

if [ "${1:-}" = "--fix" ]; then
    "$TOOLS/bin/ruff" check --fix --quiet "${PY_FILES[@]}" || true
    "$TOOLS/bin/clang-format" -i "${CPP_FILES[@]}"
    echo "[style] ruff --fix and clang-format -i applied to ${#PY_FILES[@]} Python and ${#CPP_FILES[@]} C++ files"
fi

status=0
echo "[style] ruff over ${#PY_FILES[@]} Python files"
"$TOOLS/bin/ruff" check --quiet "${PY_FILES[@]}" || status=1
echo "[style] clang-format over ${#CPP_FILES[@]} C++ files"
"$TOOLS/bin/clang-format" --dry-run --Werror "${CPP_FILES[@]}" 2>"$LOG" || {
    status=1
    echo "clang-format would change: $(grep -oE '^[^:]+\.(cpp|hpp|h):' "$LOG" | sort -u | tr -d ':' | tr '\n' ' ')" >&2
    echo "(bash scripts/check_style.sh --fix applies it)" >&2
}
exit $status
