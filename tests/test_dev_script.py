"""tools/dev.sh on a copy of the project, with stand-ins for the interpreter, the venv's
Python and CMake: nothing is installed or built, and no network is needed. The copy
lives in a folder whose path holds a space and a letter outside ASCII, as users' do."""
import fcntl
import importlib.metadata
import importlib.util
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading

import pytest

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL = sys.executable
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
VERSION = "%d.%d" % sys.version_info[:2]
MADE_FOR = "made-for-python.txt"  # what tools/dev.sh notes in a build folder it configures
RECORD = ".setup-record"  # what tools/dev.sh writes in a venv or build folder it makes
# Another Python version than this one, for stand-ins.
OTHER = (3, 12, 1) if sys.version_info[:2] == (3, 13) else (3, 13, 0)
OTHER_VERSION = "%d.%d" % OTHER[:2]


def q(path):
    return shlex.quote(str(path))


# PYTHON that fails as Debian's does without python3-venv: the folder and its python
# link are made, pip is not.
NO_ENSUREPIP = f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then
  {q(REAL)} -m venv --without-pip "$3" && sed -i 's/ --without-pip//' "$3/pyvenv.cfg"
  echo "The virtual environment was not created successfully because ensurepip is not available." >&2
  exit 1
fi
exec {q(REAL)} "$@"
"""

# A Python that makes stand-in venvs (pyvenv.cfg as `python -m venv` writes it, bin/python a
# copy of itself, bin/cmake.real the CMake below, which bin/cmake and `-m cmake` run),
# records the modules and scripts it is asked to run, and runs -c with the real interpreter
# made to report this one's version and installation.
STAND_IN_PYTHON = r"""#!/bin/bash
if [ "$1 ${2:-}" = "-m venv" ]; then
  mkdir -p "$3/bin" && cp "$0" "$3/bin/python" && : > "$3/bin/activate"
  # bin/cmake as pip writes it: a shell line naming the interpreter, then Python.
  printf '%s\n' '#!/bin/sh' "'''exec' \"$3/bin/python\" \"\$0\" \"\$@\"" "' '''" \
    "import os, sys; os.execv(sys.argv[0] + '.real', sys.argv)" > "$3/bin/cmake"
  chmod +x "$3/bin/cmake" && cp @CMAKE@ "$3/bin/cmake.real"
  [ ! -e "${0%/*}/ninja" ] || ln -s "${0%/*}/ninja" "$3/bin/ninja"
  printf '%s\n' "home = @BASE@/bin" "version = @VERSION@" "executable = $0" \
    "command = $0 -m venv $3" > "$3/pyvenv.cfg"
  exit
