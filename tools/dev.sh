#!/usr/bin/env bash
# One entry point for set-up, build, tests and the example. Every command does
# the set-up it needs first, idempotently:
#   tools/dev.sh setup      create the venv, install pinned dependencies, build
#   tools/dev.sh build      (re)build the extension modules incrementally
#   tools/dev.sh test [pytest args]
#   tools/dev.sh example [args]         the language-model example (examples/run_lm.py)
#   tools/dev.sh example speech [args]  the speech example (examples/run_speech.py)
#   tools/dev.sh bench [name]
# It works on the project it sits in (tools/dev.sh there, or a link to that, from anywhere).
# Environment (relative paths count from the current folder, as do paths given
# as arguments):
#   PYTHON     interpreter the venv is created with (default python3; 3.11 or newer)
#   VENV       the venv (default .venv in the project folder)
#   BUILD_DIR  the CMake build folder (default build in the project folder)
# A venv or build folder this script made that no longer fits (moved, made for another
# Python, left unfinished) is made again, with one line saying why; one it did not make,
# or one that serves another set-up, stops the command before anything is installed.
# Bash runs it as a script of its own: sh stops at the first line it cannot read, and a
# shell that sourced it would keep its settings and exit with it.
if [ -z "${BASH_VERSION:-}" ] || (return 0 2>/dev/null); then
  echo "tools/dev.sh: must be run by bash as a script (bash tools/dev.sh ...), not by sh or with source" >&2
  return 1 2>/dev/null || exit 1
fi
set -euo pipefail
CALLER="$PWD"
# Every stop says why: the script's own message, or else this line naming the step and the
# command that failed. (A Ctrl-C reaches the trap with status 0: nothing to add.)
STEP="checking the paths"
SAID=
on_exit() {
  local status=$? failed="$BASH_COMMAND"
  [ "$status" != 0 ] && [ -z "$SAID" ] || return 0
  echo "tools/dev.sh: $STEP failed: \`${failed//$'\n'/ }\` exited with status $status" >&2
}
trap on_exit EXIT
die() { echo "tools/dev.sh: $*" >&2; SAID=1; exit 1; }
say() { echo "tools/dev.sh: $*" >&2; }

# The project is the folder above this script's tools/, found before anything is written.
# The script may be started through links (one in ~/bin, say, or a link to that): each is
# followed in turn to the first name of the script that sits in a project's tools/. So a
# copy of the project made of links (`cp -rs`) is itself the project its script is run in,
# and a copy of the script anywhere else is refused, not guessed at.
# A project's tree by its own files, which no other folder holds by chance: this script as
# its tools/dev.sh, the CMakeLists.txt of this CMake project, the support layer's settings
# header and both packages.
is_project() {  # folder, the script's folder
  [ "$2" = "${1%/}/tools" ] && [ -f "$1/tools/dev.sh" ] && [ -f "$1/csrc/support/settings.h" ] &&
    [ -f "$1/corvane/__init__.py" ] && [ -f "$1/flintgrad/__init__.py" ] &&
    grep -q '^project(corvane_flintgrad[ )]' "$1/CMakeLists.txt" 2>/dev/null
}
ROOT=
find_project() {  # the path the script was started by
  local path="$1" folder target links=0
  while :; do
    # Real paths throughout: the same project or venv may be reached through a link.
    folder="$(realpath -- "$(dirname -- "$path")")"
    ROOT="$(dirname -- "$folder")"
    if [ "$(basename -- "$path")" = dev.sh ] && is_project "$ROOT" "$folder"; then return 0; fi
    [ -L "$path" ] && [ "$links" -lt 40 ] || break
    target="$(readlink -- "$path")"
    case "$target" in /*) path="$target" ;; *) path="$folder/$target" ;; esac
    links=$((links + 1))
  done
  die "must be run from the project's tools/ folder (or through a link to the tools/dev.sh there); $ROOT, the folder above the one it is in, is not the project's"
}
[ -n "${BASH_SOURCE[0]:-}" ] || die "must be run from the project's tools/ folder, as a file (bash tools/dev.sh)"
find_project "${BASH_SOURCE[0]}"
absolute() { realpath -m -- "$1"; }  # also for a folder not made yet
VENV="$(absolute "${VENV:-$ROOT/.venv}")"
BUILD_DIR="$(absolute "${BUILD_DIR:-$ROOT/build}")"
case "${PYTHON:-}" in */*) PYTHON="$(realpath -ms -- "$PYTHON")" ;; esac

