"""An extension module whose source is in this project but that is not built for the
running Python raises a ModuleNotFoundError that says so and names the command that
builds it, rather than only "No module named ..." (e.g. a tree built for 3.11 run on 3.13)."""
import os
import shlex
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_command():
    """The set-up command for this interpreter, quoted as a shell needs it."""
    q = shlex.quote
    tools = os.path.join(ROOT, "tools", "dev.sh")
    venv = os.path.realpath(sys.prefix)
    if venv == os.path.realpath(os.path.join(ROOT, ".venv")):
        return f"bash {q(tools)} setup"
    tag = "py%d%d" % sys.version_info[:2]
    # Outside a venv, set-up makes one for this interpreter.
    env = (f"VENV={q(venv)}" if sys.prefix != sys.base_prefix
           else f"PYTHON={q(sys.executable)} VENV={q(os.path.join(ROOT, '.venv-' + tag))}")
    return f"{env} BUILD_DIR={q(os.path.join(ROOT, 'build-' + tag))} bash {q(tools)} setup"


class NotBuiltFinder:
    """Last on sys.meta_path, so asked only once no other finder found the module."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        source = os.path.join(ROOT, "csrc", *name.split(".")) + ".cpp"
        if name.partition(".")[0] not in ("corvane", "flintgrad") or not os.path.isfile(source):
            return None
        raise ModuleNotFoundError(
            f"{name} is not built for this Python ({sys.version_info[0]}.{sys.version_info[1]}, "
            f"{sys.executable}); build the modules for it with: {build_command()}", name=name)


# By name: flintgrad loads this file as a module of its own, with its own class.
if not any(type(f).__name__ == "NotBuiltFinder" for f in sys.meta_path):
    sys.meta_path.append(NotBuiltFinder())
