#!/usr/bin/env bash
# Installs everything into .venv, then runs every check: the C++ tests
# (through ctest, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer), clang-tidy on the
# sources changed since the base tools/tidy_files.py picks (the whole tree
# takes much longer: tools/tidy.sh without arguments), the layer check, the
# formatting check, the Python tests, and the packages: every wheel, built
# by tools/wheel.sh and installed into a fresh virtual environment of its
# Python, and the sdist, installed by the lowest declared Python; each is
# used from there.
#
# Each check runs even when an earlier one failed, so that one run shows
# every problem; the script ends with the list of failed checks and exits
# 1 if there is any. Build directories are kept between runs.
set -uo pipefail
cd "$(dirname "$0")/.."

# The build with the C++ tests and warnings as errors; nothing else can
# run without it.
if ! bash tools/install.sh --test; then
  echo "tools/test.sh: install failed" >&2
  exit 1
fi
export PATH="$PWD/.venv/bin:$PATH"
PWD_AT_START=$PWD
source tools/find_python.sh

failed=()
check() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  if ! "$@"; then
    failed+=("$name")
  fi
  echo "-- $name: $((SECONDS - start)) s"
}

# A fresh virtual environment of Python $1 in $2 holding the package file
# $3 and, when a wheel of it exists for that Python, pyarrow; then the
# installed module is used from an empty folder outside the checkout, so
# that only it can be imported: a scan, an Arrow read and a live scan, and
# the console script.
use_installed() {
  local version=$1 env=$2 package=$3 py work status
  py=$(find_python "$version") || { echo "no Python $version" >&2; return 1; }
  rm -rf "$env"
  "$py" -m venv "$env" || return 1
  "$env/bin/python" -m pip install -q --disable-pip-version-check "pip>=25.1" || return 1
  "$env/bin/python" -m pip install -q --disable-pip-version-check "$package" || return 1
  "$env/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: pyarrow \
    || echo "no pyarrow wheel for Python $version: the Arrow check takes the capsule"
  work=$(mktemp -d)
  (cd "$work" && timeout 120 "$env/bin/python" "$PWD_AT_START/tests/py/installed_use.py" "$work" --arrow --live \
     && TALLMAP_CACHE_DIR="$work" timeout 60 "$env/bin/tallmap" scan --depth 0 "$work/tree")
  status=$?
  rm -rf "$work"
  return $status
}

# Every wheel tools/wheel.sh builds, each in a fresh environment of its own
# Python; then the sdist, built and installed by the lowest Python that
# pyproject.toml declares.
wheels_work() {
  local start=$SECONDS whl tag version lowest failed_any=0
  bash tools/wheel.sh || return 1
  echo "-- wheels built in $((SECONDS - start)) s"
  for whl in "$PWD"/dist/tallmap-*.whl; do
    tag=$(basename "$whl" | cut -d- -f3)  # cp312
    version=${tag:2:1}.${tag:3}
    echo "- $(basename "$whl") on Python $version"
    use_installed "$version" "$PWD/build/wheel-check/$version" "$whl" || failed_any=1
  done
  lowest=$(python3 tools/pyproject_info.py pythons | sed -n 1p)
  start=$SECONDS
  echo "- $(basename "$PWD"/dist/tallmap-*.tar.gz) on Python $lowest"
  use_installed "$lowest" "$PWD/build/wheel-check/sdist" "$(ls "$PWD"/dist/tallmap-*.tar.gz)" || failed_any=1
  echo "-- sdist installed and used in $((SECONDS - start)) s"
  return $failed_any
}

check "C++ tests" ctest --test-dir build/test --output-on-failure -j2
# The saved-scan fuzz test is among them.
check "C++ tests with AddressSanitizer and UBSan" sh tests/sanitize.sh --gtest_brief=1
check "C++ tests with ThreadSanitizer" sh tests/tsan.sh --gtest_brief=1
check "clang-tidy on changed sources" bash tools/tidy.sh --changed
check "include layers" python3 tools/check_layers.py
check "formatting" bash tools/format.sh --check
check "Python tests" python -m pytest -q tests/py
check "wheels and sdist" wheels_work

if ((${#failed[@]})); then
  echo "tools/test.sh: failed after $SECONDS s: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')" >&2
  exit 1
fi
echo "tools/test.sh: every check passed in $SECONDS s"
