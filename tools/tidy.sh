#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over tallmap's own sources,
# using the compile commands of a configured build directory (default
# build/test, which tools/install.sh --test configures). Extra arguments
# are source paths to check instead of all of them.
# Installs clang-tidy from PyPI into .venv when it is missing there.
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

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(.venv/bin/python - "$build/compile_commands.json" <<'PY'
import json, os, sys
root = os.getcwd()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(entry["file"], root)
    if path.split(os.sep)[0] in ("core", "app", "python", "tests", "bench"):
        print(path)
PY
  )
fi
# Two files at a time: the machine this runs on may have only two cores.
printf '%s\n' "${files[@]}" | xargs -P 2 -n 1 .venv/bin/clang-tidy -p "$build" --quiet
