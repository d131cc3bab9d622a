"""Prints what the build scripts need to know from pyproject.toml, one
item a line:

  requires   the build requirements, so that a build without isolation
             installs the same tools an isolated build would;
  pythons    the CPython versions the classifiers declare ("3.10", ...),
             which are the versions wheels are built and tested for.
"""

import pathlib
import re
import sys

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"


def quoted_list(text: str, key: str) -> list[str]:
    """The strings of the first list assigned to `key`: enough for the flat
    lists of strings read here, where tomllib (3.11+) is missing."""
    listed = re.search(rf"^{key}\s*=\s*\[(.*?)\]", text, re.M | re.S)
    if listed is None:
        sys.exit(f"{PYPROJECT}: no list {key}")
    return re.findall(r'"([^"]+)"', listed.group(1))


def load(text: str) -> tuple[list[str], list[str]]:
    """The build requirements and the classifiers."""
    try:
        import tomllib
    except ImportError:
        return quoted_list(text, "requires"), quoted_list(text, "classifiers")
    data = tomllib.loads(text)
    return data["build-system"]["requires"], data["project"]["classifiers"]


def pythons(classifiers: list[str]) -> list[str]:
    found = []
    for c in classifiers:
        m = re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c)
        if m:
            found.append(m.group(1))
    return sorted(found, key=lambda v: tuple(map(int, v.split("."))))


def main(argv: list[str]) -> int:
    if argv not in (["requires"], ["pythons"]):
        print("usage: pyproject_info.py requires|pythons", file=sys.stderr)
        return 2
    requires, classifiers = load(PYPROJECT.read_text())
    print("\n".join(requires if argv == ["requires"] else pythons(classifiers)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
