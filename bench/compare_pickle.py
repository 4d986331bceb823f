#!/usr/bin/env python3
"""Catalogue loading: our reader against CPython's pickle.loads on the same files, in one run.

The catalogues (10,000 definitions each, protocol 4) come from bench/make_catalogue.py:
"dict" is plain dicts and lists, "yaml" is definitions read by ruamel.yaml's round-trip
loader. They are kept in --work (the yaml one takes minutes to make). Ours is timed by the
pickle_bench binary (BM_Load, which reads them through SITES_PICKLE_CATALOGUE_DIR); CPython
in this process with its garbage collector off. Peak memory is the growth of the peak
resident set while one load runs, each side in a fresh process that has already read the
file.

Usage:
    /usr/bin/python3 bench/compare_pickle.py --bench build/release/bench/pickle_bench \\
        [--work /tmp/pickle-catalogues] [--skip-yaml]

Needs python3 with ruamel.yaml for the yaml catalogue (Debian: python3-ruamel.yaml).
"""

import argparse
import gc
import json
import os
import pickle
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SPEED_GOAL = 10.0  # at least this many times CPython's throughput
REPEATS = 7

# VmHWM is the peak of this process image; ru_maxrss would include the parent's.
MEMORY_PROBE = """
import gc, pickle, sys
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
data = open(sys.argv[1], "rb").read()
gc.disable()
before = hwm()
value = pickle.loads(data)
print(hwm() - before)
"""


def make(work, name, count):
    path = os.path.join(work, name + ".pkl")
    if not os.path.exists(path):
        mapping = {"dict": "dict", "yaml": "yaml"}[name]
        print(f"making {path} ...", file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(HERE, "make_catalogue.py"), "--count",
                        str(count), "--mapping", mapping, "--out", path], check=True)
    return path


def cpython_seconds(path):
    with open(path, "rb") as f:
        data = f.read()
    gc.disable()
    try:
        times = []
        for _ in range(REPEATS):
            start = time.perf_counter()
            value = pickle.loads(data)
            times.append(time.perf_counter() - start)
            del value
        return statistics.median(times), len(data)
    finally:
        gc.enable()


def ours_seconds(bench, work, names):
    env = dict(os.environ, SITES_PICKLE_CATALOGUE_DIR=work)
    pattern = "BM_Load/(" + "|".join(names) + ")$"
    out = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          f"--benchmark_repetitions={REPEATS}",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")[1]
            result[name] = b["real_time"] / 1000.0  # ms -> s
    return result


def peak_kb(bench, work, name, path):
    env = dict(os.environ, SITES_PICKLE_CATALOGUE_DIR=work)
    out = subprocess.run([bench, f"--benchmark_filter=BM_PeakMemory/{name}/",
                          "--benchmark_format=json"], env=env, check=True,
                         capture_output=True, text=True).stdout
    ours = json.loads(out)["benchmarks"][0]["peak_rss_growth_kb"]
    theirs = int(subprocess.run([sys.executable, "-c", MEMORY_PROBE, path], check=True,
                                capture_output=True, text=True).stdout)
    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="path of the pickle_bench binary")
    parser.add_argument("--work", default="/tmp/pickle-catalogues")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--skip-yaml", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    names = ["dict"] if args.skip_yaml else ["dict", "yaml"]
    paths = {name: make(args.work, name, args.count) for name in names}
    ours = ours_seconds(args.bench, args.work, names)

    print(f"{'catalogue':<10} {'MB':>7} {'ours MB/s':>10} {'CPython MB/s':>13} {'ratio':>7}"
          f" {'ours peak MB':>13} {'CPython peak MB':>16}")
    ok = True
    for name in names:
        theirs, size = cpython_seconds(paths[name])
        mine = ours[name]
        ratio = theirs / mine
        our_peak, their_peak = peak_kb(args.bench, args.work, name, paths[name])
        print(f"{name:<10} {size / 1e6:>7.1f} {size / mine / 1e6:>10.1f} {size / theirs / 1e6:>13.1f}"
              f" {ratio:>6.1f}x {our_peak / 1024:>13.1f} {their_peak / 1024:>16.1f}")
        ok = ok and ratio >= SPEED_GOAL and our_peak <= their_peak
    print(f"goal: at least {SPEED_GOAL:.0f}x CPython (gc off) and no more peak memory: "
          + ("met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
