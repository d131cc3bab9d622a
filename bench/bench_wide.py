#!/usr/bin/env python3
"""Peak memory per folder of a scan of one very wide folder.

usage: bench_wide.py [DEST] [--folders N]

Builds DEST once with N empty subfolders in a single folder (100,000 by
default), then scans it in a fresh Python process and reports the growth of
that process's peak resident set during the scan divided by the number of
folders. The target is at most 120 bytes per folder.
"""
import argparse
import os
import subprocess
import sys

CHILD = r"""
import resource, sys
import tallmap
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
before = rss_kib()
tree = tallmap.scan(sys.argv[1])
tree.size(0)  # derive the index as any reader would
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(tree.folder_count() if hasattr(tree, "folder_count") else len(tree.children(0)) + 1,
      before, peak)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest", nargs="?", default="/tmp/tallmap-bench-wide")
    ap.add_argument("--folders", type=int, default=100_000)
    a = ap.parse_args()
    if not os.path.isdir(a.dest):
        print(f"building {a.dest} with {a.folders} subfolders ...", flush=True)
        os.makedirs(a.dest)
        for i in range(a.folders):
            os.mkdir(os.path.join(a.dest, f"sub{i:06d}"))
    out = subprocess.run([sys.executable, "-c", CHILD, a.dest], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    folders, before, peak = int(out[0]), int(out[1]), int(out[2])
    per = (peak - before) * 1024 / folders
    print(f"{folders} folders: peak grew {(peak - before) / 1024:.1f} MiB, "
          f"{per:.0f} bytes per folder (target <= 120)")


if __name__ == "__main__":
    main()
