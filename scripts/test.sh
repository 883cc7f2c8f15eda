#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
set +e
# Parallel over the cores; every test has a time-out so a hang fails fast.
.venv/bin/python -m pytest -n auto --timeout=900 "$@"
rc=$?
set -e
# Exit 5 means no tests were collected: not a failure.
[ $rc -eq 5 ] && rc=0
exit $rc
