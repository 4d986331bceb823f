"""The rate limits through the Python API against a reference written here in plain Python,
on an injected clock: the worked example, the limiter's and check's edge cases, and random
traces."""
import math
import random
import time

import pytest

from conftest import FakeClock, Record, definition
from siteshelper import SiteRateLimiter

SPACING = "触发流控规则，访问间隔不得小于 {} 秒，上次访问时间：{}"
COUNT = "触发流控规则，{} 秒内访问次数不得超过 {} 次，上次访问时间：{}"


def shown(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(math.floor(epoch)))


class ReferenceLimiter:
    """The two rules as the host's own helper states them."""

    def __init__(self, limit_interval, limit_count, limit_seconds, clock):
        self.limit_count = limit_count or 0
        self.limit_interval = limit_interval or 0
        self.limit_seconds = limit_seconds or 0
        self.last_visit_time = 0
        self.count = 0
        self.clock = clock

    def check_rate_limit(self):
        now = self.clock()
        elapsed = now - self.last_visit_time
        if self.limit_seconds and elapsed < self.limit_seconds:
            return True, SPACING.format(self.limit_seconds, shown(self.last_visit_time))
        if self.limit_interval and self.limit_count:
            if elapsed > self.limit_interval:
                self.count = 0
            if self.count >= self.limit_count:
                return True, COUNT.format(self.limit_interval, self.limit_count,
                                          shown(self.last_visit_time))
            self.count += 1
        self.last_visit_time = now
        return False, ""


def local(hms):
    return time.mktime(time.strptime(f"2024-05-01 {hms}", "%Y-%m-%d %H:%M:%S"))


WORKED_EXAMPLE = [  # check at, refused, count after, last visit after
    ("08:00:00", False, 1, "08:00:00"),
    ("08:00:05", True, 1, "08:00:00"),
    ("08:00:12", False, 2, "08:00:12"),
    ("08:00:30", False, 3, "08:00:30"),
    ("08:00:45", True, 3, "08:00:30"),
    ("08:01:20", True, 3, "08:00:30"),
    ("08:01:30", True, 3, "08:00:30"),
    ("08:01:31", False, 1, "08:01:31"),
    ("08:01:35", True, 1, "08:01:31"),
    ("08:01:41", False, 2, "08:01:41"),
]


def test_worked_example_step_by_step():
    clock = FakeClock()
    ours = SiteRateLimiter(60, 3, 10, clock=clock)
    reference = ReferenceLimiter(60, 3, 10, clock)
    for at, refused, count, last in WORKED_EXAMPLE:
        clock.now = local(at)
        got = ours.check_rate_limit()
        assert got == reference.check_rate_limit(), at
        assert got[0] is refused, at
        assert (ours.count, ours.last_visit_time) == (count, local(last)), at
    # The two messages the example spells out, byte for byte.
    clock.now = local("08:00:05")
    again = SiteRateLimiter(60, 3, 10, clock=clock)
    clock.now = local("08:00:00")
    again.check_rate_limit()
    clock.now = local("08:00:05")
    assert again.check_rate_limit() == (
        True, "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00")
    for at in ("08:00:12", "08:00:30"):
        clock.now = local(at)
        again.check_rate_limit()
    clock.now = local("08:00:45")
    message = again.check_rate_limit()[1]
    assert message == "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:30"
    assert message.encode("utf-8") == COUNT.format(60, 3, "2024-05-01 08:00:30").encode("utf-8")


# limits (interval, count, seconds), then the offsets of the checks from the first one.
EDGE_CASES = {
    "no limits": ((None, 0, None), [0, 0, 0.5, 1]),
    "spacing only, exact gap passes": ((0, 0, 10), [0, 9.999, 10, 15, 20]),
    "count only, run of three then reset": ((60, 3, 0), [0, 1, 2, 3, 62, 63]),
    "gap equal to the interval does not end a run": ((60, 1, 0), [0, 60, 60.5, 120.6]),
    "interval without count is off": ((60, None, 0), [0, 1, 2, 3, 4]),
    "count without interval is off": ((None, 2, 5), [0, 1, 5, 6, 10]),
    "spacing decides first": ((60, 1, 10), [0, 5, 20, 30]),
    "refusals do not prolong a pause": ((10, 1, 0), [0, 5, 9, 10, 10.5, 11]),
    "negative limits count as set": ((-1, -1, -5), [0, 1, 2]),
    "clock set back": ((60, 2, 10), [0, 30, -100, -80, 41]),
    "big limits": ((2**63 - 1, 2**63 - 1, 1), [0, 1, 2]),
}


