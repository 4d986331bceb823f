#!/usr/bin/env python3
"""Times the Python package against the same helper written in plain Python, in one run.

Catalogue: SitesHelper() plus the first get_indexers() over N definitions and the active site
records (--active, default N; a user's sites are usually a few of the catalogue's) from a host
store written in Python, against the pure-Python way: Fernet.decrypt,
pickle.loads, filing every definition under the host name of its "domain" entry, and the
merge of every record into its definition. Each side runs in a fresh process per run (the
helper is built once per process), on the same file and store.

--host-heap N gives each process N live objects of its own first, as a host application has:
the garbage collector's passes during pickle.loads walk them too (the package pauses the
collector while it builds the catalogue's objects, which are all live).

Checks: check(domain) from Python against a pure-Python limiter behind a dict lookup, on the
allowed path (no limits) and the refused path (spacing rule, message with the local time).

  PYTHONPATH=build/release/python /usr/bin/python3 bench/compare_python.py
"""
import argparse
import os
import pathlib
import pickle
import random
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent

HOST = r"""
import sys, time

class Settings:
    def __init__(self, path, key):
        self.INNER_CONFIG_PATH = path
        self.USER_AGENT = "Mozilla/5.0 (bench)"
        self.SITE_DEFINITION_KEY = key

FIELDS = ("id", "name", "domain", "url", "priority", "cookie", "ua", "apikey", "token", "proxy",
          "timeout", "public", "note", "is_active", "limit_interval", "limit_count",
          "limit_seconds", "created_at", "updated_at")

class Site:
    __slots__ = FIELDS
    def __init__(self, i, domain):
        for f in FIELDS:
            setattr(self, f, None)
        self.id, self.name, self.domain, self.priority = i, f"site {i}", domain, 1
        self.cookie, self.public, self.is_active = f"session={i}", False, True
    def to_dict(self):
        return {f: getattr(self, f) for f in FIELDS}

class SiteOper:
    def __init__(self, count):
        # The active sites spread over the catalogue.
        domains = open(sys.argv[1] + "/domains.txt").read().split()
        step = max(1, len(domains) // count) if count else 1
        self.sites = [Site(i, d) for i, d in enumerate(domains[::step][:count])]
    def list_active(self):
        return list(self.sites)
    def get_by_domain(self, domain):
        return next((s for s in self.sites if s.domain == domain), None)
"""

PURE = r"""
from pure_python import PureSitesHelper
"""

RUN = r"""
path, key, side, count = sys.argv[1], sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])
# The rest of a host process: objects that live beside the catalogue, which every collection
# of the garbage collector walks again.
host_heap = [{"n": i, "tags": [i]} for i in range(int(sys.argv[5]))]
store = SiteOper(count)
settings = Settings(path, key)
def memory(field):  # kB, from /proc/self/status
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

before = memory("VmRSS")
with open("/proc/self/clear_refs", "w") as f:  # restarts the peak (VmHWM) from now
    f.write("5")
if side == "ours":
    import siteshelper  # a host imports it at start, as the pure side imports cryptography
    siteshelper.configure(settings=settings, site_oper=store)
start = time.perf_counter()
if side == "ours":
    helper = siteshelper.SitesHelper()
else:
    helper = PureSitesHelper(settings, store)
built = time.perf_counter()
indexers = helper.get_indexers()
done = time.perf_counter()
# The host goes on: the collector's passes that the catalogue's new objects cost come now
# on either side (young-generation collections walk every object made since the last one).
after = [{"n": i} for i in range(100_000)]
settled = time.perf_counter()
assert len(indexers) == count, len(indexers)
print(built - start, done - built, (memory("VmHWM") - before) / 1024.0, settled - done)
"""

