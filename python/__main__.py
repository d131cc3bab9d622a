"""`python -m tallmap`: the command line, exactly as the `tallmap` script runs it."""

import sys

import tallmap

sys.exit(tallmap._cli())
