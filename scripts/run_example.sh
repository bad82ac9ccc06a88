#!/usr/bin/env bash
# Builds the module and runs the end-to-end example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"
exec "$PY" examples/main_job.py "$@"
