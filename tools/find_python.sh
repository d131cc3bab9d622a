# Sourced by the build scripts: find_python X.Y prints the path of a
# CPython X.Y interpreter of this machine, or fails. pyenv's installs are
# looked at first (the newest patch release wins), then pythonX.Y on the
# path; each candidate must run and report X.Y, since a pyenv shim for a
# version not selected fails when run.
find_python() {
  local want=$1 candidate
  local root=${PYENV_ROOT:-$HOME/.pyenv}
  while read -r candidate; do
    [ -n "$candidate" ] || continue
    if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ] \
      && "$candidate" -c 'import sys; sys.exit(sys.implementation.name != "cpython")' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done < <(
    ls -d "$root/versions/$want".*/bin/"python$want" 2>/dev/null | sort -rV
    command -v "python$want" || true
  )
  return 1
}
