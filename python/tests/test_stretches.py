"""A file the scan vouches for has each definition built as Python objects straight from its
stretch of the plaintext: the values, types, key order and identity pickle.loads gives. Any
other file is loaded whole and converted, as before."""
import collections
import gc
import math
import pickle
import struct
import threading
import time

import pytest

from conftest import Record, definition
from test_reload import replace
from test_values import assert_same_types


def scalars(i, protocol=4):
    """Every kind of value the scan vouches for, keys included (bytes from protocol 3 on:
    protocol 2 writes them as a call). Tuples are made per call: one constant tuple in every
    definition would be one object, written once and fetched again."""
    raw = {"raw": b"\x00\xff", "long_raw": b"y" * 300} if protocol > 2 else {}
    raw_key = {b"b": "bytes"} if protocol > 2 else {}
    return definition(
        f"s{i}.example",
        none=None, yes=True, no=False, small=-7, byte=255, short=65535, int32=-2**31,
        int64=2**63 - 1, big=2**200 + i, negbig=-(3**90), ratio=0.1, negzero=-0.0,
        inf=float("inf"), nan=float("nan"), text="中文 Сайт 😀", empty="",
        long_text="x" * 300 + str(i),
        items=[1, [2, [3]], []], pair=(i, "two", (3.0 + i,)), none_tuple=(), four=(i, 2, 3, 4),
        nested={"k": {"deep": [None, {"d": i}]}},
        keys={1: "int", 4.5: "float", None: "none", False: "bool", "": "str", **raw_key}, **raw)


def without_nan(value):
    return {k: v for k, v in value.items() if k != "nan"}


@pytest.mark.parametrize("mappings", [None, "preserve"])
@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_definitions_are_what_pickle_loads_builds(build, protocol, mappings):
    plaintext = pickle.dumps({f"k{i}": scalars(i, protocol) for i in range(3)}, protocol=protocol)
    helper, _, _ = build(plaintext=plaintext, mappings=mappings)
    assert helper._core._from_stretches
    for i, theirs in enumerate(pickle.loads(plaintext).values()):
        ours = helper.get_indexer(f"s{i}.example")
        assert type(ours) is dict and list(ours) == list(theirs)
        assert repr(ours) == repr(theirs)  # types, order, -0.0 and nan included
        assert math.isnan(ours["nan"])
        assert_same_types(without_nan(ours), without_nan(theirs))


def test_equal_keys_set_in_turn_keep_the_first_key_and_the_last_value(build):
    # {"k0": {1: "a", 1.0: "b", True: "c", "domain": ...}}, written as no pickler writes it.
    text = lambda s: b"\x8c" + bytes([len(s)]) + s  # noqa: E731
    plaintext = (b"\x80\x04}(" + text(b"k0") + b"}(K\x01" + text(b"a")
                 + b"G" + struct.pack(">d", 1.0) + text(b"b") + b"\x88" + text(b"c")
                 + text(b"domain") + text(b"https://x.example/") + b"uu.")
    helper, _, _ = build(plaintext=plaintext)
    assert helper._core._from_stretches
    ours = helper.get_indexer("x.example")
    theirs = pickle.loads(plaintext)["k0"]
    assert repr(ours) == repr(theirs) == "{1: 'c', 'domain': 'https://x.example/'}"
    assert type(next(iter(ours))) is int


def test_one_object_per_definition_and_nothing_shared_between_them(build):
    helper, _, _ = build(
        definitions={f"k{i}": definition(f"s{i}.example", search={"paths": [{"p": "x"}]})
                     for i in range(3)},
        records=[Record("s0.example"), Record("s1.example")])
    assert helper._core._from_stretches
    first = helper.get_indexers()
    first[0]["mine"] = "kept"
    again = helper.get_indexers()
    assert [a is b for a, b in zip(first, again)] == [True, True]
    assert helper.get_indexer("s0.example") is first[0] and first[0]["mine"] == "kept"
    assert helper._indexers["s1.example"] is first[1]
    # Equal parts written apart are apart, as pickle.loads builds them.
    a, b = first
    assert a["search"] == b["search"] and a["search"] is not b["search"]
    a["search"]["paths"].append("more")
    assert b["search"]["paths"] == [{"p": "x"}]


def _shared_and_cyclic():
    shared = {"common": [1, 2]}
    cyclic = definition("c.example")
    cyclic["self"] = cyclic
    return {"a": definition("a.example", shared=shared), "b": definition("b.example", shared=shared),
            "c": cyclic}


