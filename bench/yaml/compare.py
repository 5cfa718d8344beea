#!/usr/bin/env python3
"""Times pairs of commands as whole processes, alternating A and B, and prints
the median wall time of each and the median of the pairwise ratios A/B.

    compare.py RUNS NAME 'COMMAND A' 'COMMAND B' [NAME 'A' 'B' ...]
"""
import shlex
import statistics
import subprocess
import sys
import time


def run(cmd):
    start = time.perf_counter()
    subprocess.run(shlex.split(cmd), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1])
    args = sys.argv[2:]
    print(f"{'benchmark':<14} {'ours (s)':>9} {'other (s)':>10} {'ratio':>7}")
    for i in range(0, len(args), 3):
        name, a, b = args[i:i + 3]
        run(a), run(b)  # warm-up
        ta, tb = [], []
        for _ in range(runs):
            ta.append(run(a))
            tb.append(run(b))
        ratio = statistics.median(x / y for x, y in zip(ta, tb))
        print(f"{name:<14} {statistics.median(ta):>9.3f} {statistics.median(tb):>10.3f} {ratio:>7.2f}")


if __name__ == "__main__":
    main()
