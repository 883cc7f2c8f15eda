#!/usr/bin/env bash
# Builds the modules with AddressSanitizer + UBSan into build/asan and runs the given tests
# (default: the whole suite) against them. Memory faults in decoders show up here even
# where the Python tests pass.  Usage: scripts/sanitize.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
QH7_CMAKE_ARGS="-DQH7_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" scripts/dev-build.sh asan >/dev/null
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONPATH=build/asan/pkgs
# -s: a sanitizer report must reach the terminal, not pytest's captured output.
exec .venv/bin/python -m pytest -p no:cacheprovider -s "${@:-tests}"
