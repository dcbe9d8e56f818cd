#!/usr/bin/env bash
# One entry point for set-up, build, tests and the example. Every command does
# the set-up it needs first, idempotently:
#   tools/dev.sh setup      create the venv, install pinned dependencies, build
#   tools/dev.sh build      (re)build the extension modules incrementally
#   tools/dev.sh test [pytest args]
#   tools/dev.sh example [args]         the language-model example (examples/run_lm.py)
#   tools/dev.sh example speech [args]  the speech example (examples/run_speech.py)
#   tools/dev.sh bench [name]
# Environment (relative paths count from the current folder):
#   PYTHON     interpreter the venv is created with (default python3; 3.11 or newer)
#   VENV       the venv (default .venv in the project folder)
#   BUILD_DIR  the CMake build folder (default build in the project folder)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
absolute() { realpath -ms -- "$1"; }  # also for a folder not made yet
VENV="$(absolute "${VENV:-$ROOT/.venv}")"
BUILD_DIR="$(absolute "${BUILD_DIR:-$ROOT/build}")"
cd "$ROOT"
PY="$VENV/bin/python"
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"

die() { echo "tools/dev.sh: $*" >&2; exit 1; }
py_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

make_venv() {
  local want="${PYTHON:-python3}" version
  if [ ! -x "$PY" ]; then
    version="$(py_version "$want")" || die "PYTHON=$want does not run"
    "$want" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
      die "PYTHON=$want is Python $version; 3.11 or newer is needed"
    "$want" -m venv "$VENV"
  elif [ -n "${PYTHON:-}" ]; then
    # An existing venv keeps its interpreter: say so rather than build for another.
    version="$(py_version "$PYTHON")" || die "PYTHON=$PYTHON does not run"
    [ "$(py_version "$PY")" = "$version" ] ||
      die "$VENV is a Python $(py_version "$PY") venv, PYTHON=$PYTHON is $version; choose another VENV and BUILD_DIR"
  fi
}

install_deps() {
  make_venv
  local want have
  want="$(sha256sum requirements.txt | cut -d' ' -f1)"
  have="$(cat "$VENV/.requirements.sha256" 2>/dev/null || true)"
  if [ "$want" != "$have" ]; then
    # torch is pinned in requirements.txt; nothing here may pull another one.
    # Wheels only: no source build, so no isolated build environment either.
    "$PY" -m pip install --disable-pip-version-check -q --only-binary=:all: -r requirements.txt
    echo "$want" > "$VENV/.requirements.sha256"
  fi
}

build() {
  # A build folder serves one venv: its cache holds that interpreter and torch.
  local cached
  cached="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
  [ -z "$cached" ] || [ "$cached" = "$PY" ] ||
    die "$BUILD_DIR was configured for $cached, not $PY; choose another BUILD_DIR"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
      -DPython_EXECUTABLE="$PY" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  "$VENV/bin/cmake" --build "$BUILD_DIR" -j "$(nproc)" "$@"
}

cmd="${1:-setup}"
shift || true
case "$cmd" in
  setup) install_deps; build ;;
  build) build "$@" ;;
  test)
    install_deps; build
    exec "$PY" -m pytest "$@" ;;
  example)
    install_deps; build
    if [ "${1:-}" = "speech" ]; then
      exec "$PY" examples/run_speech.py "${@:2}"
    fi
    exec "$PY" examples/run_lm.py "$@" ;;
  bench)
    install_deps; build
    if [ $# -gt 0 ]; then
      exec "$PY" "benchmarks/$1.py" "${@:2}"
    fi
    for b in benchmarks/bench_*.py; do echo "== $b"; "$PY" "$b"; done ;;
  *) echo "usage: tools/dev.sh {setup|build|test|example|bench} [args]" >&2; exit 2 ;;
esac
