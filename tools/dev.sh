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
# A venv or build folder this script made that no longer fits (moved, made for another
# Python, left unfinished) is made again, with one line saying why; one it did not make,
# or one that serves another set-up, stops the command before anything is installed.
set -euo pipefail
CALLER="$PWD"
# Real paths throughout: the same project or venv may be reached through a link.
ROOT="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)"
absolute() { realpath -m -- "$1"; }  # also for a folder not made yet
VENV="$(absolute "${VENV:-$ROOT/.venv}")"
BUILD_DIR="$(absolute "${BUILD_DIR:-$ROOT/build}")"
case "${PYTHON:-}" in */*) PYTHON="$(realpath -ms -- "$PYTHON")" ;; esac

die() { echo "tools/dev.sh: $*" >&2; exit 1; }
say() { echo "tools/dev.sh: $*" >&2; }

# What CMake, Ninja, the linker, venv or PYTHONPATH cannot take in these paths: the
# configure or the build fails, or every build runs all its steps again (Ninja splits
# the header paths it records at some characters). CMake reads `${…}`, `$NAME{…}` and
# `$(…)` as references; the characters after the path are refused in it too.
unbuildable() {
  local c
  if [[ $1 =~ \$[A-Za-z0-9_]*\{ ]]; then echo "'${BASH_REMATCH[0]}'"; return 0; fi
  for c in '"' ';' '`' '*' '^' '<' '>' '|' '\' '$(' "${@:2}"; do
    case "$1" in *"$c"*) echo "'$c'"; return 0 ;; esac
  done
  case "$1" in
    *$'\t'*) echo "a tab" ;;
    *$'\n'*) echo "a line break" ;;
    *[[:cntrl:]]*) echo "a control character" ;;
    *) return 1 ;;
  esac
}
# The project's folder goes into PYTHONPATH (split at `:`) and into CMake's lists of
# sources (`[` and `]` join their entries); the venv's into those of torch's folders and
# into the linker's -Wl,-rpath,<folder> (split at `,` and `:`). A build folder is in neither.
if c="$(unbuildable "$ROOT" : '[' ']')"; then
  die "the project's path, $ROOT, holds $c, which the build cannot take; clone the project into a folder whose path has none"
fi
if c="$(unbuildable "$VENV" : , '[' ']')"; then
  die "VENV=$VENV holds $c, which the build cannot take; choose another VENV"
fi
if c="$(unbuildable "$BUILD_DIR")"; then
  die "BUILD_DIR=$BUILD_DIR holds $c, which the build cannot take; choose another BUILD_DIR"
fi
cd "$ROOT"
PY="$VENV/bin/python"
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"

# Silent where $1 is no command: the caller's message says so.
py_version() { command -v -- "$1" >/dev/null || return 127; "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
# What a build is made for: the version and the installation (a venv's base) it runs on.
py_identity() { "$1" -c 'import sys; print("%d.%d %s" % (*sys.version_info[:2], sys.base_prefix))'; }
cfg_value() { sed -n "s/^$1 *= *//p" "$VENV/pyvenv.cfg" 2>/dev/null | head -n 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null | head -n 1; }
# Written at configure time: what the build folder was made for (py_identity).
MADE_FOR=made-for-python.txt

# What this script made: a venv or build folder it makes gets RECORD, "made <folder>",
# before anything else is put in it, so that what a run cut short left is still its own.
# A venv it did not make but installs into gets "found" (its requirements stamp alone
# would otherwise pass for the mark of the script's venvs made before the record).
RECORD=.setup-record

# The folder a venv or build folder was made in by this script (empty for a record cut
# short while written); status 1 where the script did not make it.
made_in() {
  local line
  [ -f "$1/$RECORD" ] && [ ! -L "$1/$RECORD" ] || return 1
  line="$(cat -- "$1/$RECORD")" || return 1
  case "$line" in
    '') ;;
    "made "*) printf '%s' "${line#made }" ;;
    *) return 1 ;;
  esac
}
# A record that is a link (`cp -rs` of a build folder) is another folder's: replaced, not
# written through.
record() {
  [ ! -L "$1/$RECORD" ] || rm -f -- "$1/$RECORD"
  printf 'made %s\n' "$1" > "$1/$RECORD"
}

