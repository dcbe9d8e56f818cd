#!/usr/bin/env bash
# One entry point for set-up, build, tests and the example. Every command does
# the set-up it needs first, idempotently:
#   tools/dev.sh setup      create .venv, install pinned dependencies, build
#   tools/dev.sh build      (re)build the extension modules incrementally
#   tools/dev.sh test [pytest args]
#   tools/dev.sh example [args]         the language-model example (examples/run_lm.py)
#   tools/dev.sh example speech [args]  the speech example (examples/run_speech.py)
#   tools/dev.sh bench [name]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
VENV="${VENV:-$ROOT/.venv}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PY="$VENV/bin/python"
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"

install_deps() {
  if [ ! -x "$PY" ]; then
    python3 -m venv "$VENV"
  fi
  local want have
  want="$(sha256sum requirements.txt | cut -d' ' -f1)"
  have="$(cat "$VENV/.requirements.sha256" 2>/dev/null || true)"
  if [ "$want" != "$have" ]; then
    # torch is pinned in requirements.txt; nothing here may pull another one.
    "$PY" -m pip install --disable-pip-version-check -q -r requirements.txt
    echo "$want" > "$VENV/.requirements.sha256"
  fi
}

build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
      -DPython_EXECUTABLE="$PY" \
      -DCMAKE_PREFIX_PATH="$("$PY" -c 'import torch.utils; print(torch.utils.cmake_prefix_path)')" \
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