fi
[ "$1 ${2:-}" != "-m cmake" ] || exec "$(dirname "$0")/cmake.real" "${@:3}"
case "$1" in -m|*.py) printf '%s\n' "$PWD" "$@" >> @LOG@; exit 0 ;; esac
if [ "$1" = -c ]; then
  # A venv's interpreter runs as the venv (its sys.prefix) only beside its pyvenv.cfg.
  prefix=@BASE@ venv="$(cd "${0%/*}/.." && pwd)"
  [ ! -f "$venv/pyvenv.cfg" ] || prefix="$venv"
  exec @REAL@ -c "import sys; sys.version_info = @INFO@; sys.base_prefix = @BASE_REPR@
sys.prefix = sys.argv.pop(1); exec(sys.argv.pop(1))" "$prefix" "${@:2}"
fi
exec @REAL@ "$@"
"""

# CMake: records how it is called; configuring writes the cache entries tools/dev.sh reads.
STAND_IN_CMAKE = r"""#!/bin/bash
printf '%s\n' cmake "$@" >> @LOG@
if [ "$1" = -S ]; then
  py=
  for a; do case "$a" in -DPython_EXECUTABLE=*) py="${a#*=}" ;; esac; done
  printf '%s\n' "CMAKE_HOME_DIRECTORY:INTERNAL=$2" "CMAKE_CACHEFILE_DIR:INTERNAL=$4" \
    "CMAKE_PROJECT_NAME:STATIC=corvane_flintgrad" "Python_EXECUTABLE:UNINITIALIZED=$py" \
    > "$4/CMakeCache.txt"
  : > "$4/build.ninja"
fi
"""

# What CMake 4.5 prints when the Python it is given has no C headers.
CMAKE_NO_HEADERS = """\
CMake Error at /x/share/cmake-4.5/Modules/FindPackageHandleStandardArgs.cmake:290 (message):
  Could NOT find Python (missing: Python_INCLUDE_DIRS Development.Module)
  (found suitable version "3.11.7", minimum required is "3.11")
"""
CMAKE_NO_COMPILER = """\
CMake Error at CMakeLists.txt:2 (project):
  No CMAKE_CXX_COMPILER could be found.
"""


def script(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def stand_in_python(path, log, version=None, base=None):
    """A stand-in interpreter at `path`; by default of this Python's version and installation."""
    info = tuple(version or sys.version_info[:3]) + ("final", 0)
    base = base or sys.base_prefix
    cmake = script(path.parent / "cmake", STAND_IN_CMAKE.replace("@LOG@", q(log)))
    return script(path, STAND_IN_PYTHON.replace("@CMAKE@", q(cmake)).replace("@LOG@", q(log))
                  .replace("@REAL@", q(REAL)).replace("@INFO@", repr(info))
                  .replace("@BASE_REPR@", repr(base)).replace("@BASE@", base)
                  .replace("@VERSION@", "%d.%d.%d" % info[:3]))


def environ(**env):
    environ = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VENV", "BUILD_DIR")}
    environ.update(env)
    return environ


def run(args, cwd, **env):
    return subprocess.run(["bash", *args], cwd=cwd, env=environ(**env), capture_output=True,
                          text=True, timeout=120)


def notes(result):
    """The lines tools/dev.sh itself printed."""
    return [line for line in result.stderr.splitlines() if line.startswith("tools/dev.sh: ")]


@pytest.fixture(autouse=True)
def no_python3_on_path(tmp_path_factory, monkeypatch):
    """tools/dev.sh makes a venv with python3 from PATH where nothing else names one; here
    that must never be the real one, which would install for real."""
    guard = tmp_path_factory.getbasetemp() / "python3 guard"
    if not guard.exists():
        script(guard / "python3", "#!/bin/sh\necho 'python3 from PATH ran' >&2\nexit 1\n")
    monkeypatch.setenv("PATH", f"{guard}:{os.environ['PATH']}")


# The files by which tools/dev.sh knows the project's tree, besides itself.
PROJECT_FILES = ("CMakeLists.txt", "csrc/support/settings.h", "corvane/__init__.py",
                 "flintgrad/__init__.py")


@pytest.fixture
def project(tmp_path):
    """A copy of the project without a venv or a build folder."""
    proj = tmp_path.resolve() / "my projects é" / "proj"
    for name in ("tools/dev.sh", "requirements.txt", "pytest.ini", *PROJECT_FILES):
        (proj / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(PROJECT, name), proj / name)
    for folder in ("tests", "examples"):
        (proj / folder).mkdir()
    (proj / "tests" / "test_x.py").write_text("")
    return proj


@pytest.fixture
def python3(project):
    """The stand-in interpreter; what it and the venv's python and cmake run goes to
    calls.log beside the project, so that a moved project still reports there."""
    return stand_in_python(project.parent / "my tools" / "python3", project.parent / "calls.log")


@pytest.fixture
def set_up(project, python3):
    """The project as `tools/dev.sh setup` leaves it: a venv whose python and cmake record
    how they are called, and a configured build folder."""
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    (project.parent / "calls.log").unlink()
    return project


def calls(project):
    log = project.parent / "calls.log"
    return log.read_text().splitlines() if log.exists() else []


def has(sequence, part):
    return any(sequence[i:i + len(part)] == part for i in range(len(sequence)))


def configured(build, project, python):
    """The build folder was configured anew, for this project and interpreter."""
    cache = (build / "CMakeCache.txt").read_text().splitlines()
    return (f"CMAKE_CACHEFILE_DIR:INTERNAL={build}" in cache
            and f"CMAKE_HOME_DIRECTORY:INTERNAL={project}" in cache
            and f"Python_EXECUTABLE:UNINITIALIZED={python}" in cache)


@pytest.mark.parametrize("command", ["setup", "build", "test"])
def test_a_venv_that_fails_to_be_made_is_not_left_behind(project, command):
    python = script(project.parent / "python3", NO_ENSUREPIP)
    r = run(["tools/dev.sh", command], project, PYTHON=str(python))
    assert r.returncode == 1
    assert "ensurepip is not available" in r.stderr
    assert f"-m venv {project}/.venv failed (the cause is above)" in r.stderr
    assert not (project / ".venv").exists()


@pytest.mark.parametrize("flag, pip, cut, remade", [
    ("", False, None, "has no pip"),  # made by `python -m venv` whose ensurepip failed
    (" --without-pip", False, None, None),  # made without pip on purpose: kept
    ("", False, "bin", "has no pip"),  # a removal cut short: its interpreter goes first
    ("", True, "bin/activate", "has no bin/activate"),  # cut short after ensurepip
    (" --without-pip", False, "bin/activate", "has no bin/activate"),
])
def test_a_venv_left_unfinished_is_made_again(project, flag, pip, cut, remade):
    subprocess.run([REAL, "-m", "venv", "--without-pip", project / ".venv"], check=True)
    (project / ".venv" / RECORD).write_text(f"made {project / '.venv'}\n")  # as the script made it
    cfg = project / ".venv" / "pyvenv.cfg"
    cfg.write_text(cfg.read_text().replace(" --without-pip", flag))
    if pip:
        site = subprocess.run([project / ".venv" / "bin" / "python", "-c",
                               "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True).stdout.strip()
        os.mkdir(os.path.join(site, "pip"))
        open(os.path.join(site, "pip", "__init__.py"), "w").close()
    if cut == "bin":
        shutil.rmtree(project / ".venv" / "bin")
    elif cut:
        (project / ".venv" / cut).unlink()
    python = script(project.parent / "python3", NO_ENSUREPIP)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python))
    assert r.returncode == 1
    made_again = f"{remade}, a set-up did not finish; making it again with {python}"
    assert (f"tools/dev.sh: {project}/.venv {made_again}" in notes(r)) == bool(remade), r.stderr
    assert (project / ".venv").exists() != bool(remade)


@pytest.mark.parametrize("cache_lines, other, message", [
    (["Python_EXECUTABLE:FILEPATH={other}/.venv/bin/python"], ".venv/bin/python",
     "build was configured for {other}/.venv/bin/python, not {proj}/.venv/bin/python; "
     "choose another BUILD_DIR"),
    (["CMAKE_HOME_DIRECTORY:INTERNAL={other}"], "CMakeLists.txt",
     "build was configured for the project in {other}, not {proj}; choose another BUILD_DIR"),
    (["CMAKE_PROJECT_NAME:STATIC=another", "CMAKE_CACHEFILE_DIR:INTERNAL={other}/build"], None,
     "build was made as {other}/build, and a build folder does not work once moved; "
     "it is not a build folder of this project: choose another BUILD_DIR"),
])
def test_a_build_folder_of_another_set_up_is_refused_before_the_install(
        project, python3, cache_lines, other, message):
    # Another clone's live venv or sources, or another CMake project's folder: never removed.
    elsewhere = project.parent / "other clone"
    if other:
        (elsewhere / other).parent.mkdir(parents=True, exist_ok=True)
        (elsewhere / other).write_text("")
    (project / "build").mkdir()
    cache = project / "build" / "CMakeCache.txt"
    cache.write_text("".join(line.format(other=elsewhere) + "\n" for line in cache_lines))
    python = script(project.parent / "toucher" / "python3",
                    f"#!/bin/bash\ntouch {q(project)}/python-ran\n")
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python))
    assert r.returncode == 1
    assert message.format(proj=project, other=elsewhere) in r.stderr
    assert not (project / ".venv").exists() and not (project / "python-ran").exists()
    assert cache.exists()
    # The advice, followed as it reads, works.
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), BUILD_DIR="build-2")
    assert r.returncode == 0 and notes(r) == [], r.stderr


@pytest.mark.parametrize("entry, value, reason", [
    ("Python_EXECUTABLE", "{gone}/.venv/bin/python",
     "was configured for {gone}/.venv/bin/python, which is gone"),
    ("CMAKE_HOME_DIRECTORY", "{gone}", "was configured for the project in {gone}, which is gone"),
    ("CMAKE_CACHEFILE_DIR", "{gone}/build",  # `mv build ...`: CMake refuses a moved cache
     "was made as {gone}/build, and a build folder does not work once moved"),
])
def test_a_build_folder_that_serves_nothing_else_is_made_again(set_up, entry, value, reason):
    gone = set_up.parent / "gone"
    cache = set_up / "build" / "CMakeCache.txt"
    cache.write_text("".join(f"{entry}:INTERNAL={value.format(gone=gone)}\n"
                             if line.startswith(entry + ":") else line + "\n"
                             for line in cache.read_text().splitlines()))
    r = run(["tools/dev.sh", "build"], set_up)
    assert r.returncode == 0, r.stderr
    assert notes(r) == [
        f"tools/dev.sh: {set_up}/build {reason.format(gone=gone)}; making it again"]
    assert has(calls(set_up), ["cmake", "-S", str(set_up), "-B", str(set_up / "build")])
    assert configured(set_up / "build", set_up, set_up / ".venv" / "bin" / "python")


@pytest.mark.parametrize("how", ["move", "copy"])
def test_a_moved_project_makes_again_what_belongs_to_the_old_place(set_up, python3, how):
    new = set_up.parent / "p moved é"
    (shutil.move if how == "move" else shutil.copytree)(set_up, new)
    r = run(["tools/dev.sh", "test"], new)
    assert r.returncode == 0, r.stderr
    assert notes(r) == [
        f"tools/dev.sh: {new}/.venv was made as {set_up}/.venv, and a venv does not work once "
        f"moved; making it again with {python3}",
        f"tools/dev.sh: {new}/build was made as {set_up}/build, and a build folder does not "
        f"work once moved; making it again"]
    assert f"command = {python3} -m venv {new}/.venv\n" in (new / ".venv" / "pyvenv.cfg").read_text()
    assert configured(new / "build", new, new / ".venv" / "bin" / "python")
    assert has(calls(new), [str(new), "-m", "pytest", "-c", f"{new}/pytest.ini", f"{new}/tests"])
    # The next command, and a copy's original, find all in its place.
    for where in (new, set_up) if how == "copy" else (new,):
        r = run(["tools/dev.sh", "build"], where)
        assert r.returncode == 0 and notes(r) == [], r.stderr


def test_a_build_folder_copied_as_links_leaves_the_original_as_it_is(set_up):
    # `cp -rs build build-2`: every file a link into build, its record and a file of the
    # user's included. cp made build-2, so nothing in it is the script's to remove.
    (set_up / "build" / "notes.txt").write_text("mine")
    subprocess.run(["cp", "-rs", set_up / "build", set_up / "build-2"], check=True)
    before = [tree(set_up / "build"), tree(set_up / "build-2")]
    r = run(["tools/dev.sh", "build"], set_up, BUILD_DIR="build-2")
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {set_up}/build-2 was made as {set_up}/build, and a build "
                        f"folder does not work once moved; tools/dev.sh did not make it, so leaves "
                        f"it as it is: empty it, or choose another BUILD_DIR"]
    assert [tree(set_up / "build"), tree(set_up / "build-2")] == before
    assert calls(set_up) == []
    for build in ("build-3", "build"):
        r = run(["tools/dev.sh", "build"], set_up, BUILD_DIR=build)
        assert r.returncode == 0 and notes(r) == [], r.stderr


def cut_short(command, cwd, **env):
    """tools/dev.sh run until something in it sends Ctrl-C, as a terminal does, to it all."""
    # Its own session, so the signal reaches no test runner; the default action for
    # SIGINT, which a runner started with it ignored would otherwise hand down.
    return subprocess.run(["bash", "tools/dev.sh", command], cwd=cwd, capture_output=True,
                          text=True, timeout=60, start_new_session=True,
                          preexec_fn=lambda: [signal.signal(n, signal.SIG_DFL)
                                              for n in (signal.SIGINT, signal.SIGTERM)],
                          env=environ(**env))


@pytest.mark.parametrize("sig", ["INT", "TERM"])  # Ctrl-C, or a kill sent to the whole command
@pytest.mark.parametrize("interrupted_at", range(1, 5))
def test_a_set_up_cut_short_just_after_it_makes_a_folder_is_taken_up(project, python3, tmp_path,
                                                                      interrupted_at, sig):
    # The signal just after the n-th mkdir: the venv's parent, the venv, its bin (by venv), the
    # build folder. The venv's and the build folder's own mkdir are not stopped before the
    # record of what they made is written; the run stops just after it.
    venv = project.parent / "venvs" / "v"
    count = tmp_path / "mkdir.count"
    script(tmp_path / "interrupting bin" / "mkdir", f"""#!/bin/bash
{q(shutil.which("mkdir"))} "$@" || exit
n=$(( $(cat {q(count)} 2>/dev/null || echo 0) + 1 )); echo $n > {q(count)}
if [ $n = {interrupted_at} ]; then kill -{sig} 0; sleep 3; fi
""")
    cut = cut_short("setup", project, PYTHON=str(python3), VENV=str(venv),
                    PATH=f"{tmp_path}/interrupting bin:{os.environ['PATH']}")
    assert cut.returncode == -getattr(signal, "SIG" + sig), cut.stderr
    assert int(count.read_text()) == interrupted_at
    made = {2: venv, 4: project / "build"}.get(interrupted_at)
    if made:
        assert tree(made) == {RECORD: f"made {made}\n".encode()}
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(venv))
    assert r.returncode == 0, r.stderr
    assert all("making it again" in n for n in notes(r)), r.stderr
    assert configured(project / "build", project, venv / "bin" / "python")
    for folder in (venv, project / "build"):
        assert (folder / RECORD).read_text() == f"made {folder}\n"


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("recorded", [True, False])  # False: as made before the record
@pytest.mark.parametrize("interrupted_at", range(1, 9))
def test_making_a_moved_project_again_recovers_from_ctrl_c(set_up, python3, tmp_path,
                                                           interrupted_at, recorded, when):
    # Ctrl-C, as a terminal sends it to the whole command, before or just after the n-th rm
    # of the removals.
    if not recorded:
        for folder in (".venv", "build"):
            (set_up / folder / RECORD).unlink()
    new = set_up.parent / "p moved é"
    shutil.move(set_up, new)
    packages = new / ".venv" / "lib" / "python3" / "site-packages"
    packages.mkdir(parents=True)
    (packages / "torch.py").write_text("")
    count = tmp_path / "rm.count"
    script(tmp_path / "interrupting bin" / "rm", f"""#!/bin/bash
n=$(( $(cat {q(count)} 2>/dev/null || echo 0) + 1 )); echo $n > {q(count)}
if [ $n = {interrupted_at} ] && [ {when} = before ]; then kill -INT 0; sleep 10; fi
{q(shutil.which("rm"))} "$@" || exit
if [ $n = {interrupted_at} ]; then kill -INT 0; sleep 10; fi
""")
    cut = cut_short("build", new, PATH=f"{tmp_path}/interrupting bin:{os.environ['PATH']}")
    assert cut.returncode != 0 and int(count.read_text()) == interrupted_at, cut.stderr
    r = run(["tools/dev.sh", "build"], new)
    assert r.returncode == 0, r.stderr
    venv, build = new / ".venv", new / "build"
    assert f"command = {python3} -m venv {venv}\n" in (venv / "pyvenv.cfg").read_text()
    assert not (venv / "lib").exists()
    assert configured(build, new, venv / "bin" / "python")
    assert (build / MADE_FOR).read_text() == f"{VERSION} {sys.base_prefix}\n"
    for folder in (venv, build):
        assert (folder / RECORD).read_text() == f"made {folder}\n"


@pytest.mark.parametrize("record", ["note", "cache", "same python"])
def test_a_venv_made_again_with_another_python_makes_the_build_folder_again(set_up, python3,
                                                                          record):
    build = set_up / "build"
    if record == "cache":  # configured before the note: CMake's own record of the interpreter
        (build / MADE_FOR).unlink()
        with open(build / "CMakeCache.txt", "a") as f:
            f.write("_Python_INTERPRETER_PROPERTIES:INTERNAL=Python;%d;%d;%d;64;;cpython;abi3\n"
                    % sys.version_info[:3])
    shutil.rmtree(set_up / ".venv")
    python = python3 if record == "same python" else stand_in_python(
        set_up.parent / "other python" / "python3", set_up.parent / "calls.log",
        version=OTHER, base="/opt/other python")
    r = run(["tools/dev.sh", "setup"], set_up, PYTHON=str(python))
    assert r.returncode == 0, r.stderr
    if record == "same python":  # the same build serves the venv made again
        assert notes(r) == [] and not has(calls(set_up), ["cmake", "-S"])
        return
    was = VERSION + (f" ({sys.base_prefix})" if record == "note" else "")
    assert notes(r) == [f"tools/dev.sh: {build} was configured for Python {was}, "
                        f"not {OTHER_VERSION} (/opt/other python); making it again"]
    assert (build / MADE_FOR).read_text() == f"{OTHER_VERSION} /opt/other python\n"
    assert configured(build, set_up, set_up / ".venv" / "bin" / "python")


def test_python_that_contradicts_a_venv_stops_with_advice_that_works(set_up):
    python = stand_in_python(set_up.parent / "other python" / "python3",
                             set_up.parent / "calls.log", version=OTHER, base="/opt/other")
    r = run(["tools/dev.sh", "setup"], set_up, PYTHON=str(python))
    assert r.returncode == 1
    assert (f"{set_up}/.venv is a Python {VERSION} venv, PYTHON={python} is {OTHER_VERSION}; "
            f"choose another VENV and BUILD_DIR") in r.stderr
    assert calls(set_up) == []
    r = run(["tools/dev.sh", "setup"], set_up, PYTHON=str(python), VENV=".venv-other",
            BUILD_DIR="build-other")
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert configured(set_up / "build-other", set_up, set_up / ".venv-other" / "bin" / "python")


@pytest.mark.parametrize("setting, folder, what", [
    ("BUILD_DIR", "my files", "a build folder"),
    ("BUILD_DIR", ".", "a build folder"),  # the project itself
    ("VENV", "my files", "a venv"),
    ("VENV", ".", "a venv"),
])
def test_a_folder_holding_files_is_never_made_a_venv_or_a_build_folder(project, python3, setting,
                                                                        folder, what):
    # Made one, it would later be made again, and a remake takes what the folder holds.
    (project.parent / "my files").mkdir()
    (project.parent / "my files" / "notes.txt").write_text("mine")
    target = (project / ".." / folder if folder == "my files" else project / folder).resolve()
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **{setting: str(target)})
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {target} holds files and is not {what}; choose another "
                        f"{setting} (a new or empty folder)"]
    assert (project.parent / "my files" / "notes.txt").read_text() == "mine"
    assert not (project / ".venv").exists() and not (target / "pyvenv.cfg").exists()
    assert not (target / "CMakeCache.txt").exists() and calls(project) == []


@pytest.mark.parametrize("env, message", [
    ({"VENV": "both", "BUILD_DIR": "both"},
     "VENV and BUILD_DIR are the same folder, {proj}/both; choose two"),
    ({"VENV": "pytest.ini"}, "VENV={proj}/pytest.ini is not a folder; choose another VENV"),
    ({"BUILD_DIR": "pytest.ini"},
     "BUILD_DIR={proj}/pytest.ini is not a folder; choose another BUILD_DIR"),
    # Every .cpp file there is built: CMake's test sources, or packages', would be too.
    ({"BUILD_DIR": "csrc/corvane/b"}, "BUILD_DIR={proj}/csrc/corvane/b is inside the project's "
                                      "csrc/, whose .cpp files are all built; choose another BUILD_DIR"),
    ({"VENV": "csrc/flintgrad/v"}, "VENV={proj}/csrc/flintgrad/v is inside the project's csrc/, "
                                   "whose .cpp files are all built; choose another VENV"),
    # csrc/ itself.
    ({"BUILD_DIR": "csrc"}, "BUILD_DIR={proj}/csrc is inside the project's csrc/, whose .cpp "
                            "files are all built; choose another BUILD_DIR"),
    ({"VENV": "csrc"}, "VENV={proj}/csrc is inside the project's csrc/, whose .cpp files are "
                       "all built; choose another VENV"),
])
def test_a_venv_or_build_folder_that_cannot_be_one_is_refused_first(project, python3, env,
                                                                      message):
    sources = tree(project / "csrc")
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **env)
    assert r.returncode == 1
    assert notes(r) == ["tools/dev.sh: " + message.format(proj=project)]
    assert not (project / "both").exists() and not (project / ".venv").exists()
    assert tree(project / "csrc") == sources
    assert calls(project) == []


@pytest.mark.parametrize("venv_made", ["again", "again, failing first"])
def test_a_users_file_in_a_venv_or_build_folder_made_again_stays(set_up, python3, venv_made):
    for folder in (".venv", "build"):
        (set_up / folder / "notes.txt").write_text("mine")
    new = set_up.parent / "p moved é"
    shutil.move(set_up, new)
    if venv_made == "again, failing first":  # the venv begun is removed, the user's file stays
        failing = script(new.parent / "python without ensurepip" / "python3", NO_ENSUREPIP)
        r = run(["tools/dev.sh", "build"], new, PYTHON=str(failing))
        assert r.returncode == 1 and "ensurepip is not available" in r.stderr
        assert (new / ".venv" / "notes.txt").read_text() == "mine"
        assert sorted(os.listdir(new / ".venv")) == [RECORD, "notes.txt"]
        r = run(["tools/dev.sh", "build"], new, PYTHON=str(python3))
        assert notes(r)[0] == (f"tools/dev.sh: {new}/.venv has no pyvenv.cfg, a set-up did not "
                               f"finish; making it again with {python3}"), r.stderr
    else:
        r = run(["tools/dev.sh", "build"], new)
    assert r.returncode == 0, r.stderr
    assert len(notes(r)) == 2 and all("making it again" in n for n in notes(r))
    for folder in (".venv", "build"):
        assert (new / folder / "notes.txt").read_text() == "mine"
    assert f"command = {python3} -m venv {new}/.venv\n" in (new / ".venv" / "pyvenv.cfg").read_text()
    assert configured(new / "build", new, new / ".venv" / "bin" / "python")


@pytest.mark.parametrize("change, reason", [
    ("gone", "has an interpreter that no longer runs (it was {python})"),
    ("other", "was made with Python {version}, and its bin/python now runs Python {other}"),
])
def test_a_venv_whose_interpreter_changed_under_it_is_made_again(set_up, python3, change,
                                                                  reason):
    # Its base interpreter removed, or replaced by another version at the same path.
    bin_python = set_up / ".venv" / "bin" / "python"
    bin_python.unlink()
    if change == "gone":
        bin_python.symlink_to(set_up.parent / "removed python")
    else:
        stand_in_python(bin_python, set_up.parent / "calls.log", version=OTHER)
    r = run(["tools/dev.sh", "build"], set_up)
    assert r.returncode == 0, r.stderr
    assert notes(r) == [f"tools/dev.sh: {set_up}/.venv "
                        f"{reason.format(python=python3, version=VERSION, other=OTHER_VERSION)}; "
                        f"making it again with {python3}"]
    assert has(calls(set_up), [str(set_up), "-m", "pip", "install"])
    assert not has(calls(set_up), ["cmake", "-S"])  # the build folder still fits


@pytest.mark.parametrize("venv, reason", [
    ("3.10", "{venv} is a Python 3.10 venv; 3.11 or newer is needed: choose another VENV"),
    ("not by venv", "{venv}/bin/python does not run; choose another VENV"),  # virtualenv, uv
])
def test_a_venv_that_cannot_serve_and_is_not_ours_to_remake_is_refused(set_up, venv, reason):
    (set_up / ".venv" / RECORD).write_text("found\n")  # one another tool made
    cfg = set_up / ".venv" / "pyvenv.cfg"
    bin_python = set_up / ".venv" / "bin" / "python"
    bin_python.unlink()
    if venv == "3.10":
        stand_in_python(bin_python, set_up.parent / "calls.log", version=(3, 10, 1))
        cfg.write_text(re.sub(r"(?m)^version = .*$", "version = 3.10.1", cfg.read_text()))
    else:
        cfg.write_text("home = /gone/bin\nversion_info = 3.11.7.final.0\n")
        bin_python.symlink_to(set_up.parent / "removed python")
    r = run(["tools/dev.sh", "build"], set_up)
    assert r.returncode == 1
    assert notes(r) == ["tools/dev.sh: " + reason.format(venv=set_up / ".venv")]
    assert calls(set_up) == [] and (set_up / ".venv" / "bin" / "activate").exists()


def tree(folder):
    """Every entry under `folder` and what it holds: a file's bytes, a link's target."""
    entries = {}
    for where, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(where, name)
            entries[os.path.relpath(path, folder)] = (
                os.readlink(path) if os.path.islink(path) else
                None if os.path.isdir(path) else open(path, "rb").read())
    return entries


def users_venv(folder, python3, *options):
    """A venv the user made with `python -m venv` (without pip, for speed), holding a script
    and a package of theirs; its bin/python is the stand-in, recording what it runs."""
    subprocess.run([REAL, "-m", "venv", "--without-pip", *options, folder], check=True)
    (folder / "bin" / "python").unlink()
    shutil.copy(python3, folder / "bin" / "python")
    shutil.copy(python3.parent / "cmake", folder / "bin" / "cmake.real")
    (folder / "bin" / "myhook.sh").write_text("echo mine\n")
    next((folder / "lib").glob("python3*/site-packages")).joinpath("six.py").write_text("# mine\n")
    return folder


@pytest.mark.parametrize("made, change, outcome", [
    ("by the user", "moved", "refused"),
    # From "my env" to <project>/env: its pyvenv.cfg's line ends with " env".
    ("by the user, in a folder named with a space", "moved", "refused"),
    ("by the user", "interpreter gone", "refused"),
    ("by the user, with pip", "interpreter gone", "refused"),  # pip goes with the interpreter
    ("by the user, then set up", "moved", "refused"),  # its requirements stamp, written then
    # Earlier versions wrote the stamp into every venv they installed into, and made their
    # own in the project folder: only there does the stamp mark it the script's.
    ("by a set-up before the record, in the project", "moved", "made again"),
    ("by a set-up before the record, in the project", None, "recorded"),
    ("by a set-up before the record", "moved", "refused"),
    ("by a set-up before the record", None, "found"),
    ("by a set-up before the record, with no command line", None, "found"),  # uv's, say
])
def test_only_a_venv_the_script_made_is_cleared(project, python3, made, change, outcome):
    where = project if "in the project" in made else project.parent
    venv = users_venv(where / ("my env" if "space" in made else "myenv"), python3)
    cfg = venv / "pyvenv.cfg"
    if made == "by the user, with pip":  # as made; the stand-in has none to import
        cfg.write_text(cfg.read_text().replace(" --without-pip", ""))
    elif "no command line" in made:
        cfg.write_text(re.sub(r"(?m)^command = .*\n", "", cfg.read_text()))
    if made == "by the user, then set up":
        r = run(["tools/dev.sh", "setup"], project, VENV=str(venv))
        assert r.returncode == 0 and notes(r) == [], r.stderr
        assert (venv / ".requirements.sha256").exists() and (venv / RECORD).read_text() == "found\n"
        (project.parent / "calls.log").unlink()
    elif made.startswith("by a set-up before the record"):
        (venv / ".requirements.sha256").write_text(
            subprocess.run(["sha256sum", "requirements.txt"], cwd=project, capture_output=True,
                           text=True, check=True).stdout.split()[0] + "\n")
    if change == "moved":
        venv = venv.rename(project / "env" if "space" in made else where / "myenv2")
    elif change == "interpreter gone":  # an upgraded pyenv version, say
        (venv / "bin" / "python").unlink()
        (venv / "bin" / "python").symlink_to(project.parent / "removed python")
    before = tree(venv)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(venv),
            BUILD_DIR=str(project.parent / "b1"))
    if outcome == "refused":
        reason = {"moved": "was made in another folder (its pyvenv.cfg names it), and a venv "
                           "does not work once moved",
                  "interpreter gone": "has an interpreter that no longer runs (it was "
                                      f"{getattr(sys, '_base_executable', REAL)})"}[change]
        assert r.returncode == 1
        assert r.stderr == (f"tools/dev.sh: {venv} {reason}; tools/dev.sh did not make it, so "
                            f"leaves it as it is: repair it, or choose another VENV\n")
        assert tree(venv) == before
        assert calls(project) == [] and not (project.parent / "b1").exists()
        return
    assert r.returncode == 0, r.stderr
    if outcome == "found":  # used as it is, and noted as found
        assert notes(r) == [] and tree(venv) == {**before, RECORD: b"found\n"}
        return
    assert (venv / RECORD).read_text() == f"made {venv}\n"
    if outcome == "recorded":
        assert notes(r) == [] and tree(venv) == {**before, RECORD: f"made {venv}\n".encode()}
    else:
        assert notes(r) == [f"tools/dev.sh: {venv} was made in another folder (its pyvenv.cfg "
                            f"names it), and a venv does not work once moved; making it again "
                            f"with {python3}"]
        assert f"command = {python3} -m venv {venv}\n" in (venv / "pyvenv.cfg").read_text()


