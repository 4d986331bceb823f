#!/usr/bin/env python3
"""Whole-process catalogue loads here and in CPython, paired, on the same files, in one run.

Ours is `sitesctl indexers --json` over an empty site store: start, read the site definition
file, decrypt, parse, file every definition, print [] and exit. CPython's is the same job
as a Python host does it, started with the interpreter binary itself: read,
Fernet(key).decrypt, pickle.loads, file by the host name of "domain", exit. Runs alternate
(ours, CPython, ours, ...) so that both see the same machine; each pair gives one ratio,
and the table shows the median and the best of them. Peak memory is each process's own
maximum resident set.

  bench/compare_load.py --sitesctl build/release/sitesctl/sitesctl --counts 1000 10000 50000
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

# The host name is taken by the comparison scripts' one Python host (pure_python.py, found
# through PYTHONPATH), a module as small as the function was inline: the process stays the
# bare interpreter.
CPYTHON_RUN = r"""
import pickle, sys
from cryptography.fernet import Fernet
from pure_python import host

data = open(sys.argv[1], "rb").read()
key = open(sys.argv[2], "rb").read().strip()
catalogue = pickle.loads(Fernet(key).decrypt(data))
indexers = {}
for definition in catalogue.values():
    indexers[host(definition.get("domain"))] = definition
print("[]")
"""

SEAL = r"""
import sys
from cryptography.fernet import Fernet
key = Fernet.generate_key()
open(sys.argv[3], "wb").write(key + b"\n")
open(sys.argv[2], "wb").write(Fernet(key).encrypt(open(sys.argv[1], "rb").read()))
"""


def timed(argv, env=None):
    """Wall milliseconds and peak resident MiB of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = (time.perf_counter() - start) * 1000.0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.read().decode()}")
    proc.stderr.close()
    return elapsed, usage.ru_maxrss / 1024.0


def prepare(work, count, python, mapping):
    here = os.path.dirname(os.path.abspath(__file__))
    home = os.path.join(work, f"home-{count}")
    sites = os.path.join(home, "data", "sites")
    os.makedirs(sites)
    stream = os.path.join(work, f"catalogue-{count}.pkl")
    key_file = os.path.join(home, "key")
    token = os.path.join(sites, "user.sites.bin")
    subprocess.run([python, os.path.join(here, "make_catalogue.py"), "--count", str(count),
                    "--mapping", mapping, "--out", stream], check=True)
    subprocess.run([python, "-c", SEAL, stream, token, key_file], check=True)
    config = os.path.join(home, "sites.env")
    with open(config, "w") as f:
        f.write(f"CONFIG_DIR={os.path.join(home, 'data')}\n")
        f.write(f"SITE_DEFINITION_KEY_FILE={key_file}\n")
    os.chmod(key_file, 0o600)
    # An empty site store: sitesctl builds no helper without one.
    store = os.open(os.path.join(home, "data", "user.db"), os.O_CREAT | os.O_WRONLY, 0o600)
    os.close(store)
    env = dict(os.environ, SITES_CONFIG_FILE=config, HOME=home)
    return env, token, key_file


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sitesctl", required=True)
    parser.add_argument("--counts", type=int, nargs="+", default=[1000, 10000, 50000])
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--mapping", default="dict", choices=["dict", "ordereddict", "yaml"])
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="the interpreter binary itself (not a shim)")
    args = parser.parse_args()
    python = os.path.realpath(args.python)
    python_env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))

    with tempfile.TemporaryDirectory() as work:
        print(f"{'definitions':>11} {'token MB':>8} {'ours ms':>9} {'CPython ms':>10} "
              f"{'speed-up med/best':>17} {'peak MiB ours/CPython':>22} {'ratio':>6}")
        for count in args.counts:
            env, token, key_file = prepare(work, count, python, args.mapping)
            ours_cmd = [args.sitesctl, "indexers", "--json"]
            theirs_cmd = [python, "-c", CPYTHON_RUN, token, key_file]
            timed(ours_cmd, env)  # warm the page cache (and pure_python's bytecode) for both
            timed(theirs_cmd, python_env)
            ours, theirs, ratios, our_peak, their_peak = [], [], [], 0.0, 0.0
            for _ in range(args.pairs):
                a, a_peak = timed(ours_cmd, env)
                b, b_peak = timed(theirs_cmd, python_env)
                ours.append(a)
                theirs.append(b)
                ratios.append(b / a)
                our_peak, their_peak = max(our_peak, a_peak), max(their_peak, b_peak)
            print(f"{count:>11} {os.path.getsize(token) / 1e6:>8.1f} "
                  f"{statistics.median(ours):>9.1f} {statistics.median(theirs):>10.1f} "
                  f"{statistics.median(ratios):>9.1f}x/{max(ratios):>5.1f}x "
                  f"{our_peak:>12.1f} / {their_peak:<8.1f} {our_peak / their_peak:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
