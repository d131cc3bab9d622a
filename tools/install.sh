#!/usr/bin/env bash
# Installs tallmap into the virtual environment .venv of this checkout, so
# that `.venv/bin/tallmap` runs it (or `source .venv/bin/activate` puts
# `tallmap` on the path). Debian's packages the build uses are installed
# only when missing.
#
# With --test, the test tools come too (the "test" dependency group) and
# the module is built in build/test with the C++ tests and with warnings as
# errors, which is what tools/test.sh runs.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
case "${1:-}" in
  --test) with_tests=1 ;;
  "") ;;
  *) echo "usage: tools/install.sh [--test]" >&2; exit 2 ;;
esac

# The -dev packages make the build use the system's libraries; without them
# CMake fetches the same libraries' sources, which also works but is slower.
apt_packages=(g++ cmake ninja-build libcli11-dev libfmt-dev libutf8proc-dev zlib1g-dev)
if ((with_tests)); then
  apt_packages+=(libgtest-dev)
fi
# Debian's python3 leaves venv's pip bootstrap to a package of its own.
if ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1; then
  apt_packages+=(python3-venv)
fi
source tools/debian_packages.sh
ensure_debian_packages "${apt_packages[@]}"

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
pip=(.venv/bin/python -m pip install -q --disable-pip-version-check)
# Config settings (-C) need pip 22.1 and dependency groups (--group) 25.1;
# the pip that venv bundles may be older.
"${pip[@]}" "pip>=25.1"

# The build runs without isolation, in a kept build directory, so that a
# second install only recompiles what changed (pip always reinstalls a
# project given as a folder). Its tools are the build requirements that
# pyproject.toml names, installed into .venv.
mapfile -t build_requires < <(.venv/bin/python tools/pyproject_info.py requires)
"${pip[@]}" "${build_requires[@]}"
if ((with_tests)); then
  "${pip[@]}" --group test
  "${pip[@]}" --no-build-isolation \
    -C build-dir=build/test \
    -C cmake.define.TALLMAP_BUILD_TESTS=ON \
    -C cmake.define.TALLMAP_WERROR=ON \
    .
else
  "${pip[@]}" --no-build-isolation -C "build-dir=build/{wheel_tag}" .
fi