@pytest.mark.parametrize("setting, what", [("VENV", "a venv"), ("BUILD_DIR", "a build folder")])
def test_an_empty_record_is_no_mark_of_the_script(project, python3, setting, what):
    # The script writes its record whole, to another name first: an empty one is not its own.
    folder = project.parent / "my files"
    for name in ("bin/mytool", "lib/x.so", ".gitignore", RECORD):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("" if name == RECORD else "mine\n")
    before = tree(folder)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **{setting: str(folder)})
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {folder} holds files and is not {what}; choose another "
                        f"{setting} (a new or empty folder)"]
    assert tree(folder) == before and calls(project) == []


def test_a_record_that_is_a_link_is_no_mark_of_the_script(set_up):
    # `cp -rs proj copy`: the copy's venv holds links to the original's files, its record and
    # requirements stamp among them; cp made it, and nothing in it is the script's to clear.
    copy = set_up.parent / "copy"
    subprocess.run(["cp", "-rs", set_up, copy], check=True)
    before = [tree(set_up / ".venv"), tree(copy / ".venv")]
    r = run(["tools/dev.sh", "build"], copy)
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {copy}/.venv was made in another folder (its pyvenv.cfg "
                        f"names it), and a venv does not work once moved; tools/dev.sh did not "
                        f"make it, so leaves it as it is: repair it, or choose another VENV"]
    assert [tree(set_up / ".venv"), tree(copy / ".venv")] == before and calls(set_up) == []


