#!/usr/bin/env bash
# One entry point for set-up, build, tests and the example. Every command does
# the set-up it needs first, idempotently:
#   tools/dev.sh setup      create the venv, install pinned dependencies, build
#   tools/dev.sh build      (re)build the extension modules incrementally
#   tools/dev.sh test [pytest args]
#   tools/dev.sh example [args]         the language-model example (examples/run_lm.py)
#   tools/dev.sh example speech [args]  the speech example (examples/run_speech.py)
#   tools/dev.sh bench [name]
# Environment (relative paths count from the current folder, as do paths given
# as arguments):
#   PYTHON     interpreter the venv is created with (default python3; 3.11 or newer)
#   VENV       the venv (default .venv in the project folder)
#   BUILD_DIR  the CMake build folder (default build in the project folder)
set -euo pipefail
CALLER="$PWD"
# Real paths throughout: the same project or venv may be reached through a link.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
absolute() { realpath -m -- "$1"; }  # also for a folder not made yet
VENV="$(absolute "${VENV:-$ROOT/.venv}")"
BUILD_DIR="$(absolute "${BUILD_DIR:-$ROOT/build}")"
case "${PYTHON:-}" in */*) PYTHON="$(realpath -ms -- "$PYTHON")" ;; esac
cd "$ROOT"
PY="$VENV/bin/python"
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"

die() { echo "tools/dev.sh: $*" >&2; exit 1; }
py_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# A venv that `python -m venv` began but did not finish (no ensurepip on the system,
# or the run was cut short) has no pip and can never install anything.
unfinished_venv() {
  [ -f "$VENV/pyvenv.cfg" ] && [ ! -f "$VENV/.requirements.sha256" ] &&
    grep -q '^command = .* -m venv ' "$VENV/pyvenv.cfg" &&
    ! grep -q -- '--without-pip' "$VENV/pyvenv.cfg" &&
    ! "$PY" -c 'import pip' 2>/dev/null
}

# Its interpreter goes first: cut short, the removal must not leave bin/python without
# pyvenv.cfg, which runs as the base interpreter and would install into it.
remove_venv() { rm -rf -- "$VENV/bin" "$VENV"; }

make_venv() {
  local want="${PYTHON:-python3}" version made=
  if unfinished_venv; then
    echo "tools/dev.sh: $VENV has no pip, a set-up did not finish; making it again" >&2
    remove_venv
  fi
  if [ ! -x "$PY" ]; then
    version="$(py_version "$want")" || die "PYTHON=$want does not run"
    "$want" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
      die "PYTHON=$want is Python $version; 3.11 or newer is needed"
    [ -e "$VENV" ] || made=1
    if ! "$want" -m venv "$VENV"; then
      # Leave nothing the next run would take for a venv.
      if [ -n "$made" ] || unfinished_venv; then remove_venv; fi
      [ -e "$VENV" ] || die "$want -m venv $VENV failed (the cause is above); nothing was kept, run again once it is fixed"
      die "$want -m venv $VENV failed (the cause is above)"
    fi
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

# A build folder serves one venv and one project: its cache holds that interpreter,
# torch and source folder. Checked before anything is installed.
check_build_dir() {
  local cache="$BUILD_DIR/CMakeCache.txt" python source
  [ -f "$cache" ] || return 0
  python="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$cache")"
  source="$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$cache")"
  if [ -n "$python" ]; then
    # The folder by its real path; bin/python itself is a link to the base interpreter.
    python="$(absolute "$(dirname "$python")")/$(basename "$python")"
    [ "$python" = "$PY" ] ||
      die "$BUILD_DIR was configured for $python, not $PY; choose another BUILD_DIR"
  fi
  [ -z "$source" ] || [ "$(absolute "$source")" = "$ROOT" ] ||
    die "$BUILD_DIR was configured for the project in $source, not $ROOT; choose another BUILD_DIR"
}

build() {
  local suffix mark
  suffix="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  mark="$ROOT/.modules${suffix%.so}"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
      -DPython_EXECUTABLE="$PY" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  # The modules of one Python version sit in the package folders, shared by every
  # build folder of that version, and load torch and BLAS from the venv that built
  # them. When another build folder (or one not noted) built them last, they are
  # dated back so that this one links them again.
  if [ "$(cat "$mark" 2>/dev/null || true)" != "$BUILD_DIR" ]; then
    find corvane flintgrad -name "*$suffix" -exec touch -c -d @1 {} +
    echo "$BUILD_DIR" > "$mark"
  fi
  "$VENV/bin/cmake" --build "$BUILD_DIR" -j "$(nproc)" "$@"
}

# Arguments that name files count from the folder the command was run in.
from_caller() { case "$1" in /*|'') printf '%s' "$1" ;; *) realpath -ms -- "$CALLER/$1" ;; esac; }
ARGS=()
caller_paths() {  # the values of --config and --checkpoint
  local a prev=
  ARGS=()
  for a in "$@"; do
    case "$prev" in --config|--checkpoint) a="$(from_caller "$a")" ;; esac
    case "$a" in --config=*|--checkpoint=*) a="${a%%=*}=$(from_caller "${a#*=}")" ;; esac
    ARGS+=("$a")
    prev="$a"
  done
}

cmd="${1:-setup}"
shift || true
case "$cmd" in setup|build|test|example|bench) ;;
  *) echo "usage: tools/dev.sh {setup|build|test|example|bench} [args]" >&2; exit 2 ;;
esac
# One set-up at a time in a tree: another would take a venv being made for an
# unfinished one, and builds of one Python version write the same modules. The
# lock goes with the process, and is let go before the command itself runs.
exec {lock}>"$ROOT/.setup.lock"
if command -v flock >/dev/null; then flock "$lock"; fi
check_build_dir
install_deps
if [ "$cmd" = build ]; then build "$@"; else build; fi
exec {lock}>&-
case "$cmd" in
  test)
    # pytest runs where the command was run, so its paths count from there; the
    # project's settings apply, and without a path it runs the project's tests.
    tests="$ROOT/tests"
    value=
    for a in "$@"; do
      # The value of -k, -m and the like names no test, even where a file has its name.
      if [ -n "$value" ]; then value=; continue; fi
      case "$a" in
        -k|-m|-p|-o|-c|-W|-r|--deselect|--ignore|--ignore-glob|--rootdir|--basetemp|--confcutdir|\
        --junitxml|--junit-xml|--maxfail|--durations|--tb|--log-level|--log-file|--import-mode|\
        --capture) value=1; continue ;;
        -*) continue ;;
      esac
      if [ -e "$(from_caller "${a%%::*}")" ]; then tests=; break; fi
    done
    cd "$CALLER"
    exec "$PY" -m pytest -c "$ROOT/pytest.ini" "$@" ${tests:+"$tests"} ;;
  example)
    caller_paths "$@"
    set -- ${ARGS[@]+"${ARGS[@]}"}
    if [ "${1:-}" = "speech" ]; then
      exec "$PY" examples/run_speech.py "${@:2}"
    fi
    exec "$PY" examples/run_lm.py "$@" ;;
  bench)
    caller_paths "$@"
    set -- ${ARGS[@]+"${ARGS[@]}"}
    if [ $# -gt 0 ]; then
      exec "$PY" "benchmarks/$1.py" "${@:2}"
    fi
    for b in benchmarks/bench_*.py; do echo "== $b"; "$PY" "$b"; done ;;
esac
