#!/usr/bin/env python3
"""Checks that the source folders form layers: every quoted #include in
core/, app/ and python/ must point to the same folder or to one below it,
and neither the folders nor the files may include each other in a cycle.

The layers, lowest first, are listed in LAYERS. A file belongs to the
longest folder in that list that contains it, so app/cli.cpp is in "app"
and app/term/input.h in "app/term". The terminal layer is kept apart: it
knows cells and keys, so it may include only the system layer.

Usage: tools/check_layers.py [--root DIR]. Prints one line per problem and
exits 1 if there is any, 0 (with a one-line summary) otherwise.
"""

import argparse
import pathlib
import re
import sys

LAYERS = [
    "core/sys",
    "core/tree",
    "core/probe",
    "core/scan",
    "core/saved",
    "core/report",
    "core/export",
    "core/live",
    "app/term",
    "app/browse",
    "app",
    "python",
]

# Folders that may include only the listed ones (besides themselves),
# whatever their place in LAYERS.
ONLY = {"app/term": {"core/sys"}}

SCANNED = ("core", "app", "python")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
RANK = {name: i for i, name in enumerate(LAYERS)}


def layer_of(rel: str):
    """The layer folder a repository-relative path belongs to, or None."""
    best = None
    for name in LAYERS:
        if rel.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def resolve(root: pathlib.Path, source: pathlib.Path, target: str):
    """The repository-relative path a quoted include names: beside the
    including file first, then from the repository root (the one include
    directory the build sets)."""
    for base in (source.parent, root):
        candidate = (base / target).resolve()
        if candidate.is_file():
            try:
                return candidate.relative_to(root).as_posix()
            except ValueError:
                return None
    return None


def read_includes(root: pathlib.Path):
    """{file: [(line number, include text, resolved path or None)]} for
    every source file under the scanned folders."""
    graph = {}
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            found = []
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if m:
                    found.append((number, m.group(1), resolve(root, path, m.group(1))))
            graph[rel] = found
    return graph


def allowed(src_layer: str, dst_layer: str) -> bool:
    if src_layer == dst_layer:
        return True
    if src_layer in ONLY:
        return dst_layer in ONLY[src_layer]
    return RANK[dst_layer] < RANK[src_layer]


def find_cycles(edges):
    """Each cycle of the directed graph `edges` ({node: set of nodes}) once,
    as a list of nodes starting from its smallest (iterative Tarjan: the
    strongly connected components with more than one node, or a self-loop)."""
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                if len(comp) > 1 or node in edges.get(node, ()):
                    comps.append(sorted(comp))
    return sorted(comps)


def check(root: pathlib.Path):
    """Every problem found, as printable lines."""
    problems = []
    graph = read_includes(root)
    folder_edges = {}
    file_edges = {}
    for src, includes in graph.items():
        src_layer = layer_of(src)
        if src_layer is None:
            problems.append(f"{src}: not in any layer folder ({', '.join(LAYERS)})")
            continue
        for number, text, dst in includes:
            if dst is None:
                problems.append(f'{src}:{number}: "{text}" names no file of the repository')
                continue
            file_edges.setdefault(src, set()).add(dst)
            dst_layer = layer_of(dst)
            if dst_layer is None:
                if not dst.startswith(SCANNED):
                    problems.append(f'{src}:{number}: "{text}" is outside the layer folders')
                continue
            if dst_layer != src_layer:
                folder_edges.setdefault(src_layer, set()).add(dst_layer)
            if not allowed(src_layer, dst_layer):
                problems.append(
                    f'{src}:{number}: {src_layer} includes "{text}" of {dst_layer}, '
                    f"which it may not use")
    for cycle in find_cycles(folder_edges):
        problems.append("folders include each other: " + " <-> ".join(cycle))
    for cycle in find_cycles(file_edges):
        problems.append("files include each other: " + " <-> ".join(cycle))
    return problems, len(graph)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    root = args.root.resolve()
    problems, files = check(root)
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} problem(s) in {files} files", file=sys.stderr)
        return 1
    print(f"check_layers: {files} files, includes point down the layers, no cycles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
