"""Catalogues written by CPython's pickle and sealed by pyca's Fernet load to the values that
pickle.loads gives, as native Python objects."""
import collections
import io
import pickle

import pytest

import siteshelper
from conftest import definition


def rich_definition(domain, shared):
    return definition(
        domain,
        none=None, yes=True, no=False, small=-7, int64=2**63 - 1, big=2**200, negbig=-(3**90),
        ratio=0.1, inf=float("inf"), text="中文 Сайт 😀", empty="", raw=b"\x00\xff",
        mutable=bytearray(b"ba"), items=[1, [2, [3]]], pair=(1, "two", (3.0,)),
        tags={"x", "y"}, frozen=frozenset({1, 2}), nested={"k": {"deep": [None]}},
        int_keys={1: "one", (2, 3): "tuple key", 4.5: "float key"},
        shared=shared)


def catalogue():
    shared = {"common": ["list", "shared", "by", "definitions"]}
    return {f"k{i}": rich_definition(f"s{i}.example.org", shared) for i in range(4)}


def assert_same_types(ours, theirs):
    """Equal values of the same builtin types, all the way down (True is not 1)."""
    stack = [(ours, theirs)]
    while stack:
        a, b = stack.pop()
        assert type(a) is type(b) or (isinstance(b, dict) and type(a) is dict), (a, b)
        assert a == b
        if isinstance(a, dict):
            stack.extend((a[k], b[k]) for k in b)
        elif isinstance(a, (list, tuple)):
            stack.extend(zip(a, b))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_catalogue_equals_pickle_loads(build, protocol):
    plaintext = pickle.dumps(catalogue(), protocol=protocol)
    helper, _, _ = build(plaintext=plaintext)
    expected = pickle.loads(plaintext)
    assert len(helper._indexers) == len(expected)
    for i, definition_ in enumerate(expected.values()):
        ours = helper.get_indexer(f"s{i}.example.org")
        assert_same_types(ours, definition_)
        assert ours["big"] == 2**200 and ours["negbig"] == -(3**90)
    # Shared sub-objects stay shared, across definitions too.
    first, second = helper.get_indexer("s0.example.org"), helper.get_indexer("s1.example.org")
    assert first["shared"] is second["shared"]
    assert first["shared"]["common"] is second["shared"]["common"]


def test_loads_protocols_and_identity():
    inner = [1, 2]
    value = {"a": inner, "b": (inner, inner), "c": [bytearray(b"x")] * 2, "o": collections.OrderedDict(z=1)}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        plaintext = pickle.dumps(value, protocol=protocol)
        ours = siteshelper.loads(plaintext)
        assert ours == pickle.loads(plaintext)
        assert ours["a"] is ours["b"][0] is ours["b"][1]
        assert ours["c"][0] is ours["c"][1]
        assert type(ours["o"]) is dict
        assert type(siteshelper.loads(plaintext, mappings="preserve")["o"]) is collections.OrderedDict


def test_cyclic_values_keep_their_shape():
    lst, dct = siteshelper._native._cyclic_samples()
    assert lst[0] is lst and lst[1] == "end"
    assert dct["self"] is dct and dct["pair"][0] is dct


def test_cyclic_pickles_load_as_cpython_loads_them():
    lst = [1]
    lst.append(lst)
    dct = {"list": lst}
    dct["self"] = dct
    dct["pair"] = (dct, lst)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        ours = siteshelper.loads(pickle.dumps(dct, protocol=protocol))
        assert repr(ours) == repr(dct)
        assert ours["self"] is ours and ours["pair"][0] is ours
        assert ours["list"][1] is ours["list"] is ours["pair"][1]


yaml = pytest.importorskip("ruamel.yaml")


def ruamel_catalogue():
    loader = yaml.YAML()  # round-trip: CommentedMap/CommentedSeq with comments and positions
    out = {}
    for i in range(3):
        text = io.StringIO()
        text.write(f"# site {i}\n")
        loader.dump({"name": f"s{i}", "domain": f"https://s{i}.example.org/",
                     "search": {"paths": [{"path": "browse.php"}, {"path": "x"}], "n": i},
                     "flags": [True, None, 1.5], "quoted": "'q'"}, text)
        out[i] = loader.load(text.getvalue())
    return out


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_ruamel_round_trip_maps(build, protocol):
    plaintext = pickle.dumps(ruamel_catalogue(), protocol=protocol)
    expected = pickle.loads(plaintext)
    helper, _, _ = build(plaintext=plaintext)
    for i, theirs in expected.items():
        ours = helper.get_indexer(f"s{i}.example.org")
        assert type(ours) is dict and type(ours["search"]["paths"]) is list
        assert ours == theirs and list(ours) == list(theirs)
        assert list(ours["search"]) == list(theirs["search"])


def test_ruamel_types_on_request(build):
    from ruamel.yaml.comments import CommentedMap, CommentedSeq

    plaintext = pickle.dumps(ruamel_catalogue())
    helper, _, _ = build(plaintext=plaintext, mappings="preserve")
    ours = helper.get_indexer("s1.example.org")
    assert type(ours) is CommentedMap and type(ours["search"]["paths"]) is CommentedSeq
    assert ours == pickle.loads(plaintext)[1]
    ours["added"] = 1  # merges and callers write through CommentedMap's own bookkeeping
    assert list(ours)[-1] == "added"
