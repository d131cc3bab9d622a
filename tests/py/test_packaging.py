"""What a packager and a type checker see: the package with its module,
its stub and its py.typed marker, mypy and stubtest against it, and the layer check that keeps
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
    here = pathlib.Path(tallmap.__file__).resolve().parent.parent
    return any(here == pathlib.Path(sysconfig.get_path(k)).resolve()
               for k in ("platlib", "purelib"))


def installed_stub():
    """Where an installed package's stub must be: beside its module."""
    return pathlib.Path(tallmap.__file__).parent / "__init__.pyi"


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


def test_installed_package_carries_the_source_stub():
    if not installed():
        pytest.skip("module imported from a build directory, not installed")
    stub = installed_stub()
    assert stub.read_text() == SOURCE_STUB.read_text()
    assert stub.with_name("py.typed").exists()
    assert stub.with_name("__main__.py").exists()
    # Nothing of the single-module layout is left to shadow the package.
    site = stub.parent.parent
    assert not site.joinpath("tallmap.pyi").exists()
    assert not site.joinpath("tallmap-stubs").exists()
    assert not list(site.glob("tallmap.*.so"))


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


# --- The build scripts' helpers ---------------------------------------------

def load_pyproject_info():
    found = importlib.util.spec_from_file_location("pyproject_info", REPO / "tools" / "pyproject_info.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


pyproject_info = load_pyproject_info()


def test_declared_pythons_are_sorted_by_number_and_only_versions():
    classifiers = [
        "Programming Language :: Python :: 3 :: Only",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: 3.9",
        "Programming Language :: Python :: 3.10",
        "Programming Language :: Python :: Implementation :: CPython",
        "Programming Language :: C++",
    ]
    assert pyproject_info.pythons(classifiers) == ["3.9", "3.10", "3.13"]


def test_reading_by_hand_agrees_with_tomllib_on_the_real_file():
    # Python 3.10 has no tomllib; the lists read by hand must be the same.
    tomllib = pytest.importorskip("tomllib")
    text = (REPO / "pyproject.toml").read_text()
    data = tomllib.loads(text)
    assert pyproject_info.quoted_list(text, "requires") == data["build-system"]["requires"]
    assert pyproject_info.quoted_list(text, "classifiers") == data["project"]["classifiers"]
    assert pyproject_info.load(text) == (data["build-system"]["requires"], data["project"]["classifiers"])


def test_pyproject_declares_what_is_built_and_builds_outside_the_source():
    tomllib = pytest.importorskip("tomllib")
    data = tomllib.loads((REPO / "pyproject.toml").read_text())
    declared = pyproject_info.pythons(data["project"]["classifiers"])
    # requires-python admits exactly the declared versions' floor: an older
    # Python would fall back to an sdist that does not compile for it.
    assert data["project"]["requires-python"] == ">=" + declared[0]
    # A kept build folder inside the source breaks read-only checkouts;
    # install.sh asks for one on the command line instead.
    assert "build-dir" not in data["tool"]["scikit-build"]
    # The test tools are not published with the package.
    assert "optional-dependencies" not in data["project"]
    assert "pytest" in data["dependency-groups"]["test"]
    assert any(r.startswith("ziglang") for r in data["dependency-groups"]["wheel"])


FAKE_ZIG = """#!/bin/sh
# One line per call, its arguments joined by spaces; fails on fail.cpp.
echo "$*" >> "$(dirname "$0")/calls"
case " $* " in *" fail.cpp "*) exit 1 ;; esac
"""


@pytest.fixture
def fake_zig(tmp_path):
    zig = tmp_path / "zig"
    zig.write_text(FAKE_ZIG)
    zig.chmod(0o755)
    return zig


def run_wrapper(name, args, env):
    return subprocess.run([str(REPO / "tools" / name), *args], capture_output=True, text=True, env=env)


T = "-target x86_64-linux-gnu.2.17"
LAST = "-idirafter /usr/include"


@pytest.mark.parametrize("name, args, status, calls", [
    ("zig-c++", "-O2 -c a.cpp -o a.o", 0, [f"c++ {T} -O2 -c a.cpp {LAST} -o a.o"]),
    ("zig-cc", "-c a.c -o a.o", 0, [f"cc {T} -c a.c {LAST} -o a.o"]),
    # A link, or a call without -o, passes through.
    ("zig-c++", "-shared x.o -lz", 0, [f"c++ {T} -shared x.o -lz {LAST}"]),
    # The system's include folder, however it is named, only ever comes last.
    ("zig-c++", "-I/usr/include -isystem /usr/include -isystem/usr/include -I /usr/include -DX -c a.cpp -o a.o",
     0, [f"c++ {T} -DX -c a.cpp {LAST} -o a.o"]),
    # Other folders, and folders below /usr/include, stay where they are.
    ("zig-c++", "-I/usr/include/python3.11 -isystem /opt/include -c a.cpp -o a.o", 0,
     [f"c++ {T} -I/usr/include/python3.11 -isystem /opt/include -c a.cpp {LAST} -o a.o"]),
    # The dependency file comes from a second call that writes no object,
    # so that the compile itself can be served from zig's cache.
    ("zig-c++", "-DX -MD -MT d/a.o -MF d/a.o.d -o d/a.o -c a.cpp", 0,
     [f"c++ {T} -DX -c a.cpp {LAST} -o d/a.o", f"c++ {T} -DX a.cpp {LAST} -M -MT d/a.o -MF d/a.o.d"]),
    ("zig-cc", "-MMD -MF a.d -MQ a.o -c a.c -o a.o", 0,
     [f"cc {T} -c a.c {LAST} -o a.o", f"cc {T} a.c {LAST} -MM -MF a.d -MQ a.o"]),
    # A failed compile fails the call, and writes no dependency file.
    ("zig-c++", "-MD -MT f.o -MF f.o.d -c fail.cpp -o f.o", 1, [f"c++ {T} -c fail.cpp {LAST} -o f.o"]),
])
def test_zig_wrapper_targets_old_glibc_and_searches_system_headers_last(fake_zig, name, args, status, calls):
    env = {**os.environ, "TALLMAP_ZIG": str(fake_zig)}
    result = run_wrapper(name, args.split(), env)
    assert result.returncode == status, result.stderr
    assert fake_zig.with_name("calls").read_text().splitlines() == calls


def test_zig_wrapper_needs_the_zig_executable(fake_zig, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TALLMAP_ZIG"}
    result = run_wrapper("zig-c++", ["-c", "a.cpp"], env)
    assert result.returncode != 0
    assert "TALLMAP_ZIG" in result.stderr
    other = tmp_path / "zig-ld"
    shutil.copy(REPO / "tools" / "zig-cc", other)
    result = subprocess.run([str(other)], capture_output=True, text=True,
                            env={**env, "TALLMAP_ZIG": str(fake_zig)})
    assert result.returncode == 2 and "zig-cc or zig-c++" in result.stderr


def fake_python(path, reports, implementation="cpython"):
    """An executable that answers find_python's two questions as a Python
    reporting version `reports` and the given implementation would."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"""#!/bin/sh
case "$2" in
  *version_info*) echo {reports} ;;
  *implementation*) [ {implementation} = cpython ] ;;
  *) exit 3 ;;
