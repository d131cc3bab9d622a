#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over tallmap's own sources,
# using the compile commands of a configured build directory (default
# build/test, which tools/install.sh --test configures).
#
#   tools/tidy.sh             every source
#   tools/tidy.sh --changed   the sources a change touches (tools/tidy_files.py
#                             says which, and against what base)
#   tools/tidy.sh FILE...     the given sources
#
# Every warning is printed; the checks that .clang-tidy lists under
# WarningsAsErrors are errors and make the script exit 1. Installs
# clang-tidy from PyPI into .venv when it is missing there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TALLMAP_TIDY_BUILD:-build/test}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tools/tidy.sh: no $build/compile_commands.json; configure a build first" >&2
  exit 1
fi
if [ ! -x .venv/bin/clang-tidy ]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check "clang-tidy==19.*"
fi

if (($#)) && [ "$1" != --changed ]; then
  files=("$@")
else
  # A failure to pick the files stops the script here (set -e) rather than
  # passing for an empty list.
  listed=$(.venv/bin/python tools/tidy_files.py "$@" --build "$build")
  mapfile -t files <<<"$listed"
  [ -n "$listed" ] || files=()
fi
if ((${#files[@]} == 0)); then
  echo "tools/tidy.sh: nothing to check"
  exit 0
fi
# Two files at a time: the machine this runs on may have only two cores.
# xargs exits non-zero when any clang-tidy did, which an error or a file
# that does not compile makes it do.
if ! printf '%s\n' "${files[@]}" | xargs -P 2 -n 1 .venv/bin/clang-tidy -p "$build" --quiet; then
  echo "tools/tidy.sh: clang-tidy found errors" >&2
  exit 1
fi
