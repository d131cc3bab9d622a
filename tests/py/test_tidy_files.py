"""tools/tidy_files.py picks what clang-tidy checks: every source of the
compile database that is tallmap's own, or only those a change since the
base touches, a changed header standing for the sources that include it.
Each case builds a small git repository with its own compile database."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "tidy_files.py"

GIT_ENV = {
    "GIT_AUTHOR_NAME": "t",
    "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "t",
    "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_CONFIG_GLOBAL": os.devnull,
    "GIT_CONFIG_NOSYSTEM": "1",
}

# The sources of the database; outside/ is not tallmap's own.
SOURCES = {
    "core/a.h": "#pragma once\n",
    "core/a.cpp": '#include "core/a.h"\n',
    "core/b.cpp": '#include <vector>\n#include "core/a.h"\n',
    "core/c.h": "#pragma once\n",
    "core/c.cpp": '#include "c.h"\n',
    "app/d.cpp": '#include "core/c.h"\n',
    "tests/cpp/t.cpp": '#include "app/d.h"\n',
    "outside/x.cpp": '#include "core/a.h"\n',
}
ALL = ["app/d.cpp", "core/a.cpp", "core/b.cpp", "core/c.cpp", "tests/cpp/t.cpp"]


def git(repo, *args):
    done = subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True,
                          env={**os.environ, **GIT_ENV})
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def write(repo, rel, text):
    path = repo / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def commit(repo, message, **files):
    for rel, text in files.items():
        write(repo, rel, text)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "--allow-empty", "-m", message)


def database(repo, extra=()):
    """build/test/compile_commands.json naming every .cpp of SOURCES."""
    cpps = [p for p in SOURCES if p.endswith(".cpp")] + list(extra)
    entries = [{"directory": str(repo / "build/test"), "file": str(repo / p),
                "command": f"c++ -c {repo / p}"} for p in cpps]
    write(repo, "build/test/compile_commands.json", json.dumps(entries))


def pick(repo, *args, base=None):
    env = {k: v for k, v in os.environ.items() if k != "TALLMAP_TIDY_BASE"}
    env.update(GIT_ENV)
    if base is not None:
        env["TALLMAP_TIDY_BASE"] = base
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(repo), *args],
                          capture_output=True, text=True, env=env)
    return done.returncode, done.stdout.split(), done.stderr


@pytest.fixture
def repo(tmp_path):
    """A repository on main with two commits: the sources, then a change to
    core/b.cpp."""
    r = tmp_path / "repo"
    r.mkdir()
    git(r, "init", "-q", "-b", "main")
    write(r, ".gitignore", "build/\n")
    commit(r, "sources", **SOURCES)
    commit(r, "b", **{"core/b.cpp": SOURCES["core/b.cpp"] + "int b;\n"})
    database(r)
    return r


def test_every_own_source_without_changed(repo):
    status, files, _ = pick(repo)
    assert status == 0
    assert files == ALL


def test_clean_main_checks_the_last_commit(repo):
    status, files, err = pick(repo, "--changed")
    assert status == 0
    assert files == ["core/b.cpp"]
    assert "last commit" in err


@pytest.mark.parametrize("change, expected", [
    # A source alone; a header by its repository path, its own .cpp and
    # another includer with it; a header named beside its includer; a
    # header only outside/ includes besides its users; a file no source
    # is built from.
    ({"app/d.cpp": "int d;\n"}, ["app/d.cpp"]),
    ({"core/a.h": "#pragma once\nint a;\n"}, ["core/a.cpp", "core/b.cpp"]),
    ({"core/c.h": "#pragma once\nint c;\n"}, ["app/d.cpp", "core/c.cpp"]),
    ({"README.md": "text\n"}, []),
])
def test_branch_checks_changes_since_the_merge_base(repo, change, expected):
    git(repo, "checkout", "-q", "-b", "work")
    commit(repo, "change", **change)
    status, files, err = pick(repo, "--changed")
    assert status == 0
    assert files == expected
    assert "merge base with main" in err


def test_main_moving_on_leaves_its_changes_out(repo):
    git(repo, "checkout", "-q", "-b", "work")
    commit(repo, "mine", **{"core/c.cpp": "int mine;\n"})
    git(repo, "checkout", "-q", "main")
    commit(repo, "theirs", **{"core/a.cpp": "int theirs;\n"})
    git(repo, "checkout", "-q", "work")
    assert pick(repo, "--changed")[1] == ["core/c.cpp"]


def test_uncommitted_and_untracked_sources_count(repo):
    git(repo, "checkout", "-q", "-b", "work")
    commit(repo, "committed", **{"app/d.cpp": "int d;\n"})
    write(repo, "core/a.cpp", "int edited;\n")
    write(repo, "core/new.cpp", "int fresh;\n")
    database(repo, extra=["core/new.cpp"])
    assert pick(repo, "--changed")[1] == ["app/d.cpp", "core/a.cpp", "core/new.cpp"]


def test_deleted_files(repo):
    git(repo, "checkout", "-q", "-b", "work")
    (repo / "core/c.h").unlink()
    (repo / "core/a.cpp").unlink()
    commit(repo, "gone")
    status, files, _ = pick(repo, "--changed")
    assert status == 0
    # A deleted header's includers are checked, where a stale include
    # shows; a deleted source is not, though the database still names it.
    assert files == ["app/d.cpp", "core/c.cpp"]
    assert "core/a.cpp" not in pick(repo)[1]


def test_upstream_comes_before_main(tmp_path, repo):
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(repo), str(clone))
    database(clone)
    # A local main that has moved on must not be the base while the
    # remote's main is there.
    git(clone, "checkout", "-q", "--no-track", "-b", "work", "origin/main")
    commit(clone, "one", **{"app/d.cpp": "int w;\n"})
    commit(clone, "two", **{"core/c.cpp": "int w;\n"})
    git(clone, "branch", "-q", "-f", "main", "HEAD")
    status, files, err = pick(clone, "--changed")
    assert status == 0
    assert files == ["app/d.cpp", "core/c.cpp"]
    assert "origin/main" in err
    # The branch's own upstream comes first of all.
    git(clone, "branch", "-q", "--set-upstream-to=origin/main")
    git(clone, "update-ref", "refs/remotes/origin/main", "HEAD~1")
    assert pick(clone, "--changed")[1] == ["core/c.cpp"]


def test_environment_names_the_base(repo):
    first = git(repo, "rev-list", "--max-parents=0", "HEAD")
    status, files, err = pick(repo, "--changed", base=first)
    assert status == 0
    assert files == ["core/b.cpp"]
    assert "TALLMAP_TIDY_BASE" in err
    git(repo, "checkout", "-q", "-b", "work")
    commit(repo, "more", **{"core/c.cpp": "int more;\n"})
    assert pick(repo, "--changed", base="HEAD~1")[1] == ["core/c.cpp"]
    assert pick(repo, "--changed", base=first)[1] == ["core/b.cpp", "core/c.cpp"]


def test_unknown_base_is_an_error(repo):
    status, files, err = pick(repo, "--changed", base="no-such-branch")
    assert status != 0
    assert files == []
    assert "no-such-branch" in err


@pytest.mark.parametrize(
    "make, want, said",
    [
        ("root commit", "all", "every source"),
        ("shallow clone", "none", "nothing known to have changed"),
        ("no repository", "none", "nothing known to have changed"),
    ],
)
def test_without_a_parent(tmp_path, repo, make, want, said):
    if make == "no repository":
        target = tmp_path / "plain"
        for rel, text in SOURCES.items():
            write(target, rel, text)
    elif make == "root commit":
        target = tmp_path / "root"
        target.mkdir()
        git(target, "init", "-q", "-b", "main")
        write(target, ".gitignore", "build/\n")
        commit(target, "sources", **SOURCES)
    else:
        target = tmp_path / "shallow"
        git(tmp_path, "clone", "-q", "--depth", "1", repo.as_uri(), str(target))
    database(target)
    status, files, err = pick(target, "--changed")
    assert status == 0
    assert files == (ALL if want == "all" else [])
    assert said in err
