"""tools/dev.sh on a copy of the project, with stand-ins for the interpreter, the venv's
Python and CMake: nothing is installed or built, and no network is needed."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL = sys.executable
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

# PYTHON that fails as Debian's does without python3-venv: the folder and its python
# link are made, pip is not.
NO_ENSUREPIP = f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then
  {REAL} -m venv --without-pip "$3" && sed -i 's/ --without-pip//' "$3/pyvenv.cfg"
  echo "The virtual environment was not created successfully because ensurepip is not available." >&2
  exit 1
fi
exec {REAL} "$@"
"""


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run(args, cwd, **env):
    environ = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VENV", "BUILD_DIR")}
    environ.update(env)
    return subprocess.run(["bash", *args], cwd=cwd, env=environ, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def project(tmp_path):
    """A copy of the project without a venv or a build folder."""
    proj = tmp_path.resolve() / "proj"
    for name in ("tools/dev.sh", "requirements.txt", "pytest.ini"):
        (proj / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(PROJECT, name), proj / name)
    for folder in ("corvane", "flintgrad", "tests", "examples"):
        (proj / folder).mkdir()
    (proj / "tests" / "test_x.py").write_text("")
    return proj


@pytest.fixture
def set_up(project):
    """The project as set-up leaves it: a venv whose python and cmake record how they
    are called, and a configured build folder."""
    bin_dir = project / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    log = project / "calls.log"
    script(bin_dir / "python", f"""#!/bin/bash
case "$1" in -m|*.py) printf '%s\\n' "$PWD" "$@" >> {log}; exit 0 ;; esac
exec {REAL} "$@"
""")
    script(bin_dir / "cmake", f"#!/bin/bash\nprintf '%s\\n' cmake \"$@\" >> {log}\n")
    sha = subprocess.run(["sha256sum", project / "requirements.txt"], capture_output=True,
                         text=True, check=True).stdout.split()[0]
    (project / ".venv" / ".requirements.sha256").write_text(sha + "\n")
    build = project / "build"
    build.mkdir()
    (build / "build.ninja").write_text("")
    (build / "CMakeCache.txt").write_text(
        f"CMAKE_HOME_DIRECTORY:INTERNAL={project}\n"
        f"Python_EXECUTABLE:UNINITIALIZED={bin_dir / 'python'}\n")
    return project


def calls(project):
    return (project / "calls.log").read_text().splitlines()


@pytest.mark.parametrize("command", ["setup", "build", "test"])
def test_a_venv_that_fails_to_be_made_is_not_left_behind(project, command):
    python = project.parent / "python3"
    script(python, NO_ENSUREPIP)
    r = run(["tools/dev.sh", command], project, PYTHON=str(python))
    assert r.returncode == 1
    assert "ensurepip is not available" in r.stderr
    assert f"-m venv {project}/.venv failed (the cause is above)" in r.stderr
    assert not (project / ".venv").exists()


@pytest.mark.parametrize("flag, remade, interpreter", [
    ("", True, True), (" --without-pip", False, True),
    ("", True, False),  # a removal cut short: its interpreter goes first
])
def test_a_venv_left_without_pip(project, flag, remade, interpreter):
    # Made by `python -m venv` whose ensurepip failed (remade), or on purpose without pip (kept).
    subprocess.run([REAL, "-m", "venv", "--without-pip", project / ".venv"], check=True)
    cfg = project / ".venv" / "pyvenv.cfg"
    cfg.write_text(cfg.read_text().replace(" --without-pip", flag))
    if not interpreter:
        shutil.rmtree(project / ".venv" / "bin")
    python = project.parent / "python3"
    script(python, NO_ENSUREPIP)
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python))
    assert r.returncode == 1
    assert ("has no pip, a set-up did not finish; making it again" in r.stderr) == remade
    assert (project / ".venv").exists() != remade


@pytest.mark.parametrize("cache_line, message", [
    ("Python_EXECUTABLE:FILEPATH=/elsewhere/.venv/bin/python",
     "build was configured for /elsewhere/.venv/bin/python, not {proj}/.venv/bin/python; "
     "choose another BUILD_DIR"),
    ("CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere",
     "build was configured for the project in /elsewhere, not {proj}; choose another BUILD_DIR"),
])
def test_a_build_folder_of_another_set_up_is_refused_before_the_install(project, cache_line,
                                                                         message):
    (project / "build").mkdir()
    (project / "build" / "CMakeCache.txt").write_text(cache_line + "\n")
    python = project.parent / "python3"
    script(python, f"#!/bin/bash\ntouch {project}/python-ran\n")
    r = run(["tools/dev.sh", "setup"], project, PYTHON=str(python))
    assert r.returncode == 1
    assert message.format(proj=project) in r.stderr
    assert not (project / ".venv").exists() and not (project / "python-ran").exists()


@pytest.mark.parametrize("configured_through_link", [False, True])
def test_a_project_reached_through_a_link_is_the_same_project(set_up, configured_through_link):
    link = set_up.parent / "link"
    link.symlink_to(set_up)
    if configured_through_link:  # a build folder configured by way of the link
        cache = set_up / "build" / "CMakeCache.txt"
        cache.write_text(cache.read_text().replace(str(set_up), str(link)))
    r = run(["-c", f"cd {link} && bash tools/dev.sh build"], set_up)  # the shell keeps the link
    assert r.returncode == 0, r.stderr
    assert calls(set_up)[:3] == ["cmake", "--build", str(set_up / "build")]


