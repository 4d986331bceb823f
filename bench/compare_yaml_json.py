#!/usr/bin/env python3
"""Times `sitesctl pack` of one catalogue from YAML and from JSON, side by side in one run.

The catalogue (bench/make_catalogue.py, 10,000 definitions by default) is written once as
JSON, packed, and printed back as YAML by `sitesctl show`, so that both sources hold the
same definitions in the tool's own formats. Each round then packs the YAML source and the
JSON source alternately (`pack --check`: read and validate, no key, no output), taking
the wall time and the peak resident set of each run from wait4().

  bench/compare_yaml_json.py --tool build/release/sitesctl/sitesctl [--count 10000] [--rounds 3]
"""
import argparse
import base64
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def plain(value):
    """The catalogue as JSON can hold it: text keys, lists for tuples, Base64 for bytes."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode()
    return value


def run(args, env, stdout=subprocess.DEVNULL):
    """Runs one command; returns (seconds, peak RSS in MB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)} failed: {err}")
    return seconds, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "XDG_DATA_HOME": f"{tmp}/data",
               "XDG_CONFIG_HOME": f"{tmp}/config"}
        pkl, js, yml, key, sealed = (os.path.join(tmp, n) for n in
                                     ("cat.pkl", "cat.json", "cat.yaml", "k.key", "cat.bin"))
        subprocess.run([sys.executable, os.path.join(HERE, "make_catalogue.py"), "--count",
                        str(args.count), "--out", pkl], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(pkl, "rb") as f, open(js, "w") as out:
            json.dump(plain(pickle.load(f)), out, ensure_ascii=False, indent=2)
        with open(key, "w") as f:
            subprocess.run([args.tool, "keygen"], env=env, check=True, stdout=f)
        run([args.tool, "pack", js, "-o", sealed, "--key-file", key], env)
        with open(yml, "w") as f:
            run([args.tool, "show", sealed, "--key-file", key], env, stdout=f)

        sizes = {"yaml": os.path.getsize(yml), "json": os.path.getsize(js)}
        out = os.path.join(tmp, "out.bin")
        modes = {"pack": ["-o", out, "--force", "--key-file", key], "pack --check": ["--check"]}
        for mode, extra in modes.items():
            results = {"yaml": [], "json": []}
            for _ in range(args.rounds):
                for kind, source in (("yaml", yml), ("json", js)):
                    results[kind].append(run([args.tool, "pack", source] + extra, env))
            print(f"{mode} of {args.count} definitions, best of {args.rounds} (median):")
            best = {}
            for kind in ("yaml", "json"):
                times = [t for t, _ in results[kind]]
                peak = max(m for _, m in results[kind])
                best[kind] = (min(times), peak)
                print(f"  {kind:4}  {sizes[kind] / 1e6:6.1f} MB source  {min(times):6.2f} s "
                      f"({statistics.median(times):.2f})  peak {peak:6.0f} MB")
            print(f"  YAML / JSON: time {best['yaml'][0] / best['json'][0]:.2f}x, "
                  f"memory {best['yaml'][1] / best['json'][1]:.2f}x")


if __name__ == "__main__":
    main()
