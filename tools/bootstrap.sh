#!/usr/bin/env bash
# Sets up a fresh machine and either runs ravik or runs the test suite.
#   bash tools/bootstrap.sh [ravik arguments...]   install, then run ravik (by default
#                                                  a JSON dry run on a generated sample video)
#   bash tools/bootstrap.sh --test [pytest args...] install with test extras, run the tests
set -euo pipefail
cd "$(dirname "$0")/.."

# Standard output belongs to the command run at the end (ravik's own output,
# or the test report): everything the set-up prints goes to standard error.
exec 3>&1 1>&2

mode=run
if [[ "${1:-}" == "--test" ]]; then mode=test; shift; fi

python=${PYTHON:-}
if [[ -z "$python" ]]; then
  for candidate in python3.11 python3; do
    if command -v "$candidate" >/dev/null 2>&1 && \
       "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
      python=$candidate; break
    fi
  done
fi
[[ -n "$python" ]] || { echo "ravik needs CPython 3.11 (set PYTHON=...)" >&2; exit 1; }
python=$(command -v "$python")

# System packages: a compiler for the C++ core, Chromium and Xvfb for the
# browser flows, ffmpeg for the video tools.  Debian's own Python needs its
# headers and its venv module as packages of their own.  CMake and Ninja come
# from PyPI: into the package build's own environment, and for the tests into
# the virtual environment too.
packages=(g++ chromium xvfb xauth ffmpeg fonts-noto-cjk)
# The tests also make images with the common encoders' own tools, and legacy
# locales of their own (localedef needs the locale sources).
[[ "$mode" == test ]] && packages+=(libtiff-tools libopenjp2-tools libavif-bin locales)
if [[ "$(readlink -f "$python")" == /usr/bin/* ]]; then
  packages+=(python3.11-dev python3.11-venv)
fi
if command -v apt-get >/dev/null 2>&1; then
  sudo=""; [[ "$(id -u)" != 0 ]] && sudo="sudo"
  missing=()
  for p in "${packages[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == "install ok installed" ]] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

[[ -x .venv/bin/python ]] || "$python" -m venv .venv
.venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' || {
  echo ".venv is not a CPython 3.11 environment: remove it and run again" >&2; exit 1; }
# Everything below runs the environment's tools (python, pip, cmake, ninja).
venv="$PWD/.venv"
export PATH="$venv/bin:$PATH"
"$venv/bin/python" -m pip install --quiet --upgrade pip

if [[ "$mode" == test ]]; then
  "$venv/bin/python" -m pip install --quiet ".[test]"
  # Test-only extension modules (never installed) come from the same sources.
  "$venv/bin/cmake" -S . -B build/tests -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
  "$venv/bin/cmake" --build build/tests --target ravik_test_modules
  export RAVIK_TEST_NATIVE_DIR="$PWD/build/tests/testpkg"
  # pytest exits 5 when it collected nothing: that is a failure here too.
  exec "$venv/bin/python" -m pytest "$@" >&3 3>&-
else
  "$venv/bin/python" -m pip install --quiet .
  if (($# == 0)); then
    sample=$("$venv/bin/python" tools/make_sample.py build/sample/sample.mp4)
    set -- --json --dry-run --no-auto-generate "$PWD/$sample"
  fi
  exec "$venv/bin/ravik" "$@" >&3 3>&-
fi
