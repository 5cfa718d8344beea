#!/usr/bin/env python3
"""read.py FILE N: Python's json.loads on FILE (read into memory first) N
times; prints the median seconds of one parse and the release of its tree."""
import json
import statistics
import sys
import time

text = open(sys.argv[1], "rb").read().decode()
seconds = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    doc = json.loads(text)
    del doc
    seconds.append(time.perf_counter() - start)
print(f"{statistics.median(seconds):.6f}")