@pytest.mark.parametrize("inside", [[], ["share/fonts", "etc", "mydata"]])
def test_a_folder_that_was_there_stays_when_venv_fails_in_it(project, python3, inside):
    # An empty folder of the user's, reached through a link, given as VENV; venv fails in it
    # as the README's example does. Neither it nor what it held is removed.
    folder = project.parent / "my venv"
    folder.mkdir()
    folder.chmod(0o750)
    for name in inside:
        (folder / name).mkdir(parents=True)
    link = project.parent / "venv link"
    link.symlink_to(folder)
    failing = script(project.parent / "python without ensurepip" / "python3", NO_ENSUREPIP)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(failing), VENV=str(link))
    assert r.returncode == 1 and "ensurepip is not available" in r.stderr
    assert notes(r) == [f"tools/dev.sh: {failing} -m venv {folder} failed (the cause is above); "
                        f"the folder was there before, so what venv made in it stays"]
    assert link.resolve() == folder and folder.stat().st_mode & 0o777 == 0o750
    assert all((folder / name).is_dir() for name in inside)
    # The next command names what the venv lacks, and leaves it as it is.
    before = tree(folder)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(link))
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {folder} has no pip, which installs the requirements; add "
                        f"it with {folder}/bin/python -m ensurepip (uv: uv venv --seed), or "
                        f"choose another VENV"]
    assert tree(folder) == before and calls(project) == []


def test_a_build_folder_that_was_there_is_taken_up_after_a_configure_cut_short(set_up, python3):
    # An empty folder of the user's as BUILD_DIR; CMake is stopped once it has written some of
    # its files, before its cache. The next command configures it, removing nothing.
    build = set_up.parent / "my build"
    build.mkdir()
    real_cmake = set_up / ".venv" / "bin" / "cmake.real"
    script(real_cmake, '#!/bin/bash\nmkdir "$4/CMakeFiles" && echo x > "$4/CMakeFiles/CMakeOutput.log"\n'
                       'kill -INT 0; sleep 10\n')
    cut = cut_short("build", set_up, BUILD_DIR=str(build))
    assert cut.returncode != 0 and not (build / "CMakeCache.txt").exists(), cut.stderr
    shutil.copy(python3.parent / "cmake", real_cmake)
    r = run(["tools/dev.sh", "build"], set_up, BUILD_DIR=str(build))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert configured(build, set_up, set_up / ".venv" / "bin" / "python")
    assert (build / RECORD).read_text() == "found\n"
    assert (build / "CMakeFiles" / "CMakeOutput.log").read_text() == "x\n"


@pytest.mark.parametrize("kind, message", [
    # A venv that lost its pyvenv.cfg, or a Python installation's own folder: bin/python runs
    # as the Python installed there, and pip would install into that.
    *((kind, "{venv}/bin/python is not a venv's interpreter: it runs as the Python installed in "
             "{base}, and pip would install into that; choose another VENV (a venv, or a new "
             "or empty folder)") for kind in ("no pyvenv.cfg", "an installation's own folder")),
    ("without pip", "{venv} has no pip, which installs the requirements; add it with "
                    "{venv}/bin/python -m ensurepip (uv: uv venv --seed), or choose another VENV"),
    ("uv's, without --seed", "{venv} has no pip, which installs the requirements; add it with "
                             "{venv}/bin/python -m ensurepip (uv: uv venv --seed), or choose "
                             "another VENV"),
])
def test_an_interpreter_that_cannot_install_into_its_venv_is_refused_first(project, python3, kind,
                                                                          message):
    venv = project.parent / "env"
    base = sys.base_prefix
    if kind == "no pyvenv.cfg":
        (venv / "bin").mkdir(parents=True)
        shutil.copy(python3, venv / "bin" / "python")
    elif kind == "an installation's own folder":
        base = str(venv)
        stand_in_python(venv / "bin" / "python", project.parent / "calls.log", base=base)
    else:
        subprocess.run([REAL, "-m", "venv", "--without-pip", venv], check=True)
    if kind.startswith("uv"):
        (venv / "pyvenv.cfg").write_text(
            f"home = {os.path.dirname(getattr(sys, '_base_executable', REAL))}\n"
            f"implementation = CPython\nuv = 0.9.2\nversion_info = {sys.version.split()[0]}\n"
            f"include-system-site-packages = false\n")
    before = tree(venv)
    r = run(["tools/dev.sh", "setup"], project, VENV=str(venv))
    assert r.returncode == 1
    assert notes(r) == ["tools/dev.sh: " + message.format(venv=venv, base=base)]
    assert tree(venv) == before and calls(project) == [] and not (project / "build").exists()


def test_a_venv_that_sees_its_bases_ninja_builds_with_it(project, python3):
    # With --system-site-packages and ninja in the base, pip takes that one as installed and
    # puts none in the venv's bin/.
    try:
        ninja = next(os.path.realpath(f.locate())
                     for f in importlib.metadata.distribution("ninja").files if f.name == "ninja")
    except (importlib.metadata.PackageNotFoundError, StopIteration):
        pytest.skip("needs the ninja package a set-up installs")
    venv = users_venv(project.parent / "env", python3, "--system-site-packages")
    r = run(["tools/dev.sh", "setup"], project, VENV=str(venv))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert not (venv / "bin" / "ninja").exists()
    assert has(calls(project), ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"])


def test_files_the_script_writes_in_a_users_venv_replace_links(project, python3):
    # Links of the user's, named as the script's files, to files outside the venv.
    venv = users_venv(project.parent / "env", python3)
    outside = project.parent / "outside"
    outside.mkdir()
    names = (RECORD + ".new", ".requirements.sha256")
    for name in names:
        (outside / name).write_text("theirs\n")
        (venv / name).symlink_to(outside / name)
    r = run(["tools/dev.sh", "setup"], project, VENV=str(venv))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert [(outside / name).read_text() for name in names] == ["theirs\n"] * 2
    assert not (venv / names[0]).exists() and not (venv / names[0]).is_symlink()
    assert not (venv / names[1]).is_symlink() and (venv / RECORD).read_text() == "found\n"
    assert has(calls(project), [str(project), "-m", "pip", "install"])


@pytest.mark.parametrize("whose", ["the user's, with a prompt", "the user's, through a link",
                                   "the script's, in a path"])
def test_a_venv_in_its_place_is_kept_whatever_its_command_line_holds(project, python3, whose):
    # pyvenv.cfg's "command = ... -m venv --prompt=\"my \"dev\" env\" <folder>",
    # "command = ... -m venv <link>/lv" or "command = ... -m venv <folder holding ' -m venv '>"
    # names the folder all the same.
    if whose == "the user's, with a prompt":
        venv = users_venv(project.parent / "pv", python3, "--prompt", 'my "dev" env')
        env = {"VENV": str(venv)}
    elif whose == "the user's, through a link":  # given by its real path
        (project.parent / "real").mkdir()
        (project.parent / "link").symlink_to(project.parent / "real")
        users_venv(project.parent / "link" / "lv", python3)
        venv = project.parent / "real" / "lv"
        env = {"VENV": str(venv)}
    else:
        project = project.rename(project.parent / "p -m venv q")
        venv = project / ".venv"
        env = {}
    for attempt in range(3):
        r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **env)
        assert r.returncode == 0 and notes(r) == [], r.stderr
        if attempt == 0:
            (venv / "bin" / "mine.txt").write_text("mine")
            before = tree(venv)
    assert tree(venv) == before


