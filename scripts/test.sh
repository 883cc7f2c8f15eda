#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
set +e
# The C++ tests of the modules' logic, without the interpreter.
ctest --test-dir build/cmake --output-on-failure --no-tests=ignore -j "$(nproc)"
crc=$?
# Parallel over the cores, and at least four at once: many tests wait on children, servers and
# clients, which on a small machine leaves cores idle. Every test has a time-out so a hang fails fast.
workers=$(nproc)
[ "$workers" -lt 4 ] && workers=4
.venv/bin/python -m pytest -n "$workers" --timeout=900 "$@"
rc=$?
set -e
# Exit 5 means no tests were collected: not a failure.
[ $rc -eq 5 ] && rc=0
[ $rc -eq 0 ] && rc=$crc
exit $rc
