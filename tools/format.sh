#!/usr/bin/env bash
# Formats every C++ file of tallmap with the style in .clang-format, or with
# --check only reports the files that differ from it (exit 1 if any).
# Uses the clang-format that tools/install.sh --test puts in .venv, whose
# version is pinned so that every machine formats alike.
set -euo pipefail
cd "$(dirname "$0")/.."
format=.venv/bin/clang-format
if [ ! -x "$format" ]; then
  echo "tools/format.sh: no $format; run tools/install.sh --test first" >&2
  exit 1
fi
mapfile -t files < <(find core app python tests bench \
  -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
case "${1:-}" in
  --check) exec "$format" --dry-run --Werror "${files[@]}" ;;
  "") exec "$format" -i "${files[@]}" ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