def test_build_in_a_fresh_clone_sets_up_first(project):
    python = project.parent / "python3"
    script(python, NO_ENSUREPIP)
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
    assert run(["tools/dev.sh", "build"], set_up).returncode == 0
    assert (module.stat().st_mtime == 1) == relinked  # older than any object: ninja links it
    assert other.stat().st_mtime != 1
    assert mark.read_text() == f"{set_up}/build\n"


@pytest.mark.parametrize("cwd, args, expected", [
    ("tests", ["test_x.py", "-x"], ["-c", "{proj}/pytest.ini", "test_x.py", "-x"]),
    ("tests", ["test_x.py::test_a"], ["-c", "{proj}/pytest.ini", "test_x.py::test_a"]),
    (".", [], ["-c", "{proj}/pytest.ini", "{proj}/tests"]),
    ("..", ["-k", "a"], ["-c", "{proj}/pytest.ini", "-k", "a", "{proj}/tests"]),
    ("..", ["-k", "proj", "-m", "tests"], ["-c", "{proj}/pytest.ini", "-k", "proj", "-m", "tests",
                                          "{proj}/tests"]),  # values that are also file names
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


@pytest.mark.parametrize("module, not_built", [
    ("corvane.model.masks", True), ("flintgrad.nn.linear", True),
    ("corvane.model.nothing", False)])  # no source: Python's own message
def test_a_module_not_built_for_this_python_names_the_command(tmp_path, module, not_built):
    for name in ("corvane/__init__.py", "corvane/_unbuilt.py", "flintgrad/__init__.py"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        shutil.copy(os.path.join(PROJECT, name), tmp_path / name)
    for package, leaf in (("corvane/model", "masks"), ("flintgrad/nn", "linear")):
        (tmp_path / package).mkdir()
        (tmp_path / package / "__init__.py").write_text("")
        (tmp_path / "csrc" / package).mkdir(parents=True)
        (tmp_path / "csrc" / package / (leaf + ".cpp")).write_text("")
    r = subprocess.run([REAL, "-c", f"import {module}"], cwd=tmp_path, capture_output=True,
                       text=True, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    last = r.stderr.splitlines()[-1]
    if not not_built:
        assert last == f"ModuleNotFoundError: No module named '{module}'"
        return
    version = "%d.%d" % sys.version_info[:2]
    assert last.startswith(f"ModuleNotFoundError: {module} is not built for this Python "
                           f"({version}, {REAL}); build the modules for it with: ")
    assert last.endswith(f" bash {tmp_path}/tools/dev.sh setup")


def test_builds_at_the_same_moment_take_turns(set_up, tmp_path):
    # Two build folders of one Python version write the same modules.
    log = tmp_path / "turns.log"
    script(set_up / ".venv" / "bin" / "cmake",
           f"#!/bin/bash\necho start >> {log}; sleep 0.5; echo end >> {log}\n")
    other = set_up / "build-cpu"
    shutil.copytree(set_up / "build", other)
    runs = [subprocess.Popen(["bash", "tools/dev.sh", "build"], cwd=set_up,
                             env={**os.environ, "VENV": str(set_up / ".venv"), "BUILD_DIR": b})
            for b in (str(set_up / "build"), str(other))]
    assert [r.wait(timeout=60) for r in runs] == [0, 0]
    assert log.read_text().split() == ["start", "end", "start", "end"]


def test_a_venv_being_made_is_not_taken_for_an_unfinished_one(project, tmp_path):
    log = tmp_path / "made.log"
    python = tmp_path / "python3"
    script(python, f"""#!/bin/bash
if [ "$1 $2" = "-m venv" ]; then  # slowly, and with a pip that installs nothing
  echo made >> {log}
  {REAL} -m venv --without-pip "$3" && sed -i 's/ --without-pip//' "$3/pyvenv.cfg" && sleep 1
  site="$("$3/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
  mkdir "$site/pip" && touch "$site/pip/__init__.py" "$site/pip/__main__.py"
  exit
fi
exec {REAL} "$@"
""")
    env = {k: v for k, v in os.environ.items() if k not in ("VENV", "BUILD_DIR")}
    runs = [subprocess.Popen(["bash", "tools/dev.sh", "setup"], cwd=project, text=True,
                             env={**env, "PYTHON": str(python)}, stderr=subprocess.PIPE)
            for _ in range(2)]
    errors = [r.communicate(timeout=60)[1] for r in runs]
    assert log.read_text() == "made\n"
    assert not any("making it again" in e for e in errors)
    assert all(f"{project}/.venv/bin/cmake: No such file" in e for e in errors)  # got that far


def test_flintgrad_explains_unbuilt_modules_without_importing_corvane():
    r = subprocess.run([sys.executable, "-c", "import sys, flintgrad; print('corvane' in sys.modules, "
                        "sum(type(f).__name__ == 'NotBuiltFinder' for f in sys.meta_path))"],
                       cwd=PROJECT, capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": PROJECT})
    assert r.stdout.split() == ["False", "1"], r.stderr