esac
""")
    path.chmod(0o755)


@pytest.mark.parametrize("installs, want, expected", [
    # The newest patch release wins, by version order, not by text order.
    ({"3.12.1": "3.12", "3.12.10": "3.12", "3.12.4": "3.12"}, "3.12", "3.12.10"),
    # A candidate whose interpreter says another version is passed over.
    ({"3.12.1": "3.12", "3.12.4": "3.11"}, "3.12", "3.12.1"),
    ({"3.10.2": "3.10", "3.1.5": "3.1"}, "3.10", "3.10.2"),
    ({"3.11.0": "3.11"}, "3.99", None),
])
def test_find_python_picks_a_working_interpreter_of_the_version(tmp_path, installs, want, expected):
    root = tmp_path / "pyenv"
    for release, reports in installs.items():
        minor = ".".join(release.split(".")[:2])
        fake_python(root / "versions" / release / "bin" / f"python{minor}", reports)
    result = subprocess.run(
        ["bash", "-c", f"source {REPO}/tools/find_python.sh && find_python {want}"],
        capture_output=True, text=True,
        env={"PATH": "/usr/bin:/bin", "PYENV_ROOT": str(root), "HOME": str(tmp_path)})
    if expected is None:
        assert result.returncode == 1 and result.stdout == ""
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == str(root / "versions" / expected / "bin" / f"python{want}")


def test_find_python_passes_over_other_implementations(tmp_path):
    root = tmp_path / "pyenv"
    fake_python(root / "versions" / "3.11.9" / "bin" / "python3.11", "3.11", implementation="pypy")
    fake_python(root / "versions" / "3.11.2" / "bin" / "python3.11", "3.11")
    result = subprocess.run(
        ["bash", "-c", f"source {REPO}/tools/find_python.sh && find_python 3.11"],
        capture_output=True, text=True,
        env={"PATH": "/usr/bin:/bin", "PYENV_ROOT": str(root), "HOME": str(tmp_path)})
    assert result.stdout.strip() == str(root / "versions" / "3.11.2" / "bin" / "python3.11")