CHECKS = r"""
import timeit
import siteshelper
from pure_python import PureLimiter

path, key = sys.argv[1], sys.argv[2].encode()
store = SiteOper(2)
store.sites[1].limit_seconds = 10**9
siteshelper.configure(settings=Settings(path, key), site_oper=store)
ours = siteshelper.SitesHelper()
pure_limiters = {s.domain: PureLimiter(s.limit_interval, s.limit_count, s.limit_seconds)
                 for s in store.sites}

def pure_check(domain):  # the pure-Python helper's check()
    limiter = pure_limiters.get(domain)
    if not limiter:
        return True, ""
    return limiter.check_rate_limit()

allowed, refused = store.sites[0].domain, store.sites[1].domain
for name, domain in (("allowed", allowed), ("refused", refused)):
    for side, check in (("ours", ours.check), ("pure", pure_check)):
        check(domain)
        best = min(timeit.repeat(lambda: check(domain), number=200_000, repeat=5))
        print(name, side, best / 200_000 * 1e9)
"""


def write_catalogue(directory, count, key):
    sys.path.insert(0, str(HERE))
    import make_catalogue
    from cryptography.fernet import Fernet

    rng = random.Random(1)
    definitions = {}
    for i in range(count):
        definition = make_catalogue.make_definition(rng, i)
        definitions[definition["id"]] = definition
    plaintext = pickle.dumps(definitions, protocol=4)
    (directory / "sites").mkdir(parents=True)
    (directory / "sites" / "user.sites.bin").write_bytes(Fernet(key).encrypt(plaintext))
    # The host names the definitions' "domain" entries give, one per active site record.
    domains = [d["domain"].split("//", 1)[1].rstrip("/") for d in definitions.values()]
    (directory / "domains.txt").write_text("\n".join(domains))
    return len(plaintext)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--active", type=int,
                        help="active site records, spread over the catalogue (default: --count)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--host-heap", type=int, default=0,
                        help="live objects the host process holds already (dicts with a list)")
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    if args.active is None:
        args.active = args.count

    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    with tempfile.TemporaryDirectory() as tmp:
        home = pathlib.Path(tmp)
        size = write_catalogue(home, args.count, key)
        print(f"catalogue: {args.count} definitions, {size / 1e6:.1f} MB of pickle (protocol 4); "
              f"{args.active} active site records; host heap: {args.host_heap} objects")
        host_args = [str(home), key.decode()]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH")) if p)
        results = {"ours": [], "pure": []}
        for _ in range(args.runs):
            for side in ("ours", "pure"):
                script = HOST + (PURE if side == "pure" else "") + RUN
                out = subprocess.run([args.python, "-c", script, *host_args, side,
                                      str(args.active), str(args.host_heap)],
                                     capture_output=True, text=True,
                                     env=env)
                if out.returncode != 0:
                    sys.exit(f"{side} failed:\n{out.stderr}")
                results[side].append(tuple(float(x) for x in out.stdout.split()))
        print(f"{'median of runs':28}{'construct ms':>14}{'get_indexers ms':>17}"
              f"{'next 100k allocs ms':>21}{'total ms':>11}{'peak growth MiB':>17}")
        medians = {}
        for side, label in (("ours", "siteshelper (C++)"), ("pure", "pure Python")):
            build = statistics.median(r[0] for r in results[side]) * 1e3
            merge = statistics.median(r[1] for r in results[side]) * 1e3
            after = statistics.median(r[3] for r in results[side]) * 1e3
            medians[side] = build + merge + after
            grown = statistics.median(r[2] for r in results[side])
            print(f"{label:28}{build:14.1f}{merge:17.1f}{after:21.1f}{medians[side]:11.1f}"
                  f"{grown:17.1f}")
        best = {side: min(r[0] + r[1] + r[3] for r in results[side]) for side in results}
        print(f"speed-up (median totals): {medians['pure'] / medians['ours']:.2f}x; "
              f"best totals {best['ours'] * 1e3:.1f} vs {best['pure'] * 1e3:.1f} ms: "
              f"{best['pure'] / best['ours']:.2f}x")

        out = subprocess.run([args.python, "-c", HOST + CHECKS, *host_args],
                             capture_output=True, text=True, env=env, check=True)
        print(f"\n{'check(domain), best of 5':28}{'ns per call':>14}")
        for line in out.stdout.splitlines():
            path, side, ns = line.split()
            label = f"{path}, {'siteshelper' if side == 'ours' else 'pure Python'}"
            print(f"{label:28}{float(ns):14.0f}")


if __name__ == "__main__":
    main()