@pytest.mark.parametrize("setting, name, message, recorded", [
    # Each a file of the user's, named as one a venv, CMake or the script writes.
    ("VENV", ".gitignore", "{dir} holds files and is not a venv; choose another VENV "
                           "(a new or empty folder)", False),
    ("VENV", "pyvenv.cfg", "{dir}/bin/python does not run; choose another VENV", False),
    ("VENV", "lib64/notes.txt", "{dir} holds files and is not a venv; choose another VENV "
                                "(a new or empty folder)", False),
    ("BUILD_DIR", "configure.log", "{dir} holds files and is not a build folder; choose "
                                   "another BUILD_DIR (a new or empty folder)", False),
    ("BUILD_DIR", MADE_FOR, "{dir} holds files and is not a build folder; choose another "
                            "BUILD_DIR (a new or empty folder)", False),
    ("BUILD_DIR", "CMakeFiles/keep.txt", "{dir} holds files and is not a build folder; choose "
                                         "another BUILD_DIR (a new or empty folder)", False),
    ("BUILD_DIR", "CMakeCache.txt", "{dir} holds a CMakeCache.txt that is not this project's; "
                                    "choose another BUILD_DIR (a new or empty folder)", False),
    # What the script's own venv or configure cut short leaves: taken up again.
    ("VENV", ".gitignore", "{dir} has no pyvenv.cfg, a set-up did not finish; making it again "
                           "with {python}", True),
    ("BUILD_DIR", "CMakeFiles/keep.txt", None, True),
])
def test_a_folder_holding_only_names_a_set_up_writes_is_refused(project, python3, setting, name,
                                                                 message, recorded):
    folder = project.parent / "my files"
    (folder / name).parent.mkdir(parents=True)
    (folder / name).write_text("mine\n")
    if recorded:
        (folder / RECORD).write_text(f"made {folder}\n")
    before = tree(folder)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **{setting: str(folder)})
    expected = [f"tools/dev.sh: {message.format(dir=folder, python=python3)}"] if message else []
    assert notes(r) == expected, r.stderr
    if recorded:
        assert r.returncode == 0
        if setting == "BUILD_DIR":
            assert configured(folder, project, project / ".venv" / "bin" / "python")
        else:
            assert (folder / "bin" / "activate").exists()
        return
    assert r.returncode == 1
    assert tree(folder) == before
    assert calls(project) == [] and not (project / ".venv").exists()


# PYTHON whose `python -m venv` is cut short (Ctrl-C) once it has made the venv's first
# folders, before pyvenv.cfg.
CUT_SHORT_VENV = f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then
  mkdir -p "$3/bin" "$3/lib/python{VERSION}/site-packages"
  kill -INT 0; sleep 10
fi
exec {q(REAL)} "$@"
"""


@pytest.mark.parametrize("recorded", [True, False])  # False: as a set-up before the record left it
def test_a_venv_cut_short_before_its_pyvenv_cfg_is_taken_up_again(project, python3, recorded):
    cut_short_python = script(project.parent / "cut short" / "python3", CUT_SHORT_VENV)
    cut = cut_short("setup", project, PYTHON=str(cut_short_python))
    venv = project / ".venv"
    assert cut.returncode != 0 and not (venv / "pyvenv.cfg").exists(), cut.stderr
    assert (venv / RECORD).read_text() == f"made {venv}\n"
    if not recorded:
        (venv / RECORD).unlink()
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3))
    assert r.returncode == 0, r.stderr
    assert notes(r) == ([f"tools/dev.sh: {venv} has no pyvenv.cfg, a set-up did not finish; "
                         f"making it again with {python3}"] if recorded else [])
    assert (venv / "bin" / "activate").exists()
    assert (venv / RECORD).read_text() == (f"made {venv}\n" if recorded else "found\n")


# PYTHON whose `python -m venv` is this Python's venv, cut short (Ctrl-C, to the whole command)
# where it would run the EnvBuilder step @STEP@. Without pip but where the step is pip's,
# whose files it cuts short half way: the package is there, not what it imports.
CUT_SHORT_REAL_VENV = f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then
  exec {q(REAL)} -c 'import glob, os, signal, sys, time, venv
step = sys.argv.pop(1)
def cut(self, context, *args):
    if step == "_setup_pip":
        pip = glob.glob(os.path.join(context.env_dir, "lib", "python*", "site-packages"))[0]
        os.mkdir(os.path.join(pip, "pip"))
        open(os.path.join(pip, "pip", "__init__.py"), "w").close()
    os.kill(0, signal.SIGINT)
    time.sleep(10)
    sys.exit(1)  # venv goes no further in any case
setattr(venv.EnvBuilder, step, cut)
sys.exit(venv.main(([] if step == "_setup_pip" else ["--without-pip"]) + sys.argv[1:]))' @STEP@ "$3"
fi
exec {q(REAL)} "$@"
"""


@pytest.mark.parametrize("step, what", [
    ("ensure_directories", "only the record"),
    # Its folders, and the link lib64 (and on 3.13 .gitignore) that venv makes first.
    ("create_configuration", "no pyvenv.cfg"),
    ("setup_python", "no bin/python"),  # pyvenv.cfg written
    # bin/python runs; venv's last step, bin/activate, is not there.
    ("_setup_pip", "no bin/activate"),  # half of pip
    ("setup_scripts", "no bin/activate"),  # --without-pip
])
def test_a_venv_cut_short_in_a_users_empty_folder(project, python3, step, what):
    # An empty folder of the user's as VENV: the script notes it as found, then venv is cut
    # short. Before pyvenv.cfg, what is there is what the script began: the next command takes
    # it up. After it, the folder might be a venv of the user's: left as it is, with advice.
    folder = project.parent / "my venv"
    folder.mkdir()
    cutting = script(project.parent / "cut short" / "python3",
                     CUT_SHORT_REAL_VENV.replace("@STEP@", step))
    cut = cut_short("setup", project, PYTHON=str(cutting), VENV=str(folder))
    assert cut.returncode != 0, cut.stderr
    assert (folder / RECORD).read_text() == "found\n"
    left = tree(folder)
    assert (len(left) == 1) == (what == "only the record"), left
    assert ("pyvenv.cfg" in left) == (what in ("no bin/python", "no bin/activate"))
    assert (folder / "bin" / "python").exists() == (what == "no bin/activate")
    assert not (folder / "bin" / "activate").exists()
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(folder))
    if what in ("no bin/python", "no bin/activate"):
        assert r.returncode == 1
        assert notes(r) == [f"tools/dev.sh: {folder} has {what}, a set-up did not finish; "
                            f"tools/dev.sh did not make it, so leaves it as it is: empty it, or "
                            f"choose another VENV"]
        assert tree(folder) == left and calls(project) == []
        # The advice, followed as it reads, works.
        for entry in folder.iterdir():
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
        r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(folder))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert (folder / "bin" / "activate").exists() and (folder / RECORD).read_text() == "found\n"
    assert configured(project / "build", project, folder / "bin" / "python")


@pytest.mark.parametrize("name, kind, content", [
    (".gitignore", "file", "*\n"),
    (".gitignore", "link", "# Created by venv; see https://docs.python.org/3/library/venv.html\n*\n"),
    ("lib64", "link", "/usr/lib"),
])
def test_a_users_own_file_by_a_name_venv_writes_first_still_counts(project, python3, name, kind,
                                                                   content):
    # Noted as found and cut short, then given a file of the user's by one of those names:
    # only what venv itself writes there is taken for its leftovers.
    folder = project.parent / "my venv"
    folder.mkdir()
    (folder / RECORD).write_text("found\n")
    if kind == "link" and name == "lib64":
        os.symlink(content, folder / name)
    elif kind == "link":
        (project.parent / "theirs").write_text(content)
        os.symlink(project.parent / "theirs", folder / name)
    else:
        (folder / name).write_text(content)
    left = tree(folder)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), VENV=str(folder))
    assert r.returncode == 1
    assert notes(r) == [f"tools/dev.sh: {folder} holds files and is not a venv; choose another "
                        f"VENV (a new or empty folder)"]
    assert tree(folder) == left and calls(project) == []


@pytest.mark.parametrize("setting", ["VENV", "BUILD_DIR"])
def test_a_users_empty_folder_cut_short_while_noted_as_found_is_taken_up(project, python3,
                                                                         tmp_path, setting):
    # Ctrl-C between writing the record "found" and renaming it over its name leaves the
    # record's temporary file alone in the user's folder: still the empty folder it was.
    folder = project.parent / "my folder"
    folder.mkdir()
    script(tmp_path / "interrupting bin" / "mv", f"""#!/bin/bash
[ "$3" != {q(folder / (RECORD + ".new"))} ] || {{ kill -INT 0; sleep 3; }}
exec {q(shutil.which("mv"))} "$@"
""")
    cut = cut_short("setup", project, PYTHON=str(python3), **{setting: str(folder)},
                    PATH=f"{tmp_path}/interrupting bin:{os.environ['PATH']}")
    assert cut.returncode == -signal.SIGINT, cut.stderr
    assert tree(folder) == {RECORD + ".new": b"found\n"}
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python3), **{setting: str(folder)})
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert (folder / RECORD).read_text() == "found\n" and RECORD + ".new" not in tree(folder)
    if setting == "VENV":
        assert (folder / "bin" / "activate").exists()
    else:
        assert configured(folder, project, project / ".venv" / "bin" / "python")


@pytest.mark.parametrize("command", ["setup", "build", "test"])
def test_a_venv_holding_only_its_record_is_made_again_by_the_readmes_commands(project, python3,
                                                                              command):
    # Cut short between the record and pyvenv.cfg. The README's commands leave PYTHON unset:
    # the venv is made again with python3 from PATH, here the stand-in.
    venv = project / ".venv"
    venv.mkdir()
    (venv / RECORD).write_text(f"made {venv}\n")
    r = run(["tools/dev.sh", command], project, PATH=f"{python3.parent}:{os.environ['PATH']}")
    assert r.returncode == 0, r.stderr
    assert notes(r) == [f"tools/dev.sh: {venv} has no pyvenv.cfg, a set-up did not finish; "
                        f"making it again with python3"]
    assert (venv / "bin" / "activate").exists() and (venv / RECORD).read_text() == f"made {venv}\n"