# What CMake, Ninja, the linker, venv or PYTHONPATH cannot take in these paths: the
# configure or the build fails, or every build runs all its steps again (Ninja splits
# the header paths it records at some characters). CMake reads `${…}`, `$NAME{…}` and
# `$(…)` as references; the dynamic loader reads `$ORIGIN`, `$LIB` and `$PLATFORM` (as
# whole names) in the paths of the libraries it loads, torch's in the venv among them.
# The characters after the path are refused in it too.
LOADER_NAMES='\$(ORIGIN|LIB|PLATFORM)([^A-Za-z0-9_]|$)'
unbuildable() {
  local c
  if [[ $1 =~ \$[A-Za-z0-9_]*\{ ]]; then echo "'${BASH_REMATCH[0]}'"; return 0; fi
  if [[ $1 =~ $LOADER_NAMES ]]; then echo "'\$${BASH_REMATCH[1]}'"; return 0; fi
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
# Every .cpp file under csrc/ is a module's or the support layer's source: CMake's own test
# sources in a build folder there, or packages' in a venv, would join them.
for name in VENV BUILD_DIR; do
  case "${!name}/" in "$ROOT/csrc/"*)
    die "$name=${!name} is inside the project's csrc/, whose .cpp files are all built; choose another $name" ;;
  esac
done
cd "$ROOT"
PY="$VENV/bin/python"
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"

# Silent where $1 is no command: the caller's message says so.
py_version() { command -v -- "$1" >/dev/null || return 127; "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
# What a build is made for: the version and the installation (a venv's base) it runs on.
py_identity() { "$1" -c 'import sys; print("%d.%d %s" % (*sys.version_info[:2], sys.base_prefix))'; }
has_pip() { "$PY" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("pip") is None)' 2>/dev/null; }
# Nothing where there is no pyvenv.cfg (a venv cut short before it).
cfg_value() {
  [ -f "$VENV/pyvenv.cfg" ] || return 0
  sed -n "s/^$1 *= *//p" "$VENV/pyvenv.cfg" | head -n 1
}
cache_value() {
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || return 0
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt" | head -n 1
}
# Written at configure time: what the build folder was made for (py_identity).
MADE_FOR=made-for-python.txt

# A small file written whole: to a temporary name, then renamed over the file, so that no
# run cut short leaves it partial, and a link in its place (a `cp -rs` copy's, a user's) is
# replaced rather than written through.
write_file() {  # file, line
  rm -f -- "$1.new"
  (set -C; printf '%s\n' "$2" > "$1.new")
  mv -fT -- "$1.new" "$1"
}

# What this script made: a venv or build folder whose own `mkdir` it ran gets RECORD,
# "made <folder>", before anything else is put in it, so that what a run cut short left is
# still its own. Only that is its own, and only that it ever clears. A folder that was there
# before (even empty) is used, and gets RECORD "found" before the script writes in it;
# nothing in it is ever removed.
RECORD=.setup-record

# The folder a venv or build folder was made in by this script; status 1 where the script
# did not make it (a record that is a link is another folder's).
made_in() {
  local line
  [ -f "$1/$RECORD" ] && [ ! -L "$1/$RECORD" ] || return 1
  line="$(cat -- "$1/$RECORD")" || return 1
  case "$line" in "made "?*) printf '%s' "${line#made }" ;; *) return 1 ;; esac
}
record() { write_file "$1/$RECORD" "made $1"; }
# The folder's `mkdir` and its record as one step: a Ctrl-C or kill between the two would
# leave an empty folder, which the next run could only take for one that was there. Both
# run with these signals ignored (so nothing they run is stopped half way); one that came
# meanwhile is acted on once both are done. Neither step can wait on anything.
HELD=
make_recorded() {
  local status=0
  trap 'HELD=INT' INT; trap 'HELD=TERM' TERM; trap 'HELD=HUP' HUP
  (trap '' INT TERM HUP; mkdir -- "$1" && record "$1") || status=$?
  trap - INT TERM HUP
  [ -z "$HELD" ] || kill -s "$HELD" $$
  return "$status"
}
has_no_record() { [ ! -e "$1/$RECORD" ] && [ ! -L "$1/$RECORD" ]; }
is_found() { [ -f "$1/$RECORD" ] && [ ! -L "$1/$RECORD" ] && [ "$(cat -- "$1/$RECORD")" = found ]; }
found() { is_found "$1" || write_file "$1/$RECORD" found; }
# Earlier versions made their venv and build folder in the project folder, without the record.
in_project() { case "$1/" in "$ROOT"/?*/) return 0 ;; *) return 1 ;; esac; }

