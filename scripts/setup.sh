#!/usr/bin/env bash
# Installs everything the project needs on a fresh machine, then builds and installs it
# into .venv. Idempotent; a second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake pkg-config ccache liblzma-dev libzstd-dev libssl-dev xz-utils zstd)
# Each module adds what it needs in scripts/deps/<module>.apt and <module>.pip (one name per
# line, # comments), so modules never edit one shared list.
shopt -s nullglob
for f in scripts/deps/*.apt; do
  while read -r p _; do [[ -n "$p" && "$p" != \#* ]] && APT_PACKAGES+=("$p"); done < "$f"
done
PIP_PACKAGES=("nanobind==3.1.*" "scikit-build-core>=0.10" "pytest>=8" "hypothesis>=6" "pytest-xdist>=3" "pytest-timeout>=2")
for f in scripts/deps/*.pip; do
  while read -r p _; do [[ -n "$p" && "$p" != \#* ]] && PIP_PACKAGES+=("$p"); done < "$f"
done
shopt -u nullglob
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# shellcheck source=scripts/apt-lock.sh
. scripts/apt-lock.sh
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  for c in /usr/bin/python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  command -v python3.13 || true
}
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY=$(find_python)
  if [ -z "$PY" ]; then
    echo "setup: no Python 3.13 found; installing Debian's python3.13" >&2
    apt_get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null
    PY=/usr/bin/python3.13
  fi
  rm -rf .venv
  "$PY" -m venv .venv
fi

stamp=.venv/.deps-stamp
want="${PIP_PACKAGES[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
  echo "$want" > "$stamp"
fi

# Persistent build directory: CMake rebuilds only what changed. The C++ tests are built beside the
# modules (build/cmake/cpptests; scripts/test.sh runs them) and are not installed.
# The CI build treats every compiler warning as an error (set each run: the cache keeps it otherwise).
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
# Compiles are kept in ccache's store (CCACHE_DIR, by default in the user's cache folder), the
# sources' paths taken relative to the checkout, so another checkout compiles only what differs.
# Without a store it can write, the build compiles everything itself.
store="${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/ccache}"
if command -v ccache >/dev/null && mkdir -p "$store" 2>/dev/null && [ -w "$store" ]; then
  export CCACHE_DIR="$store" CCACHE_BASEDIR="$PWD" CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache)
else
  launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER= -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=)
fi
log=build/pip-install.log
mkdir -p build
if ! .venv/bin/pip install --disable-pip-version-check --no-build-isolation --no-deps \
     -Cbuild-dir=build/cmake -Ccmake.define.QH7_WERROR="$werror" "${launcher[@]}" \
     -Ccmake.define.QH7_CPP_TESTS=ON . >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: build failed" >&2
  exit 1
fi
echo "setup: ready (.venv)"
