#!/usr/bin/env python3
"""Times get_indexers() here against the same merge in plain Python, on one catalogue, in one run.

The catalogue is make_catalogue.py's (definitions of about 20 keys), --count of them, of which
the first 1,000 are active; each active record has the record's 19 fields. Ours is
sites_helper_bench's BM_GetIndexers/1000 (every later call) and BM_GetIndexersFirst/1000
(the first call of a fresh helper, which builds the definitions it hands out, unless they
are most of the catalogue: then construction has loaded them all, and --count 10000 shows
the deferred first call); the
reference is pure_python.py's PureSitesHelper over the same file and records: its later
get_indexers() calls, each merging every record's to_dict() into its definition. Every run
is a fresh process of each side, taken in turns; --baseline names a second
sites_helper_bench (another build) to run in the same turns.

  bench/compare_merge.py --bench build/release/bench/sites_helper_bench --runs 10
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
ACTIVE = 1000

PURE_RUN = r"""
import sys, time
from pure_python import PureSitesHelper

FIELDS = ("id", "name", "domain", "url", "priority", "cookie", "ua", "apikey", "token", "proxy",
          "timeout", "public", "note", "is_active", "limit_interval", "limit_count",
          "limit_seconds", "created_at", "updated_at")

class Site:
    # The records sites_helper_bench stores: the same values in the same 19 fields.
    def __init__(self, i, domain):
        for f in FIELDS:
            setattr(self, f, None)
        self.id, self.name, self.domain, self.priority = i + 1, domain, domain, i
        self.cookie, self.public, self.is_active = f"session={i}", False, True
        self.created_at = self.updated_at = "2026-12-21T00:00:00.000Z"
    def to_dict(self):
        return {f: getattr(self, f) for f in FIELDS}

class SiteOper:
    def __init__(self, domains):
        self.sites = [Site(i, d) for i, d in enumerate(domains)]
    def list_active(self):
        return list(self.sites)

class Settings:
    pass

home, key, active, calls = sys.argv[1], open(sys.argv[2], "rb").read().strip(), int(sys.argv[3]), int(sys.argv[4])
settings = Settings()
settings.INNER_CONFIG_PATH = home
settings.SITE_DEFINITION_KEY = key
settings.USER_AGENT = "bench agent"
domains = open(home + "/domains.txt").read().split()[:active]
helper = PureSitesHelper(settings, SiteOper(domains))
start = time.perf_counter()
first = helper.get_indexers()
first_s = time.perf_counter() - start
assert len(first) == active, len(first)
later = []
for _ in range(calls):
    start = time.perf_counter()
    helper.get_indexers()
    later.append(time.perf_counter() - start)
later.sort()
print(first_s * 1e6, later[len(later) // 2] * 1e6)
"""


def write_catalogue(home, count):
    sys.path.insert(0, str(HERE))
    import make_catalogue
    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    rng = random.Random(1)
    definitions = {}
    for i in range(count):
        definition = make_catalogue.make_definition(rng, i)
        definitions[definition["id"]] = definition
    (home / "sites").mkdir(parents=True)
    catalogue = home / "sites" / "user.sites.bin"
    catalogue.write_bytes(Fernet(key).encrypt(pickle.dumps(definitions, protocol=4)))
    (home / "key").write_bytes(key + b"\n")
    domains = [d["domain"].split("//", 1)[1].rstrip("/") for d in definitions.values()]
    (home / "domains.txt").write_text("\n".join(domains) + "\n")
    return catalogue, home / "key", home / "domains.txt"


def run_bench(bench, env):
    out = subprocess.run([bench, "--benchmark_filter=^BM_GetIndexers(First)?/1000$",
                          "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         env=env, check=True, capture_output=True, text=True).stdout
    rows = {row["name"]: row["real_time"] for row in json.loads(out)["benchmarks"]}
    return rows["BM_GetIndexersFirst/1000"], rows["BM_GetIndexers/1000"]


def spread(values):
    return (f"{statistics.median(values) / 1e3:8.3f} ms  "
            f"({min(values) / 1e3:.3f}-{max(values) / 1e3:.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="the sites_helper_bench binary")
    parser.add_argument("--baseline", help="another sites_helper_bench to time in the same run")
    parser.add_argument("--count", type=int, default=ACTIVE, help="definitions (>= 1000)")
    parser.add_argument("--runs", type=int, default=10, help="fresh processes per side")
    parser.add_argument("--calls", type=int, default=30, help="later calls per pure process")
    parser.add_argument("--python", default="/usr/bin/python3")
    args = parser.parse_args()
    if args.count < ACTIVE:
        parser.error(f"--count must be at least {ACTIVE}")

    with tempfile.TemporaryDirectory() as tmp:
        home = pathlib.Path(tmp)
        catalogue, key, domains = write_catalogue(home, args.count)
        env = dict(os.environ, SITES_BENCH_CATALOGUE=str(catalogue), SITES_BENCH_KEY_FILE=str(key),
                   SITES_BENCH_DOMAINS=str(domains))
        penv = dict(os.environ, PYTHONPATH=str(HERE))
        sides = {"ours": ([], []), "baseline": ([], []), "pure": ([], [])}
        for _ in range(args.runs):
            for name, bench in (("ours", args.bench), ("baseline", args.baseline)):
                if bench:
                    first, later = run_bench(bench, env)
                    sides[name][0].append(first)
                    sides[name][1].append(later)
            out = subprocess.run([args.python, "-c", PURE_RUN, str(home), str(key), str(ACTIVE),
                                  str(args.calls)], env=penv, check=True, capture_output=True,
                                 text=True).stdout.split()
            sides["pure"][0].append(float(out[0]))
            sides["pure"][1].append(float(out[1]))
        print(f"catalogue: {args.count} definitions (make_catalogue.py), {ACTIVE} active "
              f"records of 19 fields; {args.runs} fresh processes a side; median (min-max)")
        print(f"{'':24}{'first get_indexers()':>32}{'later get_indexers()':>32}")
        labels = {"ours": "siteshelper", "baseline": "baseline build",
                  "pure": "pure Python (merge only)"}
        for name, (first, later) in sides.items():
            if first:
                print(f"{labels[name]:24}{spread(first):>32}{spread(later):>32}")
        ours = statistics.median(sides["ours"][1])
        pure = statistics.median(sides["pure"][1])
        print(f"later calls: {pure / ours:.2f}x the pure-Python merge (medians)")
        if sides["baseline"][1]:
            base = statistics.median(sides["baseline"][1])
            first = statistics.median(sides["baseline"][0]) / statistics.median(sides["ours"][0])
            print(f"against the baseline build: later calls {base / ours:.2f}x, "
                  f"first call {first:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
