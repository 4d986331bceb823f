#!/usr/bin/env python3
"""Times construction plus the first get_indexers() for hosts of every shape, in one run.

On a catalogue of 10,000 definitions (make_catalogue.py), with --active of them active
(default 30 and all; each a number BM_FirstCallCold takes): the helper on the file as a plain pickler writes it (whose definitions it may defer),
against the same helper on a twin of that file which it must load whole at construction (one
list shared by two definitions, which the deferring scan does not vouch for): the eager path,
the same code otherwise. Each figure is sites_helper_bench's BM_FirstCallCold, one fresh
process per run, taken in turns; --baseline names another build's bench to run in the same
turns. Memory is the growth of the process's peak resident set over the work.

  bench/compare_shape.py --bench build/release/bench/sites_helper_bench --runs 7
"""
import argparse
import json
import os
import pathlib
import pickle
import random
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def write_files(home, count, actives):
    sys.path.insert(0, str(HERE))
    import make_catalogue
    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    rng = random.Random(1)
    definitions = {}
    for i in range(count):
        definition = make_catalogue.make_definition(rng, i)
        definitions[definition["id"]] = definition
    files = {}
    for name in ("deferred", "eager"):
        if name == "eager":
            first, second = list(definitions.values())[:2]
            second["shared"] = first["seeding_ids"]  # a container the memo hands out twice
        path = home / f"{name}.bin"
        path.write_bytes(Fernet(key).encrypt(pickle.dumps(definitions, protocol=4)))
        files[name] = path
    (home / "key").write_bytes(key + b"\n")
    domains = [d["domain"].split("//", 1)[1].rstrip("/") for d in definitions.values()]
    lists = {}
    for active in actives:
        # The active sites spread over the catalogue.
        step = max(1, count // active)
        lists[active] = home / f"domains-{active}.txt"
        lists[active].write_text("\n".join(domains[::step][:active]) + "\n")
    return files, home / "key", lists


def run(bench, catalogue, key, domains, active):
    env = dict(os.environ, SITES_BENCH_CATALOGUE=str(catalogue), SITES_BENCH_KEY_FILE=str(key),
               SITES_BENCH_DOMAINS=str(domains))
    out = subprocess.run([bench, f"--benchmark_filter=^BM_FirstCallCold/{active}/",
                          "--benchmark_format=json"], env=env, check=True,
                         capture_output=True, text=True).stdout
    row = json.loads(out)["benchmarks"][0]
    if int(row["handed_out"]) != active:
        sys.exit(f"handed out {row['handed_out']} of {active}")
    return row["real_time"], row["rss_growth_MiB"]


def shown(values, unit):
    return (f"{statistics.median(values):7.1f} {unit} "
            f"({min(values):.1f}-{max(values):.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="the sites_helper_bench binary")
    parser.add_argument("--baseline", help="another build's sites_helper_bench, same turns")
    parser.add_argument("--active", default="30,10000",
                        help="active sites, comma-separated (30, 2500, 5000, 6000, 7000, "
                             "7500, 8000, 9000, 10000)")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    actives = [int(a) for a in args.active.split(",")]
    count = 10000
    with tempfile.TemporaryDirectory() as tmp:
        files, key, lists = write_files(pathlib.Path(tmp), count, actives)
        benches = {"ours": args.bench}
        if args.baseline:
            benches["baseline"] = args.baseline
        results = {}
        for _ in range(args.runs):
            for active in actives:
                for bench_name, bench in benches.items():
                    for file_name, catalogue in files.items():
                        t, m = run(bench, catalogue, key, lists[active], active)
                        times, mem = results.setdefault((active, bench_name, file_name), ([], []))
                        times.append(t)
                        mem.append(m)
        print(f"{count} definitions; construction + first get_indexers(), "
              f"{args.runs} fresh processes each, median (min-max)")
        for active in actives:
            for bench_name in benches:
                row = {f: results[(active, bench_name, f)] for f in files}
                ratio_t = statistics.median(row["deferred"][0]) / statistics.median(row["eager"][0])
                ratio_m = (statistics.median(row["deferred"][1]) /
                           max(statistics.median(row["eager"][1]), 1e-9))
                print(f"{active:6} active, {bench_name:8}: plain file {shown(row['deferred'][0], 'ms')}"
                      f" {shown(row['deferred'][1], 'MiB')}; loaded whole "
                      f"{shown(row['eager'][0], 'ms')} {shown(row['eager'][1], 'MiB')}; "
                      f"plain/whole: time {ratio_t:.2f}x, memory {ratio_m:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