FALLBACK = {  # files the scan does not vouch for: loaded whole, as before
    "parts shared between definitions": (lambda: pickle.dumps(_shared_and_cyclic(), protocol=4)),
    "protocol 0": (lambda: pickle.dumps({"a": definition("a.example", t=(1,))}, protocol=0)),
    "a named mapping": (lambda: pickle.dumps(
        {"a": collections.OrderedDict(definition("a.example", n=1))}, protocol=4)),
    "a set": (lambda: pickle.dumps({"a": definition("a.example", tags={"x"})}, protocol=4)),
    "bytes in protocol 2": (lambda: pickle.dumps({"a": definition("a.example", b=b"\0")}, 2)),
}


@pytest.mark.parametrize("make", FALLBACK.values(), ids=FALLBACK.keys())
def test_other_files_load_whole_as_before(build, make):
    plaintext = make()
    helper, _, _ = build(plaintext=plaintext)
    assert not helper._core._from_stretches
    theirs = pickle.loads(plaintext)
    ours = helper._indexers
    for k, v in theirs.items():  # named mappings are read as plain dicts
        assert repr(ours[f"{k}.example"]) == repr(v if type(v) is dict else dict(v))
    if "b" in theirs:
        assert ours["a.example"]["shared"] is ours["b.example"]["shared"]
        assert ours["c.example"]["self"] is ours["c.example"]


SHAPES = {  # (first file, second file): a vouched one, one that is not (a part shared)
    "vouched to vouched": (False, False),
    "vouched to whole": (False, True),
    "whole to vouched": (True, False),
}


@pytest.mark.parametrize("first, second", SHAPES.values(), ids=SHAPES.keys())
def test_reload_keeps_unchanged_dicts_whichever_way_each_file_is_read(build, key, first, second):
    def catalogue(b_value, whole):
        shared = [1]
        extra = {"x": definition("x.example", one=shared, two=shared)} if whole else {}
        return {"a": definition("a.example", v=1), "b": definition("b.example", v=b_value),
                **extra}

    helper, _, settings = build(definitions=catalogue(1, first),
                                records=[Record("a.example"), Record("b.example")])
    assert helper._core._from_stretches is not first
    a, b = helper.get_indexers()
    replace(settings, catalogue(2, second), key)
    assert helper.reload() is True
    assert helper._core._from_stretches is not second
    assert helper.get_indexer("a.example") is a
    new_b = helper.get_indexer("b.example")
    assert new_b is not b and new_b["v"] == 2 and b["v"] == 1


class Raising(Record):
    def to_dict(self):
        raise RuntimeError("host store failed")


class SettingThresholds(Record):
    def to_dict(self):
        gc.set_threshold(500, 5, 5)  # as another thread of the host might meanwhile
        return super().to_dict()


COLLECTOR = {  # record class -> thresholds after the first get_indexers(), error raised
    "a plain record": (Record, None, None),
    "a host that fails": (Raising, None, RuntimeError),
    "a host that sets its own": (SettingThresholds, (500, 5, 5), None),
}


@pytest.mark.parametrize("record, after, error", COLLECTOR.values(), ids=COLLECTOR.keys())
def test_the_collector_is_left_as_the_host_had_it(build, record, after, error):
    saved = gc.get_threshold()
    try:
        helper, _, _ = build(
            definitions={f"k{i}": definition(f"s{i}.example", n=[i]) for i in range(50)},
            records=[record(f"s{i}.example") for i in range(50)])
        before = gc.get_threshold()
        if error:
            with pytest.raises(error):
                helper.get_indexers()
        else:
            assert len(helper.get_indexers()) == 50
        assert gc.get_threshold() == (after or before) and gc.isenabled()
    finally:
        gc.set_threshold(*saved)


class Yielding(Record):
    def to_dict(self):
        time.sleep(0.0002)  # lets another thread in, midway through its get_indexers()
        return super().to_dict()


def test_calls_that_interleave_leave_the_collector_as_it_was(build):
    helper, _, _ = build(
        definitions={f"k{i}": definition(f"s{i}.example", n=[i]) for i in range(60)},
        records=[Yielding(f"s{i}.example") for i in range(0, 60, 2)])
    before = gc.get_threshold()
    threads = [threading.Thread(target=helper.get_indexers) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert gc.get_threshold() == before
    for i in range(1, 60, 2):  # built later, one at a time
        assert helper.get_indexer(f"s{i}.example")["n"] == [i]
    assert gc.get_threshold() == before and gc.isenabled()