# Drops the record of a folder the script made that holds nothing else, and the folder.
forget() {
  [ -z "$(find "$1" -mindepth 1 -maxdepth 1 ! -name "$RECORD" -print -quit 2>/dev/null)" ] ||
    return 0
  rm -f -- "$1/$RECORD"
  rmdir -- "$1" 2>/dev/null || true
}

# Whether a folder holds anything but empty folders (which a venv or configure cut short
# at its very start leaves), the script's own record (or the one a run cut short was
# writing) and the names given (at its top).
holds_files() {  # folder, names
  local found name names=()
  [ -d "$1" ] || return 1
  for name in "$RECORD" "$RECORD.new" "${@:2}"; do names+=(! -path "$1/$name"); done
  found="$(find "$1" -mindepth 1 ! -type d "${names[@]}" -print -quit 2>/dev/null)" ||
    return 0
  [ -n "$found" ]
}

# The script's venv: its record, or in the project folder, a venv of an earlier version,
# which had only the requirements stamp the script writes.
venv_is_ours() {
  made_in "$VENV" >/dev/null ||
    { has_no_record "$VENV" && [ -f "$VENV/.requirements.sha256" ] &&
      [ ! -L "$VENV/.requirements.sha256" ] && [ -f "$VENV/pyvenv.cfg" ] && in_project "$VENV"; }
}