@pytest.mark.parametrize("tool, step", [
    ("realpath", "checking the paths"),
    ("sed", "judging the venv {venv}"),  # reading pyvenv.cfg
    ("sha256sum", "installing the requirements into {venv}"),
])
def test_an_unexpected_failure_ends_with_a_line_naming_the_step(set_up, tmp_path, tool, step):
    # A command of the script's failing where nothing expects it (as sed on a pyvenv.cfg
    # that is not there once did) stops it, and says where.
    script(tmp_path / "failing bin" / tool, "#!/bin/sh\nexit 3\n")
    r = run(["tools/dev.sh", "build"], set_up, PATH=f"{tmp_path}/failing bin:{os.environ['PATH']}")
    assert r.returncode == 3
    last = (r.stderr.splitlines() or [""])[-1]
    assert last.startswith(f"tools/dev.sh: {step.format(venv=set_up / '.venv')} failed: `"), r.stderr
    assert last.endswith("` exited with status 3")


@pytest.mark.parametrize("python, venv", [
    ("nosuch", False), ("/no/such/python3", False), ("nosuch", True)])
def test_python_that_does_not_run_gets_the_scripts_line_alone(request, python, venv):
    proj = request.getfixturevalue("set_up" if venv else "project")
    r = run(["tools/dev.sh", "setup"], proj, PYTHON=python)
    assert r.returncode == 1
    assert r.stderr == f"tools/dev.sh: PYTHON={python} does not run\n"


def test_python3_that_does_not_run_with_python_unset_is_named_as_it_is(project):
    # The README's commands leave PYTHON unset: the line names python3 from PATH, not a
    # setting the user never made.
    r = run(["tools/dev.sh", "test"], project)
    assert r.returncode == 1
    assert notes(r) == ["tools/dev.sh: python3 (from PATH, PYTHON being unset) does not run; "
                        "set PYTHON to a Python 3.11 or newer"]
    assert not (project / ".venv").exists()


# A project CMake and Ninja build for real, as the modules are built: a module whose header
# Ninja tracks, linked with a static library of the build folder and with a shared one of
# the venv by its path (-Wl,-rpath,<folder>), as torch's.
SMALL_PROJECT = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.18)\n"
                      "project(corvane_flintgrad LANGUAGES CXX)\n"
                      "get_filename_component(venv_bin \"${Python_EXECUTABLE}\" DIRECTORY)\n"
                      "add_library(n SHARED csrc/n.cpp)\n"
                      "set_target_properties(n PROPERTIES LIBRARY_OUTPUT_DIRECTORY \"${venv_bin}\")\n"
                      "add_library(s STATIC csrc/s.cpp)\n"
                      "add_library(m SHARED csrc/m.cpp)\n"
                      "target_link_libraries(m n s)\n",
    "csrc/s.cpp": "int k() { return 3; }\n",
    "csrc/m.cpp": '#include "m.h"\nint f() { return g() + h(); }\n',
    "csrc/m.h": "int h();\ninline int g() { return 1; }\n",
    "csrc/n.cpp": "int h() { return 2; }\n",
}


def with_real_cmake(project, python3):
    """The set-up's own CMake and Ninja beside the stand-in python3, and a small CMake project."""
    ninja = os.path.join(os.path.dirname(REAL), "ninja")
    if not (os.path.exists(ninja) and importlib.util.find_spec("cmake")):
        pytest.skip("needs the CMake and Ninja a set-up installs")
    script(python3.parent / "cmake", f'#!/bin/sh\nexec {q(REAL)} -m cmake "$@"\n')
    os.symlink(ninja, python3.parent / "ninja")
    for name, text in SMALL_PROJECT.items():
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(text)


