#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with Sphinx: the pages
# under docs/, the API reference from the installed package's docstrings
# (checked by numpydoc's validation) and the gallery, whose examples are run.
# Any warning fails the build (-W --keep-going reports them all first; -n
# also checks every cross-reference). Extra arguments go to sphinx-build.
#
# The environment comes from setup_env.sh with the docs extra (plus whatever
# VORMIK_EXTRAS names; run_tests.sh passes its own build arguments so that
# the package it built is reused).
set -euo pipefail
VORMIK_EXTRAS="${VORMIK_EXTRAS:+$VORMIK_EXTRAS,}docs"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$VORMIK_ROOT"
echo "building the documentation into build/docs/html"
# The gallery's outputs are made afresh: an example whose source is unchanged
# would otherwise be skipped, and its pictures taken from an older build.
rm -rf docs/auto_examples docs/_generated build/docs
MPLBACKEND=Agg "$PY" -m sphinx -b html -W --keep-going -n -q \
    -d build/docs/doctrees docs build/docs/html "$@"
echo "documentation: $VORMIK_ROOT/build/docs/html/index.html"
