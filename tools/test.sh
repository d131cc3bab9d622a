#!/usr/bin/env bash
# Installs everything into .venv, then runs every check: the C++ tests
# (through ctest, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer), the layer check,
# the formatting check, the Python tests, and the wheel, repaired to a
# manylinux tag and imported from a fresh virtual environment.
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

wheel_imports() {
  bash tools/wheel.sh || return 1
  local wheel env cache core="$PWD/core"
  wheel=$(ls "$PWD"/dist/tallmap-*.whl)
  auditwheel show "$wheel" || return 1
  env="$PWD/build/wheel-venv"
  rm -rf "$env"
  python3 -m venv "$env" || return 1
  "$env/bin/python" -m pip install -q --disable-pip-version-check "$wheel" || return 1
  cache=$(mktemp -d)
  # From an empty folder outside the checkout, so that only the installed
  # wheel can be imported.
  (cd "$cache" && "$env/bin/python" -c "import tallmap; print(tallmap.scan('.'))" \
     && TALLMAP_CACHE_DIR="$cache" "$env/bin/tallmap" scan --depth 0 "$core")
  local status=$?
  rm -rf "$cache"
  return $status
}

check "C++ tests" ctest --test-dir build/test --output-on-failure -j2
# The saved-scan fuzz test is among them.
check "C++ tests with AddressSanitizer and UBSan" sh tests/sanitize.sh --gtest_filter='*' --gtest_brief=1
check "C++ tests with ThreadSanitizer" sh tests/tsan.sh --gtest_brief=1
check "include layers" python3 tools/check_layers.py
check "formatting" bash tools/format.sh --check
check "Python tests" python -m pytest -q tests/py
check "wheel" wheel_imports

if ((${#failed[@]})); then
  echo "tools/test.sh: failed after $SECONDS s: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')" >&2
  exit 1
fi
echo "tools/test.sh: every check passed in $SECONDS s"