@pytest.mark.parametrize("limits, offsets", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_limiter_matches_reference(limits, offsets):
    clock = FakeClock()
    start = clock.now
    ours = SiteRateLimiter(*limits, clock=clock)
    reference = ReferenceLimiter(*limits, clock)
    for offset in offsets:
        clock.now = start + offset
        assert ours.check_rate_limit() == reference.check_rate_limit(), offset
        assert (ours.count, ours.last_visit_time) == (reference.count, reference.last_visit_time)


def test_random_traces_match_reference():
    rng = random.Random(7)
    choices = [None, 0, 1, 2, 3, 5, 10, 60, -1]
    for _ in range(300):
        limits = [rng.choice(choices) for _ in range(3)]
        clock = FakeClock()
        ours = SiteRateLimiter(*limits, clock=clock)
        reference = ReferenceLimiter(*limits, clock)
        for _ in range(25):
            clock.now += rng.choice([0, 0.5, 1, 2, 5, 10, 11, 59, 60, 61, -3])
            assert ours.check_rate_limit() == reference.check_rate_limit(), (limits, clock.now)


def test_limit_arguments():
    limiter = SiteRateLimiter(limit_interval=None, limit_count=False, limit_seconds=0)
    assert (limiter.limit_interval, limiter.limit_count, limiter.limit_seconds) == (0, 0, 0)
    assert (limiter.last_visit_time, limiter.count) == (0, 0)
    assert SiteRateLimiter(True, 2, -3).limit_seconds == -3
    for field in ("limit_interval", "limit_count", "limit_seconds"):
        for value in (2**63, -2**63 - 1, 10**5000):
            args = {"limit_interval": 1, "limit_count": 1, "limit_seconds": 1, field: value}
            with pytest.raises(OverflowError, match=field):
                SiteRateLimiter(**args)
        with pytest.raises(TypeError, match=field):
            SiteRateLimiter(**{"limit_interval": 1, "limit_count": 1, "limit_seconds": 1,
                               field: "10"})
    assert SiteRateLimiter(2**63 - 1, -2**63, 0).limit_count == -2**63


@pytest.mark.parametrize("now", ["12:00", None, True, b"1", [1.0]],
                         ids=["str", "None", "bool", "bytes", "list"])
def test_clock_returning_a_non_number_is_a_type_error_naming_clock(build, now):
    expected = rf"^clock must return a number \(epoch seconds as an int or float\), not {type(now).__name__}$"
    limiter = SiteRateLimiter(60, 1, 1, clock=lambda: now)
    with pytest.raises(TypeError, match=expected):
        limiter.check_rate_limit()
    # The helper's limiters call the configured clock the same way.
    helper, _, _ = build([definition("a.example.org")],
                         [Record("a.example.org", limit_interval=60, limit_count=1)],
                         clock=lambda: now)
    with pytest.raises(TypeError, match=expected):
        helper.check("a.example.org")
    assert SiteRateLimiter(60, 1, 1, clock=lambda: 5).check_rate_limit() == (False, "")


def test_check_passes_the_limiter_pair_unchanged(build):
    clock = FakeClock(local("08:00:00"))
    records = [Record("a.example.org", limit_seconds=10),
               Record("free.example.org"),
               Record("Case.Example.org", limit_seconds=10)]
    helper, _, _ = build([definition("a.example.org")], records, clock=clock)
    direct = SiteRateLimiter(None, None, 10, clock=clock)
    assert helper.check("a.example.org") == direct.check_rate_limit() == (False, "")
    clock.now += 2
    refused = helper.check("a.example.org")
    assert refused == direct.check_rate_limit()
    assert refused == (True, SPACING.format(10, "2024-05-01 08:00:00"))
    clock.now += 9  # 11 s after the first: the refused check recorded nothing
    assert helper.check("a.example.org") == (False, "")
    for _ in range(3):
        assert helper.check("free.example.org") == (False, "")
    for other in (None, "A.example.org", "https://a.example.org/", "case.example.org",
                  "unknown.example.org", 42, "\ud800"):
        assert helper.check(other) == (True, "")
    with pytest.raises(TypeError):
        helper.check(["a.example.org"])
    result = helper.check("free.example.org")
    assert type(result) is tuple and type(result[0]) is bool and type(result[1]) is str


def test_record_becoming_active_later_has_no_limiter(build):
    store_records = [Record("a.example.org", limit_seconds=10)]
    helper, store, _ = build([definition("a.example.org")], store_records)
    store.records.append(Record("late.example.org"))
    assert helper.check("late.example.org") == (True, "")
    assert helper.check("late.example.org") == (True, "")


def test_without_definition_file_no_domain_has_a_limiter(build):
    helper, store, _ = build(None, [Record("a.example.org")])
    assert helper.check("a.example.org") == (True, "")
    assert store.calls == []


def test_status_reports_without_recording(build):
    clock = FakeClock(local("08:00:00"))
    start = clock.now
    helper, _, _ = build([definition("a.example.org")],
                         [Record("a.example.org", limit_interval=60, limit_count=2,
                                 limit_seconds=10)], clock=clock)
    fresh = helper.status("a.example.org")
    assert fresh["allowed_now"] is True and fresh["refusing_rule"] is None
    assert fresh["last_visit_time"] is None and fresh["count"] == 0
    assert helper.status("a.example.org") == fresh  # a status records nothing
    assert helper.check("a.example.org") == (False, "")
    clock.now += 2
    after = helper.status("a.example.org")
    assert after["allowed_now"] is False and after["refusing_rule"] == "spacing"
    assert after["next_allowed_time"] == start + 10 and after["last_visit_time"] == start
    assert (after["count"], after["remaining_in_run"]) == (1, 1)
    refused, message, status = helper.check_with_status("a.example.org")
    assert (refused, message) == (True, SPACING.format(10, "2024-05-01 08:00:00"))
    assert status == after
    for other in ("b.example.org", None, 5):
        assert helper.status(other) is None
        assert helper.check_with_status(other) == (True, "", None)
    condition = helper.rate_store_condition()
    assert condition["backend"] == "memory" and condition["shared"] is False


PAUSE = "触发流控规则，站点要求暂停访问至 {}"


def test_penalize_reset_kinds_and_costs(build):
    clock = FakeClock(local("08:00:00"))
    helper, _, _ = build([definition("a.example.org")],
                         [Record("a.example.org", limit_interval=60, limit_count=3)], clock=clock)
    # A cost counts that many visits of the run, all or none; kinds share the spacing and count rules.
    assert helper.check("a.example.org", "search", 2) == (False, "")
    assert helper.check("a.example.org", cost=2)[0] is True
    assert helper.check("a.example.org", kind="download") == (False, "")
    assert helper.check("a.example.org")[0] is True
    for bad in ({"cost": 0}, {"kind": ""}, {"kind": "two words"}):
        with pytest.raises(ValueError):
            helper.check("a.example.org", **bad)
    with pytest.raises(TypeError):
        helper.check("a.example.org", cost="2")
    with pytest.raises(TypeError):
        helper.check("a.example.org", colour="red")
    assert helper.reset("a.example.org") is True
    assert helper.reset("b.example.org") is False

    result = helper.penalize("a.example.org", clock.now + 600, "HTTP 429")
    assert result == {"paused": True, "extended": True, "new_event": True,
                      "until": clock.now + 600, "why_none": ""}
    message = PAUSE.format("2024-05-01 08:10:00") + "，原因：HTTP 429"
    assert helper.check("a.example.org") == (True, message)
    again = helper.penalize_retry_after("a.example.org", "60")
    assert (again["paused"], again["extended"], again["new_event"]) == (True, False, False)
    none = helper.penalize_retry_after("a.example.org", "0")
    assert none["why_none"] != "" and none["extended"] is False
    status = helper.status("a.example.org")
    assert status["refusing_rule"] == "pause"
    assert status["pause"] == {"until": clock.now + 600, "reason": "HTTP 429",
                               "since": clock.now, "events": 1}
    assert status["windows"] == []
    assert helper.penalize("b.example.org", clock.now + 5) is None
    helper.reset("a.example.org")
    assert helper.check("a.example.org") == (False, "")


def test_pause_escalation_from_the_host_settings(tmp_path, key):
    from conftest import HostStore, Settings, seal
    import pickle
    import siteshelper

    seal(tmp_path / "sites" / "user.sites.bin", pickle.dumps({1: definition("a.example.org")}),
         key)
    clock = FakeClock(local("08:00:00"))

    def configured(**escalation):
        siteshelper._reset()
        settings = Settings(tmp_path, "UA", key)
        for name, value in escalation.items():
            setattr(settings, "RATE_LIMIT_PAUSE_" + name, value)
        siteshelper.configure(settings=settings, site_oper=HostStore([Record("a.example.org")]),
                              clock=clock)
        return siteshelper.SitesHelper()

    try:
        # Events, not reports: each new pause is the first's length times the factor, capped.
        helper = configured(FIRST_SECONDS=100, FACTOR="3", MAX_SECONDS=500)
        lengths = []
        for _ in range(3):
            start = clock.now
            lengths.append(helper.penalize("a.example.org", start + 5)["until"] - start)
            clock.now += lengths[-1] + 1
        assert lengths == [100, 300, 500]
        for bad, error in (({"FACTOR": 0}, ValueError), ({"MAX_SECONDS": "soon"}, ValueError),
                           ({"FIRST_SECONDS": -1}, ValueError), ({"FACTOR": 2.5}, TypeError),
                           ({"FIRST_SECONDS": True}, TypeError)):
            with pytest.raises(error, match="RATE_LIMIT_PAUSE_" + next(iter(bad))):
                configured(**bad)
    finally:
        siteshelper._reset()
