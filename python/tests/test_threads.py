"""Threads and processes: exact limits under contention, a singleton that cannot deadlock with
the GIL, a child of fork() with its own store connection, and flat memory."""
import faulthandler
import gc
import os
import sys
import threading
import time
import tracemalloc

import pytest

import siteshelper
from conftest import HostStore, Record, Settings, definition


@pytest.fixture
def watchdog():
    # A deadlock becomes a failure with every thread's traceback instead of a hung run.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_threads(count, target):
    start = threading.Barrier(count)
    errors = []

    def body():
        try:
            start.wait()
            target()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_eight_threads_allow_exactly_the_count(build, watchdog):
    helper, _, _ = build([definition("a.example.org")],
                         [Record("a.example.org", limit_interval=10**9, limit_count=1234)])
    allowed = []

    def hammer():
        mine = 0
        for _ in range(10_000):
            refused, _ = helper.check("a.example.org")
            mine += not refused
        allowed.append(mine)

    run_threads(8, hammer)
    assert sum(allowed) == 1234


def test_one_limiter_shared_by_threads_allows_exactly_the_count(watchdog):
    limiter = siteshelper.SiteRateLimiter(10**9, 777, 0)
    allowed = []
    run_threads(8, lambda: allowed.append(
        sum(not limiter.check_rate_limit()[0] for _ in range(5_000))))
    assert sum(allowed) == 777 and limiter.count == 777


def test_threads_construct_at_once_while_the_listing_is_slow(build, tmp_path, key, watchdog):
    class SlowStore(HostStore):
        def list_active(self):
            time.sleep(0.3)  # releases the GIL, as a database call does
            return super().list_active()

    build([definition("a.example.org")])  # writes the file
    siteshelper._reset()
    store = SlowStore([Record("a.example.org", limit_count=1, limit_interval=60)])
    siteshelper.configure(settings=Settings(tmp_path, "UA", key), site_oper=store)
    helpers = []
    lock = threading.Lock()

    def construct():
        helper = siteshelper.SitesHelper()
        with lock:
            helpers.append(helper)
        helper.check("a.example.org")

    run_threads(8, construct)
    assert len(helpers) == 8 and all(h is helpers[0] for h in helpers)
    assert store.calls == [("list_active",)]
    assert helpers[0].check("a.example.org")[0] is True  # one visit allowed, by one thread


def test_slow_host_clock_does_not_block_other_threads(build, watchdog):
    entered = threading.Event()
    release = threading.Event()

    def clock():
        entered.set()
        release.wait(10)  # this check holds its limiter's lock, without the GIL
        return 1_700_000_000.0

    helper, _, _ = build([definition("a.example.org"), definition("b.example.org")],
                         [Record("a.example.org"), Record("b.example.org")], clock=clock)
    slow = threading.Thread(target=helper.check, args=("a.example.org",))
    slow.start()
    assert entered.wait(10)
    entered.clear()
    # Other domains and plain Python code run meanwhile; the blocked check waits for no GIL.
    assert helper.get_indexer("b.example.org")["name"] == "b"
    release.set()
    slow.join(10)
    assert not slow.is_alive()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_child_after_fork_uses_its_own_store_connection(tmp_path, key, watchdog):
    from conftest import seal
    import pickle

    seal(tmp_path / "sites" / "user.sites.bin", pickle.dumps({1: definition("a.example.org")}),
         key)
    siteshelper._reset()
    try:
        siteshelper.configure(settings=Settings(tmp_path, "UA", key))  # the built-in store
        helper = siteshelper.SitesHelper()
        assert helper.get_indexers() == []
        pid = os.fork()
        if pid == 0:  # the child: any failure is its exit status
            code = 1
            try:
                ok = helper.get_indexers() == [] and helper.get_indexer("a.example.org")
                code = 0 if ok and siteshelper.SitesHelper() is helper else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert helper.get_indexers() == []
    finally:
        siteshelper._reset()


def test_memory_and_reference_counts_stay_flat(build):
    records = [Record(f"s{i}.example.org", limit_seconds=1, cookie="c") for i in range(20)]
    helper, store, _ = build([definition(f"s{i}.example.org", ua="X") for i in range(20)], records)
    held = helper.get_indexer("s3.example.org")

    def work():
        for _ in range(200):
            helper.get_indexers()
            helper.get_indexer("s3.example.org")
            helper.get_indexer("missing.example.org")
        for _ in range(5_000):
            helper.check("s3.example.org")
            helper.check("missing.example.org")
            helper.check(None)
        store.calls.clear()  # the test store's own log of calls

    work()  # warm caches before measuring
    gc.collect()
    refs = sys.getrefcount(held)
    value_refs = sys.getrefcount(held["cookie"])
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5):
            work()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert growth < 64 * 1024, growth
    assert sys.getrefcount(held) == refs
    assert sys.getrefcount(held["cookie"]) <= value_refs + 1
    result = helper.check("s3.example.org")
    assert sys.getrefcount(result) == 2


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_processes_share_limits_through_the_sqlite_store(build, tmp_path, key, watchdog):
    from conftest import seal
    import pickle

    seal(tmp_path / "sites" / "user.sites.bin", pickle.dumps({1: definition("a.example.org")}),
         key)
    siteshelper._reset()
    settings = Settings(tmp_path, "UA", key)
    settings.RATE_LIMIT_BACKEND = "sqlite"
    settings.RATE_LIMIT_SQLITE_PATH = str(tmp_path / "limits.db")
    siteshelper.configure(settings=settings, site_oper=HostStore(
        [Record("a.example.org", limit_interval=10**6, limit_count=7)]))
    try:
        helper = siteshelper.SitesHelper()
        assert helper.rate_store_condition()["backend"] == "sqlite"
        children = []
        for _ in range(4):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:  # each child checks through its own connection to the store
                try:
                    allowed = sum(not helper.check("a.example.org")[0] for _ in range(50))
                    os.write(write, str(allowed).encode())
                finally:
                    os._exit(0)
            os.close(write)
            children.append((pid, read))
        allowed = sum(not helper.check("a.example.org")[0] for _ in range(50))
        for pid, read in children:
            allowed += int(os.read(read, 32) or b"0")
            os.close(read)
            os.waitpid(pid, 0)
        assert allowed == 7
    finally:
        siteshelper._reset()
