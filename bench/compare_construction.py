#!/usr/bin/env python3
"""Times building the site catalogue here and in CPython, on the same file, in one run.

CPython's side is what a Python host does: Fernet(key).decrypt(data), pickle.loads, and
filing every definition under the host name of its "domain" entry. Ours is constructing
the sites helper (read, decrypt, parse, filing). Peak memory is the growth of the
process's peak resident set over its size just before the work starts.

  bench/compare_construction.py --bench build/release/bench/sites_helper_bench
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CPYTHON_RUN = r"""
import gc, pickle, resource, sys, time
from cryptography.fernet import Fernet
from pure_python import host

data = open(sys.argv[1], "rb").read()
key = open(sys.argv[2], "rb").read().strip()
if sys.argv[3] == "off":
    gc.disable()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
catalogue = pickle.loads(Fernet(key).decrypt(data))
indexers = {}
for definition in catalogue.values():
    indexers[host(definition.get("domain"))] = definition
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, (peak - before) / 1024.0, peak / 1024.0, len(indexers))
"""


SEAL = r"""
import sys
from cryptography.fernet import Fernet
key = Fernet.generate_key()
open(sys.argv[3], "wb").write(key + b"\n")
open(sys.argv[2], "wb").write(Fernet(key).encrypt(open(sys.argv[1], "rb").read()))
"""


def cpython(python, catalogue, key_file, gc_mode, runs):
    times, growth, peak = [], [], []
    for _ in range(runs):
        out = subprocess.run([python, "-c", CPYTHON_RUN, catalogue, key_file, gc_mode],
                             env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.abspath(__file__))},
                             check=True, capture_output=True, text=True).stdout.split()
        times.append(float(out[0]) * 1000.0)
        growth.append(float(out[1]))
        peak.append(float(out[2]))
    return statistics.median(times), max(growth), max(peak)


def ours(bench, catalogue, key_file, runs):
    env = dict(os.environ, SITES_BENCH_CATALOGUE=catalogue, SITES_BENCH_KEY_FILE=key_file)
    # Each run in a fresh process, so that its peak is its own.
    times, growth, peak = [], [], []
    for _ in range(runs):
        out = subprocess.run([bench, "--benchmark_filter=BM_ConstructionCold",
                              "--benchmark_format=json", "--benchmark_repetitions=1"],
                             env=env, check=True, capture_output=True, text=True).stdout
        row = json.loads(out)["benchmarks"][0]
        times.append(row["real_time"])
        growth.append(row["rss_growth_MiB"])
        peak.append(row["peak_rss_MiB"])
    return statistics.median(times), max(growth), max(peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="the sites_helper_bench binary")
    parser.add_argument("--catalogue", help="site definition file (default: generated)")
    parser.add_argument("--key-file", help="its key (default: generated)")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--mapping", default="dict", choices=["dict", "ordereddict", "yaml"])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--python", default="/usr/bin/python3")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        catalogue, key_file = args.catalogue, args.key_file
        if catalogue is None:
            catalogue = os.path.join(work, "user.sites.bin")
            key_file = os.path.join(work, "key")
            stream = os.path.join(work, "catalogue.pkl")
            generator = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "make_catalogue.py")
            subprocess.run([args.python, generator, "--count", str(args.count), "--mapping",
                            args.mapping, "--out", stream], check=True)
            subprocess.run([args.python, "-c", SEAL, stream, catalogue, key_file], check=True)
        size = os.path.getsize(catalogue) / 1e6
        our_ms, our_growth, our_peak = ours(args.bench, catalogue, key_file, args.runs)
        print(f"catalogue: {size:.1f} MB token, {args.count} definitions ({args.mapping})")
        print(f"ours:            {our_ms:8.1f} ms  peak growth {our_growth:7.1f} MiB"
              f"  (process peak {our_peak:.1f} MiB)")
        for gc_mode in ("on", "off"):
            py_ms, py_growth, py_peak = cpython(args.python, catalogue, key_file, gc_mode,
                                                args.runs)
            print(f"CPython gc {gc_mode:3}:  {py_ms:8.1f} ms  peak growth {py_growth:7.1f} MiB"
                  f"  (process peak {py_peak:.1f} MiB)"
                  f"  -> {py_ms / our_ms:5.1f}x faster here,"
                  f" memory {our_growth / py_growth:5.2f} of CPython's")


if __name__ == "__main__":
    sys.exit(main())
