#!/usr/bin/env bash
# Regenerates the committed type stubs of the two extension modules from the
# installed build: src/_vormik_core-stubs/__init__.pyi and src/vormik/_native.pyi.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && "$VENV/bin/pybind11-stubgen" _vormik_core -o . && "$VENV/bin/pybind11-stubgen" vormik._native -o .)
# The generator lists __all__, which the modules do not define.
sed '/^__all__: list\[str\] = /d' "$out/_vormik_core.pyi" > "src/_vormik_core-stubs/__init__.pyi"
sed '/^__all__: list\[str\] = /d' "$out/vormik/_native.pyi" > src/vormik/_native.pyi
echo "stubs written"