@pytest.mark.parametrize("setting, folder, refused, venv_elsewhere", [
    (None, "p 'q' $x $ENV $LIBS $ORIGINAL (r) {s} #%!?~=+@& 日本語", None, False),
    *((None, f"p {c} q", name, False) for c, name in [
        ('"', '"'), (";", ";"), ("`", "`"), ("*", "*"), ("^", "^"), ("<", "<"), (">", ">"),
        ("|", "|"), ("\\", "\\"), (":", ":"), ("[", "["), ("]", "]"), ("$(x)", "$("),
        ("${x}", "${"), ("$ENV{x}", "$ENV{"), ("\t", "a tab"), ("\n", "a line break"),
        ("\x01", "a control character"),
        # The dynamic loader expands these in the paths of the libraries it loads.
        ("$LIB", "$LIB"), ("$ORIGIN", "$ORIGIN"), ("$PLATFORM", "$PLATFORM")]),
    (None, "p , q", ",", False),  # refused in the venv inside it...
    (None, "p , q", None, True),  # ...taken with a venv elsewhere
    ("VENV", "v`w", "`", False),
    ("VENV", "v , w", ",", False),  # the linker's -Wl,-rpath,<folder>
    ("VENV", "v : w", ":", False),
    ("VENV", "v\x01w", "a control character", False),
    ("VENV", "v $LIB", "$LIB", False),
    ("BUILD_DIR", "b${x}", "${", False),
    ("BUILD_DIR", "b $ORIGIN", "$ORIGIN", False),
    # Static libraries only: in no rpath, CMake list or PYTHONPATH.
    ("BUILD_DIR", "b , : [x] ] q", None, False),
])
def test_project_paths_with_the_real_cmake_and_ninja(project, python3, setting, folder, refused,
                                                     venv_elsewhere):
    # Either a second build runs no step, or the path is refused before anything is made.
    with_real_cmake(project, python3)
    env = {"VENV": str(project.parent / "venv")} if venv_elsewhere else {}
    if setting:
        env[setting] = str(project.parent / folder)
    else:
        project = project.rename(project.parent / folder)
    first = run(["tools/dev.sh", "build"], project, PYTHON=str(python3), **env)
    if refused:
        if folder == "p , q":  # by the default venv's path
            setting, env = "VENV", {"VENV": f"{project}/.venv"}
        where = (f"{setting}={env[setting]}" if setting else f"the project's path, {project},")
        advice = (f"choose another {setting}" if setting else
                  "clone the project into a folder whose path has none")
        assert first.returncode == 1
        shown = refused if refused.startswith("a ") else f"'{refused}'"
        assert first.stderr == f"tools/dev.sh: {where} holds {shown}, which the build cannot take; {advice}\n"
        assert sorted(os.listdir(project)) == ["CMakeLists.txt", *sorted(
            ["corvane", "csrc", "examples", "flintgrad", "pytest.ini", "requirements.txt",
             "tests", "tools"])]
        assert calls(project) == []
        assert not setting or not os.path.exists(env[setting])
        return
    assert first.returncode == 0, first.stderr
    assert "Linking CXX shared library libm.so" in first.stdout
    second = run(["tools/dev.sh", "build"], project, **env)
    assert second.returncode == 0 and notes(second) == [], second.stderr
    assert second.stdout.splitlines()[-1] == "ninja: no work to do."
    # It loads: its rpath finds the venv's library.
    built = os.path.join(env.get("BUILD_DIR", project / "build"), "libm.so")
    subprocess.run([REAL, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", built], check=True)


def test_a_configure_that_fails_ends_with_cmakes_error_and_a_line_naming_the_step(project,
                                                                                python3):
    # No C++ compiler: CMake says so, and the script's line says which step stopped.
    with_real_cmake(project, python3)
    r = run(["tools/dev.sh", "build"], project, PYTHON=str(python3), CXX="/no/such/c++")
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert any(line.startswith("CMake Error") for line in lines), r.stderr
    assert "/no/such/c++" in r.stderr
    assert notes(r) == [f"tools/dev.sh: configuring {project}/build failed: CMake stopped, its "
                        f"messages above say why"] and lines[-1] == notes(r)[0]
    assert not (project / "build" / "build.ninja").exists()


@pytest.mark.parametrize("configured_through_link", [False, True])
def test_a_project_reached_through_a_link_is_the_same_project(set_up, configured_through_link):
    link = set_up.parent / "link"
    link.symlink_to(set_up)
    if configured_through_link:  # a build folder configured by way of the link
        cache = set_up / "build" / "CMakeCache.txt"
        cache.write_text(cache.read_text().replace(str(set_up), str(link)))
    r = run(["-c", f"cd {q(link)} && bash tools/dev.sh build"], set_up)  # the shell keeps the link
    assert r.returncode == 0, r.stderr
    assert notes(r) == []
    assert calls(set_up)[:3] == ["cmake", "--build", str(set_up / "build")]


def users_folder(where):
    """A user's folder: a venv of theirs made with `python -m venv`, a requirements.txt of
    theirs, a bin/ for their scripts."""
    home = where / "user's home é $x (1)"
    (home / "bin").mkdir(parents=True)
    subprocess.run([REAL, "-m", "venv", "--without-pip", home / ".venv"], check=True)
    (home / "requirements.txt").write_text("six==1.16.0\n")
    return home


def link(name, target, relative=False):
    name.parent.mkdir(parents=True, exist_ok=True)
    name.symlink_to(os.path.relpath(target, name.parent) if relative else target)
    return name


@pytest.mark.parametrize("how", ["a link", "a relative link", "a link to a link",
                                 "a link into a copy made of links"])
def test_the_script_through_a_link_in_a_users_bin_runs_as_in_place(set_up, python3, tmp_path,
                                                                   how):
    # `ln -s <project>/tools/dev.sh ~/bin/corvane`, then `bin/corvane test` in the home folder:
    # the project's venv, build and tests, pytest run in the caller's folder, and nothing
    # written in that folder, whose venv and requirements.txt are the user's.
    home = users_folder(tmp_path)
    proj = set_up
    if how == "a link into a copy made of links":
        # `cp -rs`: the copy's tools/dev.sh is itself a link, to the original's; the copy is
        # the project it runs in, set up anew.
        proj = set_up.parent / "copy"
        subprocess.run(["cp", "-rs", set_up, proj], check=True)
        for folder in (".venv", "build"):
            shutil.rmtree(proj / folder)
    target = proj / "tools" / "dev.sh"
    if how == "a link to a link":  # ~/bin/corvane -> ~/scripts/dev -> the project's
        target = link(home / "scripts" / "dev", target)
    link(home / "bin" / "corvane", target, relative=how == "a relative link")
    before = [tree(home), tree(set_up)]
    r = subprocess.run([home / "bin" / "corvane", "test", "-x"], cwd=home,
                       env=environ(PYTHON=str(python3)), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert tree(home) == before[0]
    assert has(calls(set_up), ["cmake", "--build", str(proj / "build")])
    assert calls(set_up)[-7:] == [str(home), "-m", "pytest", "-c", f"{proj}/pytest.ini", "-x",
                                  f"{proj}/tests"]
    if proj != set_up:
        assert configured(proj / "build", proj, proj / ".venv" / "bin" / "python")
        assert tree(set_up) == before[1]


@pytest.mark.parametrize("how", [
    "a copy in the user's bin",
    "a link to a copy",
    # Named as the project's script, beside a CMakeLists.txt of the user's own.
    "a copy in a tools/ folder of the user's",
])
def test_a_copy_of_the_script_outside_the_project_is_refused(project, tmp_path, how):
    home = users_folder(tmp_path)
    if how == "a copy in a tools/ folder of the user's":
        (home / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.18)\n"
                                             "project(mine LANGUAGES CXX)\n")
        started = home / "tools" / "dev.sh"
    else:
        started = home / "bin" / "corvane"
    copy = home / "scripts" / "dev.sh" if how == "a link to a copy" else started
    copy.parent.mkdir(exist_ok=True)
    shutil.copy(project / "tools" / "dev.sh", copy)
    if copy != started:
        link(started, copy)
    before = [tree(home), tree(project)]
    r = subprocess.run([started, "setup"], cwd=home, env=environ(), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 1
    assert r.stderr == (f"tools/dev.sh: must be run from the project's tools/ folder (or through a "
                        f"link to the tools/dev.sh there); {home}, the folder above the one it is "
                        f"in, is not the project's\n")
    assert [tree(home), tree(project)] == before


@pytest.mark.parametrize("how", [
    "sh tools/dev.sh setup",
    # Sourced, its `exit` would close the caller's shell, and `set -e` would stay in it.
    "source tools/dev.sh setup; echo returned $?; false; echo went on",
    "cd tools && . ./dev.sh test; echo returned $?; false; echo went on",
])
def test_the_script_run_by_sh_or_sourced_stops_first_saying_so(project, how):
    if how.startswith("sh") and os.path.basename(os.path.realpath(shutil.which("sh"))) == "bash":
        pytest.skip("sh is bash here")
    before = tree(project)
    by_sh = how.startswith("sh ")
    r = subprocess.run(how.split() if by_sh else ["bash", "-c", how], cwd=project, env=environ(),
                       capture_output=True, text=True, timeout=60)
    assert r.stderr == ("tools/dev.sh: must be run by bash as a script (bash tools/dev.sh ...), "
                        "not by sh or with source\n")
    assert (r.returncode, r.stdout) == ((1, "") if by_sh else (0, "returned 1\nwent on\n"))
    assert tree(project) == before


def test_a_project_in_a_folder_named_like_an_option(project, python3):
    # `bash -- -p/tools/dev.sh`: the script's folder is found, not taken for an option.
    proj = project.rename(project.parent / "-p")
    r = run(["--", "-p/tools/dev.sh", "test"], proj.parent, PYTHON=str(python3))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert (proj / ".venv" / "pyvenv.cfg").exists() and (proj / "build" / MADE_FOR).exists()
    assert calls(proj)[-6:] == [
        str(proj.parent), "-m", "pytest", "-c", f"{proj}/pytest.ini", f"{proj}/tests"]


def test_a_project_path_with_shell_characters(project, python3):
    # pip writes the interpreter into bin/cmake in double quotes: `$x` in the path would
    # be expanded there.
    proj = project.rename(project.parent / "p $x 'q' $r(s) {t}")
    r = run(["tools/dev.sh", "test"], proj, PYTHON=str(python3))
    assert r.returncode == 0 and notes(r) == [], r.stderr
    assert configured(proj / "build", proj, proj / ".venv" / "bin" / "python")
    assert calls(proj)[-6:] == [
        str(proj), "-m", "pytest", "-c", f"{proj}/pytest.ini", f"{proj}/tests"]


def test_build_in_a_fresh_clone_sets_up_first(project):
    python = script(project.parent / "python3", NO_ENSUREPIP)
    r = run(["tools/dev.sh", "build"], project, PYTHON=str(python))
    # The set-up ran (and failed here, as the stand-in wants) rather than a missing cmake.
    assert "ensurepip is not available" in r.stderr and "cmake" not in r.stderr


@pytest.mark.parametrize("marked, relinked", [
    (None, True), ("/elsewhere/build-cpu", True), ("{proj}/build", False)])
def test_modules_another_build_folder_linked_are_linked_again(set_up, marked, relinked):
    module = set_up / "flintgrad" / ("linear" + SUFFIX)
    other = set_up / "flintgrad" / "linear.cpython-399-x86_64-linux-gnu.so"
    for m in (module, other):
        m.write_text("")
    mark = set_up / (".modules" + SUFFIX[:-len(".so")])
    if marked:
        mark.write_text(marked.format(proj=set_up) + "\n")
    else:
        mark.unlink()
    assert run(["tools/dev.sh", "build"], set_up).returncode == 0
    assert (module.stat().st_mtime == 1) == relinked  # older than any object: ninja links it
    assert other.stat().st_mtime != 1
    assert mark.read_text() == f"{set_up}/build\n"


def test_a_copy_made_of_links_builds_without_touching_the_originals_modules(set_up, python3):
    # `cp -rs proj copy`, then the copy set up with a venv and build folder of its own: the
    # note of which build folder linked the modules, and the modules themselves, are links
    # into the original, which must stay as they are.
    module = set_up / "flintgrad" / ("linear" + SUFFIX)
    module.write_text("original")
    mark = set_up / (".modules" + SUFFIX[:-len(".so")])
    copy = set_up.parent / "copy"
    subprocess.run(["cp", "-rs", set_up, copy], check=True)
    stamp = [module.stat().st_mtime, mark.read_text()]
    r = run(["tools/dev.sh", "build"], copy, PYTHON=str(python3), VENV=str(copy / "venv 2"),
            BUILD_DIR=str(copy / "build 2"))
    assert r.returncode == 0, r.stderr
    assert [module.stat().st_mtime, mark.read_text()] == stamp
    assert (copy / mark.name).read_text() == f"{copy}/build 2\n"


@pytest.mark.parametrize("cwd, args, expected", [
    ("tests", ["test_x.py", "-x"], ["-c", "{proj}/pytest.ini", "test_x.py", "-x"]),
    ("tests", ["test_x.py::test_a"], ["-c", "{proj}/pytest.ini", "test_x.py::test_a"]),
    (".", [], ["-c", "{proj}/pytest.ini", "{proj}/tests"]),
    ("..", ["-k", "a"], ["-c", "{proj}/pytest.ini", "-k", "a", "{proj}/tests"]),
    ("..", ["-k", "proj", "-m", "tests"], ["-c", "{proj}/pytest.ini", "-k", "proj", "-m", "tests",
                                          "{proj}/tests"]),  # values that are also file names
    (".", ["-m", "tests"], ["-c", "{proj}/pytest.ini", "-m", "tests", "{proj}/tests"]),
    ("..", ["proj/tests/test_x.py"], ["-c", "{proj}/pytest.ini", "proj/tests/test_x.py"]),
])
def test_pytest_runs_in_the_callers_folder(set_up, cwd, args, expected):
    where = (set_up / cwd).resolve()
    assert run(["tools/dev.sh" if cwd == "." else f"{set_up}/tools/dev.sh", "test", *args],
               where).returncode == 0
    assert calls(set_up)[-len(expected) - 3:] == [
        str(where), "-m", "pytest", *(e.format(proj=set_up) for e in expected)]


@pytest.mark.parametrize("args, expected", [
    (["--config", "my.yaml"], ["examples/run_lm.py", "--config", "{caller}/my.yaml"]),
    (["--config=sub/../my.yaml"], ["examples/run_lm.py", "--config={caller}/my.yaml"]),
    (["--config", "/abs/my.yaml"], ["examples/run_lm.py", "--config", "/abs/my.yaml"]),
    (["speech", "--config", "s.yaml", "--run-name", "r"],
     ["examples/run_speech.py", "--config", "{caller}/s.yaml", "--run-name", "r"]),
])
def test_example_paths_count_from_the_callers_folder(set_up, args, expected):
    caller = set_up.parent
    assert run([f"{set_up}/tools/dev.sh", "example", *args], caller).returncode == 0
    assert calls(set_up)[-len(expected) - 1:] == [
        str(set_up), *(e.format(caller=caller) for e in expected)]


@pytest.mark.parametrize("path, argv", [
    ("examples/run_lm.py", ["--conf", "my.yaml"]),
    ("examples/run_speech.py", ["--conf", "my.yaml"]),
    ("benchmarks/bench_recognize.py", ["--check", "my.pth"]),
])
def test_scripts_refuse_an_abbreviated_option(path, argv, monkeypatch, capsys):
    # tools/dev.sh counts the path of --config and --checkpoint from the caller's folder only
    # under their full names; an abbreviation would name a file in the project folder.
    found = importlib.util.spec_from_file_location(
        "abbreviated_" + os.path.basename(path)[:-3], os.path.join(PROJECT, path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    monkeypatch.setattr(sys, "argv", [path, *argv])
    with pytest.raises(SystemExit) as refused:
        module.main()
    assert refused.value.code == 2
    assert f"unrecognized arguments: {' '.join(argv)}" in capsys.readouterr().err


def unbuilt_project(root):
    """The package initialisers, the finder and two module sources, in `root`."""
    for name in ("corvane/__init__.py", "corvane/_unbuilt.py", "flintgrad/__init__.py"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(PROJECT, name), root / name)
    for package, leaf in (("corvane/model", "masks"), ("flintgrad/nn", "linear")):
        (root / package).mkdir()
        (root / package / "__init__.py").write_text("")
        (root / "csrc" / package).mkdir(parents=True)
        (root / "csrc" / package / (leaf + ".cpp")).write_text("")
    return root


def unbuilt_error(python, root, module="corvane.model.masks"):
    r = subprocess.run([python, "-c", f"import {module}"], cwd=root, capture_output=True,
                       text=True, env={**os.environ, "PYTHONPATH": str(root)})
    return r.stderr.splitlines()[-1]


@pytest.mark.parametrize("module, not_built", [
    ("corvane.model.masks", True), ("flintgrad.nn.linear", True),
    ("corvane.model.nothing", False)])  # no source: Python's own message
def test_a_module_not_built_for_this_python_names_the_command(tmp_path, module, not_built):
    root = unbuilt_project(tmp_path / "my projects é" / "p")
    last = unbuilt_error(REAL, root, module)
    if not not_built:
        assert last == f"ModuleNotFoundError: No module named '{module}'"
        return
    assert last.startswith(f"ModuleNotFoundError: {module} is not built for this Python "
                           f"({VERSION}, {REAL}); build the modules for it with: ")
    assert last.endswith(f" bash {q(root / 'tools' / 'dev.sh')} setup")


@pytest.mark.parametrize("interpreter", ["project venv", "other venv", "no venv"])
def test_the_printed_set_up_command_runs_as_printed(tmp_path, interpreter):
    # Pasted into a shell, the command gives tools/dev.sh the set-up of this interpreter:
    # the project's venv, another venv by its folder, or a venv to make with the interpreter.
    root = unbuilt_project(tmp_path / "my projects é" / "p")
    tag = "py%d%d" % sys.version_info[:2]
    venv = {"project venv": root / ".venv", "other venv": tmp_path / "other venvs é" / "v",
            "no venv": None}[interpreter]
    if venv:
        subprocess.run([REAL, "-m", "venv", "--without-pip", venv], check=True)
        python = str(venv / "bin" / "python")
    else:
        python = getattr(sys, "_base_executable", REAL)
    expected = {
        "project venv": [None, None, None],
        "other venv": [None, str(venv), f"{root}/build-{tag}"],
        "no venv": [python, f"{root}/.venv-{tag}", f"{root}/build-{tag}"]}[interpreter]
    command = unbuilt_error(python, root).partition("build the modules for it with: ")[2]
    # A bash that records what it is given, in place of running tools/dev.sh.
    record = tmp_path / "bash.log"
    script(tmp_path / "stand-in bin" / "bash", f"""#!/bin/sh
printf '%s\\n' "${{PYTHON-(unset)}}" "${{VENV-(unset)}}" "${{BUILD_DIR-(unset)}}" "$@" > {q(record)}
""")
    caller = tmp_path / "another folder é"
    caller.mkdir()
    r = subprocess.run([shutil.which("bash"), "-c", command], cwd=caller, capture_output=True,
                       text=True, env=environ(PATH=f"{tmp_path}/stand-in bin:{os.environ['PATH']}"))
    assert r.returncode == 0, r.stderr
    assert record.read_text().splitlines() == [
        *(e or "(unset)" for e in expected), str(root / "tools" / "dev.sh"), "setup"]


def test_builds_at_the_same_moment_take_turns(set_up, python3, tmp_path):
    # Two build folders of one Python version write the same modules.
    other = set_up / "build-cpu"
    assert run(["tools/dev.sh", "build"], set_up, BUILD_DIR=str(other)).returncode == 0
    log = tmp_path / "turns.log"
    script(set_up / ".venv" / "bin" / "cmake.real",
           f"#!/bin/bash\necho start >> {q(log)}; sleep 0.5; echo end >> {q(log)}\n")
    runs = [subprocess.Popen(["bash", "tools/dev.sh", "build"], cwd=set_up,
                             env=environ(VENV=str(set_up / ".venv"), BUILD_DIR=b))
            for b in (str(set_up / "build"), str(other))]
    assert [r.wait(timeout=60) for r in runs] == [0, 0]
    assert log.read_text().split() == ["start", "end", "start", "end"]


def test_a_command_waiting_for_another_set_up_says_so(set_up):
    with open(set_up / ".setup.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        # Let go in any case, so that a run that says nothing still ends.
        timer = threading.Timer(30, fcntl.flock, (held, fcntl.LOCK_UN))
        timer.start()
        waiting = subprocess.Popen(["bash", "tools/dev.sh", "build"], cwd=set_up, text=True,
                                   env=environ(), stderr=subprocess.PIPE)
        first = waiting.stderr.readline()
        fcntl.flock(held, fcntl.LOCK_UN)
        timer.cancel()
    assert waiting.wait(timeout=60) == 0
    assert first == "tools/dev.sh: waiting for another set-up of this tree to finish\n"


# PYTHON that makes a venv slowly, and with a pip that installs nothing; each venv made is
# noted in @LOG@.
SLOW_VENV_PYTHON = f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then
  echo made >> @LOG@
  {q(REAL)} -m venv --without-pip "$3" && sed -i 's/ --without-pip//' "$3/pyvenv.cfg" && sleep 1
  site="$("$3/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
  mkdir "$site/pip" && touch "$site/pip/__init__.py" "$site/pip/__main__.py"
  exit
fi
exec {q(REAL)} "$@"
"""


def test_a_venv_being_made_is_not_taken_for_an_unfinished_one(project, tmp_path):
    log = tmp_path / "made.log"
    python = script(tmp_path / "python3", SLOW_VENV_PYTHON.replace("@LOG@", q(log)))
    runs = [subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=project, text=True,
                             env=environ(PYTHON=str(python)), stderr=subprocess.PIPE)
            for _ in range(2)]
    errors = [r.communicate(timeout=60)[1] for r in runs]
    assert log.read_text() == "made\n"
    assert not any("making it again" in e for e in errors)
    assert all("has no ninja" in e for e in errors)  # got that far


def test_trees_sharing_a_venv_take_turns_making_it(project, tmp_path):
    # A second clone given the first one's venv, both set up at once.
    second = project.parent / "proj 2"
    shutil.copytree(project, second)
    log = tmp_path / "made.log"
    python = script(tmp_path / "python3", SLOW_VENV_PYTHON.replace("@LOG@", q(log)))
    runs = [subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=where, text=True,
                             env=environ(PYTHON=str(python), VENV=str(project / ".venv")),
                             stderr=subprocess.PIPE)
            for where in (project, second)]
    errors = [r.communicate(timeout=60)[1] for r in runs]
    assert log.read_text() == "made\n"
    assert not any("making it again" in e for e in errors), errors
    assert all("has no ninja" in e for e in errors)  # got that far
    assert any(f"waiting for another set-up of {project}/.venv to finish" in e for e in errors)


# PYTHON whose `python -m venv` makes the venv, then waits for @GO@ before it adds pip.
HELD_VENV_PYTHON = SLOW_VENV_PYTHON.replace("&& sleep 1", "&& until [ -e @GO@ ]; do sleep 0.1; done")


def test_a_shared_venv_in_a_folder_not_made_yet_is_made_once(project, tmp_path):
    # VENV=~/venvs/flint with no ~/venvs: the first tree makes the folders; a second tree
    # started then must wait for it rather than take its venv for one left unfinished.
    second = project.parent / "proj 2"
    shutil.copytree(project, second)
    log, go = tmp_path / "made.log", tmp_path / "go"
    python = script(tmp_path / "python3",
                    HELD_VENV_PYTHON.replace("@LOG@", q(log)).replace("@GO@", q(go)))
    venv = project.parent / "venvs" / "shared" / "flint"
    env = environ(PYTHON=str(python), VENV=str(venv))
    first = subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=project, text=True, env=env,
                             stderr=subprocess.PIPE)
    try:
        for _ in range(600):
            if log.exists():
                break
            threading.Event().wait(0.1)
        later = subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=second, text=True,
                                 env=env, stderr=subprocess.PIPE)
        said = later.stderr.readline()
    finally:
        go.touch()
    errors = [first.communicate(timeout=60)[1], said + later.communicate(timeout=60)[1]]
    assert said == f"tools/dev.sh: waiting for another set-up of {venv} to finish\n", errors
    assert log.read_text() == "made\n"
    assert all("has no ninja" in e for e in errors)  # got that far


@pytest.mark.skipif(shutil.which("flock") is None, reason="takes turns through flock(1)")
def test_a_run_waiting_above_a_shared_venv_waits_again_for_the_folder_made_meanwhile(project, tmp_path):
    # A run waits on the nearest folder that exists above VENV; meanwhile the run it waits
    # for makes the folders below, and a third run started then holds the new parent. The
    # waiting run must take its turn there too before it judges the venv.
    top = project.parent / "venvs"
    top.mkdir()
    parent, venv = top / "shared", top / "shared" / "flint"
    released = [tmp_path / "top released", tmp_path / "parent released"]

    def hold(folder, until):
        holder = subprocess.Popen(["flock", str(folder), "sh", "-c",
                                   f"touch {q(str(until))}.held; until [ -e {q(str(until))} ]; do sleep 0.1; done"])
        for _ in range(300):
            if os.path.exists(f"{until}.held"):
                return holder
            threading.Event().wait(0.1)
        raise AssertionError(f"{folder} was not locked")

    holders = [hold(top, released[0])]
    waiting = subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=project, text=True,
                               env=environ(VENV=str(venv)), stderr=subprocess.PIPE)
    try:
        said = [waiting.stderr.readline()]
        parent.mkdir()
        holders.append(hold(parent, released[1]))
        released[0].touch()
        said.append(waiting.stderr.readline())  # its turn above, then a wait on the parent
        assert not venv.exists()
    finally:
        for r in released:
            r.touch()
        rest = waiting.communicate(timeout=120)[1]
        for h in holders:
            h.wait(timeout=60)
    assert said == [f"tools/dev.sh: waiting for another set-up of {venv} to finish\n"] * 2, said + [rest]


@pytest.mark.parametrize("failure, hint", [(CMAKE_NO_HEADERS, True), (CMAKE_NO_COMPILER, False)])
def test_python_headers_missing_names_the_package(set_up, failure, hint):
    shutil.rmtree(set_up / "build")
    script(set_up / ".venv" / "bin" / "cmake.real", f"#!/bin/bash\nprintf %s {q(failure)} >&2\nexit 1\n")
    r = run(["tools/dev.sh", "build"], set_up)
    assert r.returncode == 1
    assert failure in r.stderr
    # CMake's messages, then one line of the script's, as every stop ends.
    assert notes(r) == [
        f"tools/dev.sh: Python {VERSION}'s C headers are missing: on Debian or Ubuntu they come "
        f"with the package python{VERSION}-dev (python3-dev for the system's python3)" if hint else
        f"tools/dev.sh: configuring {set_up}/build failed: CMake stopped, its messages above say why"]
    assert r.stderr.splitlines()[-1] == notes(r)[0]
    # Nothing is taken for configured: the next run configures again.
    assert not (set_up / "build" / "build.ninja").exists()
    assert not (set_up / "build" / MADE_FOR).exists()


def test_flintgrad_explains_unbuilt_modules_without_importing_corvane():
    r = subprocess.run([sys.executable, "-c", "import sys, flintgrad; print('corvane' in sys.modules, "
                        "sum(type(f).__name__ == 'NotBuiltFinder' for f in sys.meta_path))"],
                       cwd=PROJECT, capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": PROJECT})
    assert r.stdout.split() == ["False", "1"], r.stderr
