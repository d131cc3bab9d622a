"""What a packager and a type checker see: the stub-only package beside
the module, mypy and stubtest against it, and the layer check that keeps
the source folders' includes pointing one way."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tallmap

REPO = pathlib.Path(__file__).resolve().parents[2]
SOURCE_STUB = REPO / "python" / "tallmap.pyi"
ALLOWLIST = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")


def installed():
    """Whether the module was installed (by pip, from the wheel) rather
    than imported from a build directory."""
    here = pathlib.Path(tallmap.__file__).resolve().parent
    return any(here == pathlib.Path(sysconfig.get_path(k)).resolve()
               for k in ("platlib", "purelib"))


def installed_stub():
    """Where an installed module's stub-only package must be."""
    return pathlib.Path(tallmap.__file__).parent / "tallmap-stubs" / "__init__.pyi"


@pytest.fixture
def mypy_env(tmp_path):
    """The environment mypy runs in: with an installed module its stub
    package must be found unaided; from a build directory the source stub
    is offered on MYPYPATH instead, so that the checks still run."""
    pytest.importorskip("mypy")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if not installed():
        stubs = tmp_path / "stubs"
        stubs.mkdir()
        shutil.copy(SOURCE_STUB, stubs / "tallmap.pyi")
        env["MYPYPATH"] = str(stubs)
        env["PYTHONPATH"] = str(pathlib.Path(tallmap.__file__).parent)
    return env


def run_mypy(env, tmp_path, source):
    script = tmp_path / "use_tallmap.py"
    script.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, str(script)],
        capture_output=True, text=True, env=env, cwd=tmp_path)


def test_installed_stub_package_is_the_source_stub():
    if not installed():
        pytest.skip("module imported from a build directory, not installed")
    stub = installed_stub()
    assert stub.read_text() == SOURCE_STUB.read_text()
    # A top-level tallmap.pyi beside an extension module is not where type
    # checkers look; the stub must come only as the stub-only package.
    assert not stub.parent.parent.joinpath("tallmap.pyi").exists()


USE_OK = """\
import pathlib
from typing import Optional
import tallmap

tree: tallmap.Tree = tallmap.scan(".", threads=2)
size: int = tree.size(0) + tree.own(id=0)
kids: list[int] = tree.children(0)
where: pathlib.Path = tree.path(kids[0] if kids else 0)
found: Optional[int] = tree.find("core")
label = tree.label(0)
text: str = label.text if label is not None else ""
tier: int = int(tallmap.Tier.Cache)
points = [m.point for m in tallmap.mounts()]
"""


def test_mypy_accepts_typed_use_of_the_module(mypy_env, tmp_path):
    result = run_mypy(mypy_env, tmp_path, USE_OK)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "stub" not in result.stdout and "import-not-found" not in result.stdout


@pytest.mark.parametrize("line, message", [
    ("x: str = tallmap.scan('.').size(0)", 'expression has type "int", variable has type "str"'),
    ("tallmap.scan('.').size(0, 1)", "Too many arguments"),
    ("tallmap.scan('.').no_such_method()", 'has no attribute "no_such_method"'),
    ("tallmap.Tier.Cache.text", 'has no attribute "text"'),
])
def test_mypy_rejects_misuse_through_the_stub(mypy_env, tmp_path, line, message):
    # Errors that only a stub describing the module can produce: a missing
    # stub would make mypy complain about the import instead.
    result = run_mypy(mypy_env, tmp_path, "import tallmap\n" + line + "\n")
    assert result.returncode == 1, result.stdout
    assert message in result.stdout, result.stdout
    assert "import-not-found" not in result.stdout


def test_stubtest_agrees_with_the_module(mypy_env, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tallmap", "--allowlist", str(ALLOWLIST)],
        capture_output=True, text=True, env=mypy_env, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# --- The layer check, on small trees made for each case ---------------------

def load_check_layers():
    found = importlib.util.spec_from_file_location("check_layers", REPO / "tools" / "check_layers.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check_layers = load_check_layers()


def make_tree(root, files):
    for rel, includes in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{inc}"\n' for inc in includes) + "#include <vector>\n")


CLEAN = {
    "core/sys/result.h": [],
    "core/tree/tree.h": ["core/sys/result.h"],
    "core/scan/scan.cpp": ["core/scan/scan.h", "core/tree/tree.h"],
    "core/scan/scan.h": ["core/sys/result.h"],
    "app/term/screen.h": ["core/sys/result.h"],
    "app/browse/view.cpp": ["app/term/screen.h", "core/tree/tree.h"],
    "app/cli.cpp": ["app/browse/view.cpp", "core/scan/scan.h"],
    "python/lib.cpp": ["module.h", "app/cli.cpp"],  # beside the file, then from the root
    "python/module.h": [],
}


@pytest.mark.parametrize("extra, expected", [
    ({}, []),
    ({"core/sys/log.h": ["core/tree/tree.h"]},
     ['core/sys/log.h:1: core/sys includes "core/tree/tree.h" of core/tree',
      "folders include each other: core/sys <-> core/tree"]),
    ({"app/term/keys.h": ["core/tree/tree.h"]},
     ['app/term/keys.h:1: app/term includes "core/tree/tree.h" of core/tree']),
    ({"core/saved/cache.h": ["core/report/text.h"], "core/report/text.h": []},
     ['core/saved/cache.h:1: core/saved includes "core/report/text.h" of core/report']),
    ({"core/scan/a.h": ["core/scan/b.h"], "core/scan/b.h": ["core/scan/a.h"]},
     ["files include each other: core/scan/a.h <-> core/scan/b.h"]),
    ({"core/loose.h": []}, ["core/loose.h: not in any layer folder"]),
    ({"core/tree/x.h": ["core/tree/missing.h"]},
     ['core/tree/x.h:1: "core/tree/missing.h" names no file of the repository']),
])
def test_layer_check_finds_upward_includes_and_cycles(tmp_path, extra, expected):
    make_tree(tmp_path, {**CLEAN, **extra})
    problems, files = check_layers.check(tmp_path)
    assert files == len({**CLEAN, **extra})
    assert len(problems) == len(expected), problems
    for line, start in zip(sorted(problems), sorted(expected)):
        assert line.startswith(start), (line, start)


def test_layer_check_exit_status(tmp_path, capsys):
    make_tree(tmp_path, CLEAN)
    assert check_layers.main(["--root", str(tmp_path)]) == 0
    make_tree(tmp_path, {"core/sys/result.h": ["python/lib.cpp"]})
    assert check_layers.main(["--root", str(tmp_path)]) == 1
    assert 'core/sys includes "python/lib.cpp"' in capsys.readouterr().out
