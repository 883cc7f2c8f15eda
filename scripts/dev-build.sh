#!/usr/bin/env bash
# Development build: dev-build.sh NAME [TARGET...] builds incrementally into build/NAME
# (only the named module targets when given). The modules land in build/NAME/pkgs, so
#   PYTHONPATH=build/NAME/pkgs .venv/bin/python -m pytest tests/...
# runs the tests against them without reinstalling, and `ctest --test-dir build/NAME` the C++ tests.
# QH7_JOBS caps the parallel compiles (all cores by default). Needs scripts/setup.sh to have run once.
set -euo pipefail
cd "$(dirname "$0")/.."
b="build/$1"
shift
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$b/CMakeCache.txt" ]; then
  cmake -S . -B "$b" "${gen[@]}" -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release -DQH7_CPP_TESTS=ON ${QH7_CMAKE_ARGS:-} >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$b" -j "${QH7_JOBS:-$(nproc)}" --target "$@"
else
  cmake --build "$b" -j "${QH7_JOBS:-$(nproc)}"
fi
echo "PYTHONPATH=$b/pkgs"
