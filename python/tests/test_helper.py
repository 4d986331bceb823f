"""The drop-in contract: what Python host code relies on from SitesHelper."""
import pickle

import pytest

import siteshelper
from conftest import HostStore, Record, definition


def test_types_identity_and_the_singleton(build):
    helper, _, _ = build([definition("a.example.org", ua="DefUA"), definition("b.example.org")],
                         [Record("a.example.org"), Record("b.example.org")])
    assert siteshelper.SitesHelper() is helper
    indexers = helper.get_indexers()
    assert type(indexers) is list and [type(i) for i in indexers] == [dict, dict]
    a = helper.get_indexer("a.example.org")
    assert type(a) is dict
    assert a is indexers[0] is helper.get_indexers()[0] is helper._indexers["a.example.org"]
    assert helper.get_indexer("b.example.org") is indexers[1]
    assert helper.get_indexer("missing.example.org") is None


def test_merge_writes_record_fields_in_place(build):
    records = [Record("a.example.org", cookie="c=1", ua=None, timeout=0)]
    helper, store, _ = build([definition("a.example.org", timeout=30, ua="DefUA")], records)
    a = helper.get_indexer("a.example.org")
    # Existing keys keep their place and take the record's value, empty ones included; new
    # keys come last; the record's domain is skipped.
    assert list(a) == ["name", "domain", "timeout", "ua", "limit_interval", "limit_count",
                       "limit_seconds", "cookie"]
    assert a["domain"] == "https://a.example.org/" and a["timeout"] == 0
    assert a["ua"] == "HostUA/1.0"  # the record's empty ua leads to the setting
    a["mine"] = [1, 2]
    a["name"] = "edited"
    store.records[0] = Record("a.example.org", domain_alias="x", cookie="c=2")
    again = helper.get_indexers()[0]
    assert again is a
    assert a["mine"] == [1, 2] and a["name"] == "edited" and a["cookie"] == "c=2"
    assert a["domain"] == "https://a.example.org/"


def test_record_domain_never_reaches_the_definition(build):
    class Renamed(Record):
        def to_dict(self):
            return {"domain": "other.example.org", "note": "n"}

    helper, _, _ = build([definition("a.example.org")], [Renamed("a.example.org")])
    [a] = helper.get_indexers()
    assert a["domain"] == "https://a.example.org/" and a["note"] == "n"


UA_CASES = {  # definition's ua, record's ua, USER_AGENT -> ua afterwards
    "setting fills a missing ua": ("-", "-", "HostUA", "HostUA"),
    "setting fills an empty ua": ("", "-", "HostUA", "HostUA"),
    "empty setting gives None": ("-", "-", "", None),
    "unset setting gives None": ("-", "-", None, None),
    "own ua kept": ("DefUA", "-", "HostUA", "DefUA"),
    "record ua wins": ("DefUA", "RecUA", "HostUA", "RecUA"),
    "empty record ua leads to the setting": ("DefUA", "", "HostUA", "HostUA"),
}


@pytest.mark.parametrize("own, record_ua, setting, expected", UA_CASES.values(),
                         ids=UA_CASES.keys())
def test_user_agent_default(build, own, record_ua, setting, expected):
    entries = {} if own == "-" else {"ua": own}
    fields = {} if record_ua == "-" else {"ua": record_ua}
    helper, _, _ = build([definition("a.example.org", **entries)],
                         [Record("a.example.org", **fields)], user_agent=setting)
    a = helper.get_indexer("a.example.org")
    assert "ua" in a and a["ua"] == expected


def test_user_agent_setting_is_read_until_a_default_sticks(build):
    helper, _, settings = build([definition("a.example.org")], [Record("a.example.org")],
                                user_agent="")
    assert helper.get_indexer("a.example.org")["ua"] is None
    settings.USER_AGENT = "Later/1"
    assert helper.get_indexer("a.example.org")["ua"] == "Later/1"
    settings.USER_AGENT = "Later/2"
    assert helper.get_indexer("a.example.org")["ua"] == "Later/1"


def test_listing_order_skips_and_duplicates(build):
    plaintext = pickle.dumps({1: definition("a.example.org"), 2: definition("b.example.org"),
                              3: {}, 4: definition("e.example.org")})
    records = [Record("b.example.org", note="first"), Record("none.example.org"),
               Record("a.example.org"), Record("B.example.org"), Record("e.example.org"),
               Record("b.example.org", note="second"), Record("")]
    helper, _, _ = build(plaintext=plaintext, records=records)
    result = helper.get_indexers()
    assert [i["name"] for i in result] == ["b", "a", "e", "b"]
    assert result[0] is result[3] is helper._indexers["b.example.org"]
    assert result[0]["note"] == "second"
    helper._indexers["e.example.org"].clear()  # a definition emptied by the host is passed over
    assert [i["name"] for i in helper.get_indexers()] == ["b", "a", "b"]
    assert helper.get_indexer("e.example.org") == {}


