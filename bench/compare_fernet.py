#!/usr/bin/env python3
"""Token decrypt throughput: ours against pyca/cryptography on the same tokens, in one run.

The tokens are written by pyca (key and token files in a temporary directory), decrypted
by the security_bench binary (BM_Decrypt, reading them through SITES_FERNET_TOKEN_DIR) and by
pyca in this process. The HMAC-SHA256 floor comes from `openssl speed` on the same machine:
decrypt hashes every byte, so it cannot beat HMAC, and the decoder and cipher should keep it
within 2x of it.

Usage:
    /usr/bin/python3 bench/compare_fernet.py --bench build/release/bench/security_bench [--cpu 5]

Needs python3 with the cryptography package (Debian: python3-cryptography) and the openssl
command (Debian: openssl). Throughput is in plaintext MB/s (10^6 bytes per second).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [1 << 10, 1 << 20, 32 << 20]
PYCA_GOAL = 5.0  # at least this many times pyca's throughput from 1 MiB up
FLOOR_GOAL = 2.0  # at most this many times slower than HMAC-SHA256


def write_tokens(directory):
    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    with open(os.path.join(directory, "key"), "wb") as f:
        f.write(key)
    fernet = Fernet(key)
    tokens = {}
    for size in SIZES:
        token = fernet.encrypt(os.urandom(size))
        with open(os.path.join(directory, "token_%d" % size), "wb") as f:
            f.write(token)
        tokens[size] = token
    return fernet, tokens


def pinned(command, cpu):
    if cpu is None or shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", str(cpu)] + command


def ours_seconds(bench, directory, cpu, repetitions):
    """Median seconds per decrypt, by size, from the C++ benchmark."""
    command = pinned(
        [
            bench,
            "--benchmark_filter=^BM_Decrypt/",
            "--benchmark_format=json",
            "--benchmark_repetitions=%d" % repetitions,
            "--benchmark_report_aggregates_only=true",
        ],
        cpu,
    )
    env = dict(os.environ, SITES_FERNET_TOKEN_DIR=directory)
    report = json.loads(subprocess.run(command, env=env, check=True, capture_output=True).stdout)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    result = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            size = int(b["run_name"].split("/")[1])
            result[size] = b["real_time"] * scale[b["time_unit"]]
    return result


def pyca_seconds(fernet, tokens, repetitions):
    """Median seconds per decrypt, by size, each sample about 4 MiB of work."""
    result = {}
    for size, token in tokens.items():
        calls = max(1, (4 << 20) // size)
        samples = []
        for _ in range(repetitions):
            start = time.perf_counter()
            for _ in range(calls):
                fernet.decrypt(token)
            samples.append((time.perf_counter() - start) / calls)
        result[size] = statistics.median(samples)
    return result


def openssl_floor(cpu):
    """Bytes per second of SHA-256 and HMAC-SHA256 over 1 MiB buffers, or None."""
    if shutil.which("openssl") is None:
        return None
    rates = {}
    for name, algorithm in (("sha256", ["-evp", "sha256"]), ("hmac", ["-hmac", "sha256"])):
        command = pinned(
            ["openssl", "speed", "-mr", "-elapsed", "-seconds", "2", "-bytes", "1048576"]
            + algorithm,
            cpu,
        )
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        line = [l for l in out.splitlines() if l.startswith("+F:")][-1]
        rates[name] = float(line.split(":")[-1])
    return rates


def mbps(size, seconds):
    return size / seconds / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build/release/bench/security_bench")
    parser.add_argument("--cpu", type=int, help="pin every measurement to this CPU")
    parser.add_argument("--repeat", type=int, default=9, help="samples per measurement")
    args = parser.parse_args()
    if not os.access(args.bench, os.X_OK):
        sys.exit("no benchmark binary at %s (build the release preset)" % args.bench)
    try:
        import cryptography  # noqa: F401
    except ImportError:
        sys.exit("%s has no cryptography package (Debian: python3-cryptography)" % sys.executable)
    if args.cpu is not None and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {args.cpu})

    with tempfile.TemporaryDirectory() as directory:
        fernet, tokens = write_tokens(directory)
        ours = ours_seconds(args.bench, directory, args.cpu, args.repeat)
    theirs = pyca_seconds(fernet, tokens, args.repeat)
    floor = openssl_floor(args.cpu)

    print("decrypt, plaintext MB/s (median of %d)" % args.repeat)
    print("%10s %12s %10s %12s %10s %9s %13s" % (
        "plaintext", "ours us", "ours MB/s", "pyca us", "pyca MB/s", "x pyca", "sha256/ours"))
    for size in SIZES:
        ours_rate = mbps(size, ours[size])
        ratio = theirs[size] / ours[size]
        behind = "%13.2f" % (floor["sha256"] / 1e6 / ours_rate) if floor else "%13s" % "-"
        print("%10d %12.1f %10.0f %12.1f %10.0f %9.1f %s" % (
            size, ours[size] * 1e6, ours_rate, theirs[size] * 1e6, mbps(size, theirs[size]),
            ratio, behind))
    if floor is None:
        print("openssl command not found (Debian: openssl): no HMAC floor")
        return
    print("floor, openssl speed over 1 MiB: SHA-256 %.0f MB/s, HMAC-SHA256 %.0f MB/s" % (
        floor["sha256"] / 1e6, floor["hmac"] / 1e6))
    for size in SIZES[1:]:
        ratio = theirs[size] / ours[size]
        behind = floor["sha256"] / (size / ours[size])
        verdict = "met" if ratio >= PYCA_GOAL and behind <= FLOOR_GOAL else "MISSED"
        print("goals at %d bytes (>= %.0fx pyca, within %.0fx of SHA-256): %s" % (
            size, PYCA_GOAL, FLOOR_GOAL, verdict))


if __name__ == "__main__":
    main()