# Drops the record of a folder that holds nothing else, and the folder.
forget() {
  [ -z "$(find "$1" -mindepth 1 -maxdepth 1 ! -name "$RECORD" -print -quit 2>/dev/null)" ] ||
    return 0
  rm -f -- "$1/$RECORD"
  rmdir -- "$1" 2>/dev/null || true
}

# Whether a folder holds anything but empty folders (which a venv or configure cut short
# at its very start leaves).
holds_files() {
  local found
  [ -d "$1" ] || return 1
  found="$(find "$1" -mindepth 1 ! -type d -print -quit 2>/dev/null)" || return 0
  [ -n "$found" ]
}

# The script's venv: its record, or for one made before the record, the requirements
# stamp only this script writes.
venv_is_ours() {
  made_in "$VENV" >/dev/null ||
    { [ ! -e "$VENV/$RECORD" ] && [ ! -L "$VENV/$RECORD" ] && [ -f "$VENV/.requirements.sha256" ] &&
      [ -f "$VENV/pyvenv.cfg" ]; }
}

# Whether pyvenv.cfg's "command = ... -m venv [options] <folder>" ends with this folder,
# by any spelling (through a link, say; venv writes it absolute); true where there is no
# such line (a venv of another tool), which says nothing either way.
cfg_names_here() {
  local rest
  rest="$(sed -n 's/^command = //p' "$VENV/pyvenv.cfg" | head -n 1)"
  [ -n "$rest" ] || return 0
  while [[ $rest == *" "* ]]; do
    rest="${rest#* }"
    [[ $rest != /* ]] || [ "$(absolute "$rest")" != "$VENV" ] || return 0
  done
  return 1
}

# A venv that `python -m venv` began but did not finish (no ensurepip on the system,
# or the run was cut short) has no pip, or no bin/activate (written after pip), and
# can never install anything.
unfinished_venv() {
  [ -f "$VENV/pyvenv.cfg" ] && [ ! -f "$VENV/.requirements.sha256" ] || return 1
  if ! grep -q -- '--without-pip' "$VENV/pyvenv.cfg" && ! "$PY" -c 'import pip' 2>/dev/null; then
    echo "has no pip, a set-up did not finish"
  elif [ ! -f "$VENV/bin/activate" ]; then
    echo "has no bin/activate, a set-up did not finish"
  else
    return 1
  fi
}

# Why the venv cannot serve as it is (nothing: it can). Moved is judged from the record
# where there is one; a venv's scripts name the interpreter by the folder it was made in.
venv_unfit() {
  local made version runs
  if made="$(made_in "$VENV")"; then
    if [ -n "$made" ] && [ "$(absolute "$made")" != "$VENV" ]; then
      echo "was made as $made, and a venv does not work once moved"; return
    fi
  elif ! cfg_names_here; then
    echo "was made in another folder (its pyvenv.cfg names it), and a venv does not work once moved"
    return
  fi
  [ -f "$VENV/pyvenv.cfg" ] || { echo "has no pyvenv.cfg, a set-up did not finish"; return; }
  runs="$(py_version "$PY" 2>/dev/null)" || runs=
  # A bin/python whose interpreter is gone has no pip either: name the interpreter. With
  # no bin/python at all, a set-up or a removal stopped part way.
  if [ -n "$runs" ] || { [ ! -e "$PY" ] && [ ! -L "$PY" ]; }; then
    unfinished_venv && return
  fi
  [ -n "$runs" ] ||
    { echo "has an interpreter that no longer runs (it was $(cfg_value executable))"; return; }
  version="$(cfg_value version)"
  version="${version%.*}"
  # Its packages are in lib/pythonX.Y of the version it was made with.
  [ -z "$version" ] || [ "$runs" = "$version" ] ||
    echo "was made with Python $version, and its bin/python now runs Python $runs"
}

# Its interpreter goes first, and pyvenv.cfg stays: cut short, the removal must not
# leave bin/python without pyvenv.cfg, which runs as the base interpreter and would
# install into it, and what is left is a venv the next run judges as this one did (a
# venv is made again over its old pyvenv.cfg, which names the interpreter to make it with).
# The record, of this folder now, comes before the stamp goes: a venv made before the
# record is the script's by its stamp, and must not pass for another's when cut short.
# Only what a venv holds goes: a file of the user's that shares the folder stays.
clear_venv() {
  rm -rf -- "$VENV/bin"
  record "$VENV"
  rm -f -- "$VENV/.requirements.sha256"
  rm -rf -- "$VENV/lib" "$VENV/lib64" "$VENV/include" "$VENV/share" "$VENV/etc" "$VENV/.gitignore"
}
remove_venv() { clear_venv; rm -f -- "$VENV/pyvenv.cfg"; forget "$VENV"; }

REMAKE_VENV=  # why the venv is made again
MAKE_WITH=    # the interpreter a venv is made with
OURS=         # the script made the venv, so may clear it and make it again
plan_venv() {
  local version exe have name why
  [ "$VENV" != "$BUILD_DIR" ] || die "VENV and BUILD_DIR are the same folder, $VENV; choose two"
  for name in VENV BUILD_DIR; do
    [ ! -e "${!name}" ] || [ -d "${!name}" ] || die "$name=${!name} is not a folder; choose another $name"
  done
  if venv_is_ours; then
    OURS=1
    REMAKE_VENV="$(venv_unfit)"
  elif [ -f "$VENV/pyvenv.cfg" ] && grep -q '^command = .* -m venv ' "$VENV/pyvenv.cfg"; then
    # Another's venv is never cleared: what was installed in it would go.
    why="$(venv_unfit)"
    [ -z "$why" ] ||
      die "$VENV $why; tools/dev.sh did not make it, so leaves it as it is: repair it, or choose another VENV"
  fi
  if [ -z "$REMAKE_VENV" ] && [ ! -x "$PY" ] && { [ -f "$VENV/pyvenv.cfg" ] || holds_files "$VENV"; }; then
    [ ! -f "$VENV/pyvenv.cfg" ] || die "$PY does not run; choose another VENV"
    die "$VENV holds files and is not a venv; choose another VENV (a new or empty folder)"
  fi
  if [ -z "$REMAKE_VENV" ] && [ -x "$PY" ]; then
    # A venv made otherwise is not made again, and nothing is installed into one that
    # cannot serve.
    have="$(py_version "$PY" 2>/dev/null)" || die "$PY does not run; choose another VENV"
    "$PY" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
      die "$VENV is a Python $have venv; 3.11 or newer is needed: choose another VENV"
    # A venv that serves keeps its interpreter: say so rather than build for another.
    [ -n "${PYTHON:-}" ] || return 0
    version="$(py_version "$PYTHON")" || die "PYTHON=$PYTHON does not run"
    [ "$have" = "$version" ] ||
      die "$VENV is a Python $have venv, PYTHON=$PYTHON is $version; choose another VENV and BUILD_DIR"
    return 0
  fi
  # Made again, a venv keeps the interpreter it was made with where that still runs.
  MAKE_WITH="${PYTHON:-python3}"
  if [ -z "${PYTHON:-}" ] && [ -n "$REMAKE_VENV" ]; then
    exe="$(cfg_value executable)"
    if [ -n "$exe" ] && "$exe" -c '' 2>/dev/null; then MAKE_WITH="$exe"; fi
  fi
}

check_make_with() {
  local version
  [ -n "$MAKE_WITH" ] || return 0
  version="$(py_version "$MAKE_WITH")" || die "PYTHON=$MAKE_WITH does not run"
  "$MAKE_WITH" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
    die "PYTHON=$MAKE_WITH is Python $version; 3.11 or newer is needed"
}

# Here the folder is new, holds nothing, or is a venv of the script's being made again.
make_venv() {
  if [ ! -d "$(dirname -- "$VENV")" ]; then
    mkdir -p -- "$(dirname -- "$VENV")"
    lock_venv  # another run may have made the venv meanwhile
  fi
  [ ! -x "$PY" ] || return 0
  mkdir -p -- "$VENV"
  record "$VENV"
  if ! "$MAKE_WITH" -m venv "$VENV"; then
    # Leave nothing the next run would take for a venv.
    remove_venv
    [ -e "$VENV" ] || die "$MAKE_WITH -m venv $VENV failed (the cause is above); nothing was kept, run again once it is fixed"
    die "$MAKE_WITH -m venv $VENV failed (the cause is above)"
  fi
}

install_deps() {
  make_venv
  local want have
  # One made before the record gets it; another's is noted as found, by a rename, so that
  # no run cut short leaves it an empty record, which would pass for one of the script's.
  if [ ! -e "$VENV/$RECORD" ] && [ ! -L "$VENV/$RECORD" ]; then
    if [ -n "$OURS" ]; then
      record "$VENV"
    else
      echo found > "$VENV/$RECORD.new" && mv -f -- "$VENV/$RECORD.new" "$VENV/$RECORD"
    fi
  fi
  want="$(sha256sum requirements.txt | cut -d' ' -f1)"
  have="$(cat "$VENV/.requirements.sha256" 2>/dev/null || true)"
  if [ "$want" != "$have" ]; then
    # torch is pinned in requirements.txt; nothing here may pull another one.
    # Wheels only: no source build, so no isolated build environment either.
    "$PY" -m pip install --disable-pip-version-check -q --only-binary=:all: -r requirements.txt
    echo "$want" > "$VENV/.requirements.sha256"
  fi
}

# Why the build folder cannot serve as it is (nothing: it can, or there is none). A
# build folder serves one venv and one project: its cache holds the folder it was made
# in, that interpreter and source folder, and MADE_FOR what the interpreter was. One
# that serves another live set-up is refused.
build_unfit() {
  local made source python was is
  # Its record and CMake's cache each name the folder it was made in.
  for made in "$(made_in "$BUILD_DIR")" "$(cache_value CMAKE_CACHEFILE_DIR)"; do
    if [ -n "$made" ] && [ "$(absolute "$made")" != "$BUILD_DIR" ]; then
      echo "was made as $made, and a build folder does not work once moved"; return
    fi
  done
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || return 0
  source="$(cache_value CMAKE_HOME_DIRECTORY)"
  python="$(cache_value Python_EXECUTABLE)"
  if [ -n "$source" ] && [ "$(absolute "$source")" != "$ROOT" ]; then
    [ ! -f "$source/CMakeLists.txt" ] ||
      die "$BUILD_DIR was configured for the project in $source, not $ROOT; choose another BUILD_DIR"
    echo "was configured for the project in $source, which is gone"; return
  fi
  if [ -n "$python" ]; then
    # The folder by its real path; bin/python itself is a link to the base interpreter.
    python="$(absolute "$(dirname -- "$python")")/$(basename -- "$python")"
    if [ "$python" != "$PY" ]; then
      [ ! -e "$python" ] ||
        die "$BUILD_DIR was configured for $python, not $PY; choose another BUILD_DIR"
      echo "was configured for $python, which is gone"; return
    fi
  fi
  # The same venv folder may have been made again with another Python. A folder
  # configured before MADE_FOR existed has the version in CMake's own record.
  is="$(py_identity "${MAKE_WITH:-$PY}" 2>/dev/null)" || return 0
  if [ -f "$BUILD_DIR/$MADE_FOR" ]; then
    was="$(cat "$BUILD_DIR/$MADE_FOR")"
    [ "$was" = "$is" ] || echo "was configured for Python ${was%% *} (${was#* }), not ${is%% *} (${is#* })"
  else
    was="$(cache_value _Python_INTERPRETER_PROPERTIES | cut -d';' -f2,3 | tr ';' .)"
    [ -z "$was" ] || [ "$was" = "${is%% *}" ] ||
      echo "was configured for Python $was, not ${is%% *} (${is#* })"
  fi
}

# build.ninja goes first, CMake's cache and MADE_FOR last: cut short, the removal leaves
# a folder the next run judges as this one did, or one it configures anew. Only what
# CMake, Ninja and this script write goes: a file of the user's in the folder stays.
remove_build() {
  rm -f -- "$BUILD_DIR/build.ninja"
  rm -rf -- "$BUILD_DIR/CMakeFiles" "$BUILD_DIR/cmake_install.cmake" "$BUILD_DIR/.ninja_deps" \
    "$BUILD_DIR/.ninja_log" "$BUILD_DIR/configure.log" "$BUILD_DIR"/libcv_*.a
  rm -f -- "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/$MADE_FOR"
  forget "$BUILD_DIR"
}

REMAKE_BUILD=  # why the build folder is made again
# The script's build folder: its record, or for one made before the record, a CMake cache
# (one of another project is refused below).
plan_build() {
  if ! made_in "$BUILD_DIR" >/dev/null && [ ! -f "$BUILD_DIR/CMakeCache.txt" ] &&
      holds_files "$BUILD_DIR"; then
    die "$BUILD_DIR holds files and is not a build folder; choose another BUILD_DIR (a new or empty folder)"
  fi
  REMAKE_BUILD="$(build_unfit)"
  [ -z "$REMAKE_BUILD" ] || made_in "$BUILD_DIR" >/dev/null ||
    [ "$(cache_value CMAKE_PROJECT_NAME)" = corvane_flintgrad ] ||
    die "$BUILD_DIR $REMAKE_BUILD; it is not a build folder of this project: choose another BUILD_DIR"
}

# Through the venv's interpreter: pip writes bin/cmake with the interpreter's path in
# double quotes, which a `$`, a backquote or a double quote in the project path breaks.
cmake() { "$PY" -m cmake "$@"; }

configure() {
  local log="$BUILD_DIR/configure.log" version
  mkdir -p -- "$BUILD_DIR"
  record "$BUILD_DIR"
  if cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
      -DPython_EXECUTABLE="$PY" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null 2>"$log"; then
    cat -- "$log" >&2
    py_identity "$PY" > "$BUILD_DIR/$MADE_FOR"
    return
  fi
  cat -- "$log" >&2
  if grep -q 'Could NOT find Python' "$log" && grep -q 'Python_INCLUDE_DIRS' "$log"; then
    version="$(py_version "$PY")"
    say "Python $version's C headers are missing: on Debian or Ubuntu they come with the" \
      "package python$version-dev (python3-dev for the system's python3)"
  fi
  exit 1
}

build() {
  local suffix mark
  suffix="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  mark="$ROOT/.modules${suffix%.so}"
  [ -f "$BUILD_DIR/build.ninja" ] || configure
  # The modules of one Python version sit in the package folders, shared by every
  # build folder of that version, and load torch and BLAS from the venv that built
  # them. When another build folder (or one not noted) built them last, they are
  # dated back so that this one links them again.
  if [ "$(cat "$mark" 2>/dev/null || true)" != "$BUILD_DIR" ]; then
    find corvane flintgrad -name "*$suffix" -exec touch -c -d @1 {} +
    echo "$BUILD_DIR" > "$mark"
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)" "$@"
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
take_turn() {  # fd, what waits
  if command -v flock >/dev/null && ! flock -n "$1"; then
    say "waiting for another set-up of $2 to finish"
    flock "$1"
  fi
}
# Trees may share a venv: one at a time judges it, makes it or installs into it. The
# venv may not exist yet, so the lock is on the nearest folder above it that does; the
# run that makes the folders above it locks its parent too, as a run started later does.
VENV_LOCKS=()
lock_venv() {
  local above fd locked=
  while :; do
    above="$(dirname -- "$VENV")"
    while [ ! -d "$above" ]; do above="$(dirname -- "$above")"; done
    [ "$above" != "$locked" ] || return 0
    exec {fd}<"$above"
    VENV_LOCKS+=("$fd")
    take_turn "$fd" "$VENV"
    # The run we waited for may have made folders below it, whose lock later runs
    # take: that one too, top down, so two runs never judge the venv at once.
    locked="$above"
  done
}
exec {lock}>"$ROOT/.setup.lock"
take_turn "$lock" "this tree"
lock_venv
# Everything is judged before anything is removed or installed.
plan_venv
plan_build
check_make_with
if [ -n "$REMAKE_VENV" ]; then say "$VENV $REMAKE_VENV; making it again with $MAKE_WITH"; clear_venv; fi
if [ -n "$REMAKE_BUILD" ]; then say "$BUILD_DIR $REMAKE_BUILD; making it again"; remove_build; fi
install_deps
for fd in "${VENV_LOCKS[@]}"; do exec {fd}<&-; done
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
