#!/usr/bin/env python3
"""Prints the source files clang-tidy should check, one repository-relative
path a line: every C++ source of the compile database that belongs to
tallmap, or with --changed only those a change touches.

clang-tidy checks translation units, so a changed header stands for the
sources of the database that include it directly (its own .cpp among
them, when it has one); a header's includers' includers are left out,
since the header's code is checked wherever it is used directly.

What changed is the difference between the working tree (committed or
not, untracked files included) and a base commit, chosen in this order:

1. TALLMAP_TIDY_BASE, when set: the merge base of that revision and HEAD.
2. The merge base of HEAD and the branch's upstream, origin/main or main,
   the first that exists, unless that is HEAD itself (a checkout of main).
3. The parent of HEAD: the last commit's files, for a clean checkout of
   main. A root commit changed every source, so every source is checked.

Without history to compare with (a shallow clone cut at HEAD, or no git
at all) nothing is known to have changed, and nothing is checked: guessing
"everything" there would make the test command many times slower on the
machines that clone shallowly. `tools/tidy.sh` alone checks every source.

Usage: tools/tidy_files.py [--changed] [--build DIR]. The base chosen is
said on standard error.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys

# The folders of tallmap's own sources; anything else in the database
# (fetched dependencies) is not this project's to fix.
OWN = ("core", "app", "python", "tests", "bench")
HEADER_SUFFIXES = {".h", ".hpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def git(root: pathlib.Path, *args: str):
    """Standard output of git, stripped, or None when git fails."""
    done = subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def database_sources(root: pathlib.Path, build: pathlib.Path):
    """The repository-relative sources of the compile database under OWN
    that exist, sorted, without repeats."""
    entries = json.loads((build / "compile_commands.json").read_text())
    found = set()
    for entry in entries:
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        try:
            rel = path.relative_to(root).as_posix()
        except ValueError:
            continue
        if rel.split("/")[0] in OWN and path.is_file():
            found.add(rel)
    return sorted(found)


def rev(root: pathlib.Path, name: str):
    return git(root, "rev-parse", "--verify", "--quiet", name + "^{commit}")


# What choose_base answers when no change can be known.
NOTHING = ""


def choose_base(root: pathlib.Path):
    """(base commit, None for "everything" or NOTHING, a sentence saying why)."""
    head = rev(root, "HEAD")
    if head is None:
        return NOTHING, "not a git checkout, or no commit yet: nothing known to have changed"
    forced = os.environ.get("TALLMAP_TIDY_BASE")
    if forced:
        if rev(root, forced) is None:
            raise SystemExit(f"tidy_files: TALLMAP_TIDY_BASE={forced} names no commit")
        base = git(root, "merge-base", forced, "HEAD")
        if base is None:
            raise SystemExit(f"tidy_files: {forced} and HEAD have no common history here")
        return base, f"changes since the merge base with {forced} (TALLMAP_TIDY_BASE)"
    for name in ("@{upstream}", "origin/main", "main"):
        if rev(root, name) is None:
            continue
        base = git(root, "merge-base", name, "HEAD")
        if base is not None and base != head:
            shown = git(root, "rev-parse", "--abbrev-ref", name) or name
            return base, f"changes since the merge base with {shown}"
    parent = rev(root, "HEAD^")
    if parent is None:
        if git(root, "rev-parse", "--is-shallow-repository") == "true":
            return NOTHING, "a shallow clone without HEAD's parent: nothing known to have changed"
        return None, "HEAD is the root commit: every source"
    return parent, "the last commit's changes"


def changed_paths(root: pathlib.Path, base: str):
    """Paths that differ between `base` and the working tree, deleted ones
    included (a deleted header's includers are worth a look), plus untracked
    files."""
    diff = git(root, "diff", "--name-only", "--no-renames", base, "--")
    untracked = git(root, "ls-files", "--others", "--exclude-standard")
    if diff is None or untracked is None:
        raise SystemExit(f"tidy_files: git cannot compare the working tree with {base}")
    return {p for p in (diff + "\n" + untracked).splitlines() if p}


def direct_includers(root: pathlib.Path, sources, headers):
    """The sources that include one of `headers` by its repository path or
    by a path relative to the source's own folder."""
    out = set()
    for src in sources:
        text = (root / src).read_text(encoding="utf-8", errors="replace")
        folder = pathlib.PurePosixPath(src).parent
        for target in INCLUDE.findall(text):
            named = {target, os.path.normpath((folder / target).as_posix())}
            if named & headers:
                out.add(src)
                break
    return out


def select(root: pathlib.Path, build: pathlib.Path, changed_only: bool):
    sources = database_sources(root, build)
    if not changed_only:
        return sources, "every source"
    base, why = choose_base(root)
    if base is None:
        return sources, why
    if base == NOTHING:
        return [], why + " (tools/tidy.sh checks every source)"
    changed = changed_paths(root, base)
    headers = {p for p in changed if pathlib.PurePosixPath(p).suffix in HEADER_SUFFIXES}
    picked = {s for s in sources if s in changed}
    picked |= direct_includers(root, sources, headers)
    return sorted(picked), why


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--changed", action="store_true",
                        help="only the sources a change since the base touches")
    parser.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build/test"),
                        help="the configured build with compile_commands.json")
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    root = args.root.resolve()
    build = args.build if args.build.is_absolute() else root / args.build
    files, why = select(root, build.resolve(), args.changed)
    print(f"tidy_files: {why}: {len(files)} source(s)", file=sys.stderr)
    for f in files:
        print(f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