def test_get_indexer_asks_the_store_first(build):
    helper, store, _ = build([definition("a.example.org", note="own")],
                             [Record("nodef.example.org", note="x")])
    a = helper.get_indexer("a.example.org")
    a["kept"] = True
    assert helper.get_indexer("a.example.org") == {**definition("a.example.org", note="own"),
                                                   "kept": True}
    store.calls.clear()
    assert helper.get_indexer("nodef.example.org") is None
    assert store.calls == [("get_by_domain", "nodef.example.org")]
    assert helper.get_indexer("https://a.example.org/") is None


def test_filing_follows_the_stream(build):
    plaintext = pickle.dumps({
        "x": {"domain": "https://Dup.Example.org:8443/path?q", "n": 1},
        "y": {"domain": "dup.example.org.", "n": 2},
        "z": {"name": "no domain entry"},
    })
    helper, store, _ = build(plaintext=plaintext, records=[Record("dup.example.org")])
    assert helper.get_indexer("dup.example.org")["n"] == 2
    assert set(helper._indexers) == {"dup.example.org", ""}
    assert store.calls[0] == ("list_active",)


def test_without_the_file_nothing_is_asked(build):
    calls = []
    helper, store, _ = build(None, [Record("a.example.org")],
                             decrypt=lambda **kw: calls.append(kw))
    assert helper._indexers == {} and helper.get_indexers() == []
    assert calls == [] and store.calls == [("list_active",)]


def test_empty_plaintext_gives_no_definitions_but_limiters(build, key):
    seen = []

    def decrypt(data, key):
        seen.append((type(data), key))
        return b""

    helper, _, _ = build([definition("a.example.org")], [Record("a.example.org")],
                         decrypt=decrypt)
    assert helper._indexers == {} and helper.get_indexers() == []
    assert helper.check("a.example.org") == (False, "")
    assert seen == [(bytes, key)]


def test_construction_that_fails_is_tried_again(build, tmp_path, key):
    class Flaky(HostStore):
        fail = True

        def list_active(self):
            if Flaky.fail:
                Flaky.fail = False
                raise LookupError("store not ready")
            return super().list_active()

    with pytest.raises(LookupError, match="store not ready"):
        build([definition("a.example.org")], store=Flaky([Record("a.example.org")]))
    helper = siteshelper.SitesHelper()
    assert helper.get_indexer("a.example.org")["name"] == "a"
    assert siteshelper.SitesHelper() is helper


def test_configure_after_construction_is_refused(build):
    build([definition("a.example.org")])
    with pytest.raises(RuntimeError):
        siteshelper.configure(mappings="preserve")


def test_site_oper_class_is_made_at_construction(build):
    made = []

    class Store(HostStore):
        def __init__(self):
            made.append(self)
            super().__init__([Record("a.example.org")])

    helper, _, _ = build([definition("a.example.org")], store=Store)
    assert len(made) == 1 and helper.get_indexers()[0]["name"] == "a"


def test_definitions_converted_on_first_use_keep_identity_and_order(build):
    shared = {"common": [1, 2]}
    defs = [definition(f"s{i}.example.org", shared=shared) for i in range(4)]
    helper, _, _ = build(defs, [Record("s2.example.org")])
    late = helper.get_indexer("s3.example.org")
    [merged] = helper.get_indexers()
    assert merged["shared"] is late["shared"]
    assert list(helper._indexers) == [f"s{i}.example.org" for i in range(4)]
    assert helper._indexers["s3.example.org"] is late
    assert helper._indexers["s2.example.org"] is merged
    assert helper.get_indexer("s0.example.org")["shared"] is late["shared"]
    assert helper.get_indexer("s9.example.org") is None


def test_a_record_may_carry_rate_windows(build):
    # Without the attribute, with None, or with windows in their written form.
    records = [Record("a.example.org"), Record("b.example.org", rate_windows=None),
               Record("c.example.org", rate_windows=["60:4", "2592000:25:download"]),
               Record("d.example.org", rate_windows=("3600:100",))]
    helper, _, _ = build([definition("a.example.org")], records)
    assert helper.check("c.example.org") == (False, "")

    with pytest.raises(ValueError, match=r'^rate_windows of site record "a.example.org": rate '
                                         r'window "60:0": the count must be a whole number'):
        build([definition("a.example.org")], [Record("a.example.org", rate_windows=["60:0"])])
    with pytest.raises(ValueError, match='rate windows "60:4" and "60:5" both limit'):
        build([definition("a.example.org")],
              [Record("a.example.org", rate_windows=["60:4", "60:5"])])
    with pytest.raises(TypeError, match="must be a list of str .* not str"):
        build([definition("a.example.org")], [Record("a.example.org", rate_windows="60:4")])
    with pytest.raises(TypeError, match="must hold str, not int"):
        build([definition("a.example.org")], [Record("a.example.org", rate_windows=[60])])
