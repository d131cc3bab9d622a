"""`python -m tallmap`: the command line, exactly as the `tallmap` script runs it."""

import sys

import tallmap

# Only when run: tools that import every module of the package (stubtest,
# documentation generators) must not start the command line.
if __name__ == "__main__":
    sys.exit(tallmap._cli())