# Whether pyvenv.cfg's "command = ... -m venv [options] <folder>" ends with this folder,
# by any spelling (through a link, say; venv writes it absolute); true where there is no
# such line (a venv of another tool), which says nothing either way.
cfg_names_here() {
  local rest
  rest="$(cfg_value command)"
  [ -n "$rest" ] || return 0
  while [[ $rest == *" "* ]]; do
    rest="${rest#* }"
    [[ $rest != /* ]] || [ "$(absolute "$rest")" != "$VENV" ] || return 0
  done
  return 1
}

# A venv the script began that `python -m venv` did not finish (no ensurepip on the
# system, or the run was cut short) has no pip, or no bin/activate (written after pip),
# and can never install anything.
unfinished_venv() {
  [ -f "$VENV/pyvenv.cfg" ] && [ ! -f "$VENV/.requirements.sha256" ] || return 1
  if ! grep -q -- '--without-pip' "$VENV/pyvenv.cfg" && ! has_pip; then
    WHY="has no pip, a set-up did not finish"
  elif [ ! -f "$VENV/bin/activate" ]; then
    WHY="has no bin/activate, a set-up did not finish"
  else
    return 1
  fi
}

# WHY the venv cannot serve as it is (empty: it can). Moved is judged from the record
# where there is one; a venv's scripts name the interpreter by the folder it was made in.
WHY=
venv_unfit() {  # ours: set where the script made it
  local made version runs
  WHY=
  if made="$(made_in "$VENV")"; then
    if [ "$(absolute "$made")" != "$VENV" ]; then
      WHY="was made as $made, and a venv does not work once moved"; return
    fi
  elif ! cfg_names_here; then
    WHY="was made in another folder (its pyvenv.cfg names it), and a venv does not work once moved"
    return
  fi
  [ -f "$VENV/pyvenv.cfg" ] || { WHY="has no pyvenv.cfg, a set-up did not finish"; return; }
  runs="$(py_version "$PY" 2>/dev/null)" || runs=
  # A bin/python whose interpreter is gone has no pip either: name the interpreter. With
  # no bin/python at all, a set-up or a removal stopped part way.
  if [ -n "$1" ] && { [ -n "$runs" ] || { [ ! -e "$PY" ] && [ ! -L "$PY" ]; }; }; then
    unfinished_venv && return
  fi
  # In a folder it found empty, the script's venv cut short once bin/python ran, before
  # venv's last step, bin/activate: no pip yet, or half of it.
  if [ -z "$1" ] && [ -n "$runs" ] && [ ! -f "$VENV/bin/activate" ] && is_found "$VENV"; then
    unfinished_venv && return
  fi
  if [ -z "$runs" ] && [ ! -e "$PY" ] && [ ! -L "$PY" ]; then
    WHY="has no bin/python, a set-up did not finish"; return
  fi
  if [ -z "$runs" ]; then
    WHY="has an interpreter that no longer runs (it was $(cfg_value executable))"; return
  fi
  version="$(cfg_value version)"
  version="${version%.*}"
  # Its packages are in lib/pythonX.Y of the version it was made with.
  [ -z "$version" ] || [ "$runs" = "$version" ] ||
    WHY="was made with Python $version, and its bin/python now runs Python $runs"
}

# Its interpreter goes first, and pyvenv.cfg stays: cut short, the removal must not
# leave bin/python without pyvenv.cfg, which runs as the base interpreter and would
# install into it, and what is left is a venv the next run judges as this one did (a
# venv is made again over its old pyvenv.cfg, which names the interpreter to make it with).
# The record, of this folder now, comes before the stamp goes: a venv of an earlier
# version is the script's by its stamp, and must not pass for another's when cut short.
# What a venv holds goes, with all in it; a file of the user's beside them stays.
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
  local version exe have name prefix advice leftovers=()
  STEP="judging the venv $VENV"
  [ "$VENV" != "$BUILD_DIR" ] || die "VENV and BUILD_DIR are the same folder, $VENV; choose two"
  for name in VENV BUILD_DIR; do
    [ ! -e "${!name}" ] || [ -d "${!name}" ] || die "$name=${!name} is not a folder; choose another $name"
  done
  if venv_is_ours; then
    OURS=1
    venv_unfit 1
    REMAKE_VENV="$WHY"
  elif [ -f "$VENV/pyvenv.cfg" ] && grep -q '^command = .* -m venv ' "$VENV/pyvenv.cfg"; then
    # Another's venv is never cleared: what was installed in it would go.
    venv_unfit ''
    advice="repair it"
    case "$WHY" in *", a set-up did not finish") advice="empty it" ;; esac  # what venv made, no more
    [ -z "$WHY" ] ||
      die "$VENV $WHY; tools/dev.sh did not make it, so leaves it as it is: $advice, or choose another VENV"
  fi
  # In a folder it found empty, the script's venv cut short before pyvenv.cfg left empty
  # folders and what venv writes first, the link lib64 -> lib and its .gitignore: taken up.
  # Known by what venv writes in them, so a file of the user's by these names still counts.
  if is_found "$VENV" && [ ! -e "$VENV/.requirements.sha256" ]; then
    [ "$(readlink -- "$VENV/lib64" 2>/dev/null)" != lib ] || leftovers+=(lib64)
    [ ! -f "$VENV/.gitignore" ] || [ -L "$VENV/.gitignore" ] ||
      [ "$(head -n 1 -- "$VENV/.gitignore")" != "# Created by venv; see https://docs.python.org/3/library/venv.html" ] ||
      leftovers+=(.gitignore)
  fi
  if [ -z "$REMAKE_VENV" ] && [ ! -x "$PY" ] &&
      { [ -f "$VENV/pyvenv.cfg" ] || holds_files "$VENV" ${leftovers[@]+"${leftovers[@]}"}; }; then
    [ ! -f "$VENV/pyvenv.cfg" ] || die "$PY does not run; choose another VENV"
    die "$VENV holds files and is not a venv; choose another VENV (a new or empty folder)"
  fi
  if [ -z "$REMAKE_VENV" ] && [ -x "$PY" ]; then
    # A venv made otherwise is not made again, and nothing is installed into one that
    # cannot serve.
    have="$(py_version "$PY" 2>/dev/null)" || die "$PY does not run; choose another VENV"
    # Without pyvenv.cfg beside it (a venv that lost it, an installation's own folder),
    # bin/python runs as the Python installed there, and pip would install into that.
    prefix="$("$PY" -c 'import os, sys
print(os.path.realpath(sys.prefix) if sys.prefix != sys.base_prefix else "")')"
    [ "$prefix" = "$VENV" ] ||
      die "$PY is not a venv's interpreter: it runs as the Python installed in $("$PY" -c 'import sys; print(sys.base_prefix)'), and pip would install into that; choose another VENV (a venv, or a new or empty folder)"
    "$PY" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
      die "$VENV is a Python $have venv; 3.11 or newer is needed: choose another VENV"
    has_pip ||
      die "$VENV has no pip, which installs the requirements; add it with $PY -m ensurepip (uv: uv venv --seed), or choose another VENV"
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
  if ! version="$(py_version "$MAKE_WITH")"; then
    [ -n "${PYTHON:-}" ] || [ "$MAKE_WITH" != python3 ] ||
      die "python3 (from PATH, PYTHON being unset) does not run; set PYTHON to a Python 3.11 or newer"
    die "PYTHON=$MAKE_WITH does not run"
  fi
  "$MAKE_WITH" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
    die "PYTHON=$MAKE_WITH is Python $version; 3.11 or newer is needed"
}

# Here the folder is new, holds nothing but empty folders, or is a venv of the script's
# being made again.
make_venv() {
  STEP="making the venv $VENV"
  if [ ! -d "$(dirname -- "$VENV")" ]; then
    mkdir -p -- "$(dirname -- "$VENV")"
    lock_venv  # another run may have made the venv meanwhile
  fi
  [ ! -x "$PY" ] || return 0
  if [ ! -e "$VENV" ]; then
    make_recorded "$VENV"
  elif ! made_in "$VENV" >/dev/null; then
    found "$VENV"
  fi
  "$MAKE_WITH" -m venv "$VENV" && return
  made_in "$VENV" >/dev/null ||
    die "$MAKE_WITH -m venv $VENV failed (the cause is above); the folder was there before, so what venv made in it stays"
  # Leave nothing the next run would take for a venv.
  remove_venv
  [ -e "$VENV" ] || die "$MAKE_WITH -m venv $VENV failed (the cause is above); nothing was kept, run again once it is fixed"
  die "$MAKE_WITH -m venv $VENV failed (the cause is above)"
}

install_deps() {
  local want have stamp="$VENV/.requirements.sha256"
  make_venv
  STEP="installing the requirements into $VENV"
  # One of an earlier version gets the record; another's is noted as found, so that its
  # requirements stamp never passes for the mark of the script's venvs.
  if [ -n "$OURS" ] && has_no_record "$VENV"; then
    record "$VENV"
  elif ! made_in "$VENV" >/dev/null; then
    found "$VENV"
  fi
  want="$(sha256sum requirements.txt | cut -d' ' -f1)"
  have=
  [ -L "$stamp" ] || have="$(cat -- "$stamp" 2>/dev/null || true)"
  if [ "$want" != "$have" ]; then
    # torch is pinned in requirements.txt; nothing here may pull another one.
    # Wheels only: no source build, so no isolated build environment either.
    "$PY" -m pip install --disable-pip-version-check -q --only-binary=:all: -r requirements.txt
    write_file "$stamp" "$want"
  fi
}

# WHY the build folder cannot serve as it is (empty: it can, or there is none). A build
# folder serves one venv and one project: its cache holds the folder it was made in,
# that interpreter and source folder, and MADE_FOR what the interpreter was. One that
# serves another live set-up is refused.
build_unfit() {
  local made source python was is
  WHY=
  # Its record and CMake's cache each name the folder it was made in.
  for made in "$(made_in "$BUILD_DIR")" "$(cache_value CMAKE_CACHEFILE_DIR)"; do
    if [ -n "$made" ] && [ "$(absolute "$made")" != "$BUILD_DIR" ]; then
      WHY="was made as $made, and a build folder does not work once moved"; return
    fi
  done
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || return 0
  source="$(cache_value CMAKE_HOME_DIRECTORY)"
  python="$(cache_value Python_EXECUTABLE)"
  if [ -n "$source" ] && [ "$(absolute "$source")" != "$ROOT" ]; then
    [ ! -f "$source/CMakeLists.txt" ] ||
      die "$BUILD_DIR was configured for the project in $source, not $ROOT; choose another BUILD_DIR"
    WHY="was configured for the project in $source, which is gone"; return
  fi
  if [ -n "$python" ]; then
    # The folder by its real path; bin/python itself is a link to the base interpreter.
    python="$(absolute "$(dirname -- "$python")")/$(basename -- "$python")"
    if [ "$python" != "$PY" ]; then
      [ ! -e "$python" ] ||
        die "$BUILD_DIR was configured for $python, not $PY; choose another BUILD_DIR"
      WHY="was configured for $python, which is gone"; return
    fi
  fi
  # The same venv folder may have been made again with another Python. A folder
  # configured before MADE_FOR existed has the version in CMake's own record.
  is="$(py_identity "${MAKE_WITH:-$PY}" 2>/dev/null)" || return 0
  if [ -f "$BUILD_DIR/$MADE_FOR" ]; then
    was="$(cat -- "$BUILD_DIR/$MADE_FOR")"
    [ "$was" = "$is" ] || WHY="was configured for Python ${was%% *} (${was#* }), not ${is%% *} (${is#* })"
  else
    was="$(cache_value _Python_INTERPRETER_PROPERTIES | cut -d';' -f2,3 | tr ';' .)"
    [ -z "$was" ] || [ "$was" = "${is%% *}" ] ||
      WHY="was configured for Python $was, not ${is%% *} (${is#* })"
  fi
}

# One of an earlier version gets the record first, build.ninja goes next, CMake's cache
# and MADE_FOR last: cut short, the removal leaves a folder the next run judges as this
# one did, or one it configures anew. Only what CMake, Ninja and this script write goes:
# a file of the user's in the folder stays.
remove_build() {
  made_in "$BUILD_DIR" >/dev/null || record "$BUILD_DIR"
  rm -f -- "$BUILD_DIR/build.ninja"
  rm -rf -- "$BUILD_DIR/CMakeFiles" "$BUILD_DIR/cmake_install.cmake" "$BUILD_DIR/.ninja_deps" \
    "$BUILD_DIR/.ninja_log" "$BUILD_DIR/configure.log" "$BUILD_DIR"/libcv_*.a
  rm -f -- "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/$MADE_FOR"
}

this_project() { [ "$(cache_value CMAKE_PROJECT_NAME)" = corvane_flintgrad ]; }
# The script's build folder: its record, or in the project folder, one of an earlier
# version, which had only CMake's cache of this project.
build_is_ours() {
  made_in "$BUILD_DIR" >/dev/null ||
    { has_no_record "$BUILD_DIR" && in_project "$BUILD_DIR" && this_project; }
}

REMAKE_BUILD=  # why the build folder is made again
plan_build() {
  STEP="judging the build folder $BUILD_DIR"
  build_unfit
  if build_is_ours; then REMAKE_BUILD="$WHY"; return; fi
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] && ! this_project; then
    [ -z "$WHY" ] ||
      die "$BUILD_DIR $WHY; it is not a build folder of this project: choose another BUILD_DIR"
    die "$BUILD_DIR holds a CMakeCache.txt that is not this project's; choose another BUILD_DIR (a new or empty folder)"
  fi
  [ -z "$WHY" ] ||
    die "$BUILD_DIR $WHY; tools/dev.sh did not make it, so leaves it as it is: empty it, or choose another BUILD_DIR"
  # One the script took as found holds what a configure cut short wrote there.
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && holds_files "$BUILD_DIR" && ! is_found "$BUILD_DIR"; then
    die "$BUILD_DIR holds files and is not a build folder; choose another BUILD_DIR (a new or empty folder)"
  fi
}

# Through the venv's interpreter: pip writes bin/cmake with the interpreter's path in
# double quotes, which a `$`, a backquote or a double quote in the project path breaks.
cmake() { "$PY" -m cmake "$@"; }

# The venv's own ninja; in a venv that sees its base's packages, pip leaves the base's
# in place, and its package knows where it is.
ninja_program() {
  [ ! -x "$VENV/bin/ninja" ] || { printf '%s' "$VENV/bin/ninja"; return; }
  "$PY" -c '
import importlib.metadata as m, os
for f in m.distribution("ninja").files or ():
    if f.name == "ninja" and os.access(f.locate(), os.X_OK):
        print(os.path.realpath(f.locate()))
        break' 2>/dev/null || true
}

configure() {
  local log="$BUILD_DIR/configure.log" version ninja
  STEP="configuring $BUILD_DIR"
  ninja="$(ninja_program)"
  [ -n "$ninja" ] || die "$VENV has no ninja, which requirements.txt names; install it there, or choose another VENV"
  if [ ! -e "$BUILD_DIR" ]; then
    [ -d "$(dirname -- "$BUILD_DIR")" ] || mkdir -p -- "$(dirname -- "$BUILD_DIR")"
    make_recorded "$BUILD_DIR"
  elif build_is_ours; then
    [ "$(made_in "$BUILD_DIR")" = "$BUILD_DIR" ] || record "$BUILD_DIR"
  else
    found "$BUILD_DIR"
  fi
  if cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$ninja" \
      -DPython_EXECUTABLE="$PY" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null 2>"$log"; then
    cat -- "$log" >&2
    write_file "$BUILD_DIR/$MADE_FOR" "$(py_identity "$PY")"
    return
  fi
  cat -- "$log" >&2
  if grep -q 'Could NOT find Python' "$log" && grep -q 'Python_INCLUDE_DIRS' "$log"; then
    version="$(py_version "$PY")"
    die "Python $version's C headers are missing: on Debian or Ubuntu they come with the" \
      "package python$version-dev (python3-dev for the system's python3)"
  fi
  die "$STEP failed: CMake stopped, its messages above say why"
}

build() {
  local suffix mark
  STEP="building the modules"
  suffix="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  mark="$ROOT/.modules${suffix%.so}"
  [ -f "$BUILD_DIR/build.ninja" ] || configure
  STEP="building the modules"
  # The modules of one Python version sit in the package folders, shared by every
  # build folder of that version, and load torch and BLAS from the venv that built
  # them. When another build folder (or one not noted) built them last, they are
  # dated back so that this one links them again. A module or note that is a link (in a
  # `cp -rs` copy) is another tree's: not dated through, and replaced, not written through.
  if [ "$(cat "$mark" 2>/dev/null || true)" != "$BUILD_DIR" ] || [ -L "$mark" ]; then
    find corvane flintgrad -type f -name "*$suffix" -exec touch -c -d @1 {} +
    write_file "$mark" "$BUILD_DIR"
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
  *) echo "usage: tools/dev.sh {setup|build|test|example|bench} [args]" >&2; SAID=1; exit 2 ;;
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
STEP="waiting for the turn of this tree"
exec {lock}>"$ROOT/.setup.lock"
take_turn "$lock" "this tree"
lock_venv
# Everything is judged before anything is removed or installed.
plan_venv
plan_build
check_make_with
STEP="clearing the venv $VENV"
if [ -n "$REMAKE_VENV" ]; then say "$VENV $REMAKE_VENV; making it again with $MAKE_WITH"; clear_venv; fi
STEP="clearing the build folder $BUILD_DIR"
if [ -n "$REMAKE_BUILD" ]; then say "$BUILD_DIR $REMAKE_BUILD; making it again"; remove_build; fi
install_deps
for fd in "${VENV_LOCKS[@]}"; do exec {fd}<&-; done
if [ "$cmd" = build ]; then build "$@"; else build; fi
exec {lock}>&-
STEP="running the $cmd command"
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
