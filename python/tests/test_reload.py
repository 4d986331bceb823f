"""reload() and catalogue_condition(): a catalogue replaced while the host runs."""
import os
import pickle

from conftest import Record, definition, seal


def replace(settings, definitions, key):
    path = os.path.join(settings.INNER_CONFIG_PATH, "sites", "user.sites.bin")
    nxt = path + ".next"
    from pathlib import Path
    seal(Path(nxt), pickle.dumps(definitions, protocol=4), key)
    os.replace(nxt, path)
    return path


def test_reload_keeps_unchanged_dicts_and_reports_the_file(build, key):
    helper, store, settings = build(
        definitions={"a": definition("a.example", v=1), "b": definition("b.example", v=1)},
        records=[Record("a.example"), Record("b.example")])
    a, b = helper.get_indexers()
    a["host_mark"] = "kept"
    first = helper.catalogue_condition()
    assert first["definitions"] == 2 and first["last_error"] is None and first["reloads"] == 0
    path = replace(settings, {"a": definition("a.example", v=1),
                              "b": definition("b.example", v=2)}, key)
    assert helper.reload() is True
    assert helper.get_indexer("a.example") is a and a["host_mark"] == "kept"
    new_b = helper.get_indexer("b.example")
    assert new_b is not b and new_b["v"] == 2 and b["v"] == 1
    condition = helper.catalogue_condition()
    assert condition["file"]["inode"] == os.stat(path).st_ino
    assert condition["reloads"] == 1

    with open(path, "wb") as f:  # a damaged file: the catalogue served stays
        f.write(b"gAAAA")
    assert helper.reload() is False
    failed = helper.catalogue_condition()
    assert failed["last_error"].startswith('site definition file "')
    assert "invalid token (wrong key or damaged file)" in failed["last_error"]
    assert failed["last_error_at"] > 0
    assert helper.get_indexer("b.example") is new_b


def test_limiters_follow_the_records(build, key):
    clock = type("Clock", (), {"now": 1000.0, "__call__": lambda self: self.now})()
    helper, store, settings = build(
        definitions={"a": definition("a.example")},
        records=[Record("a.example", limit_seconds=10), Record("gone.example")], clock=clock)
    assert helper.check("a.example") == (False, "")
    store.records = [Record("a.example", limit_seconds=10), Record("new.example")]
    assert helper.reload() is True
    assert helper.check("a.example")[0] is True  # its state was kept
    assert helper.check("gone.example") == (True, "")
    assert helper.check("new.example") == (False, "")


def test_catalogue_reload_setting_looks_on_hand_outs(build, key, tmp_path):
    import siteshelper
    from conftest import HostStore, Settings
    siteshelper._reset()
    settings = Settings(tmp_path, "UA", key)
    settings.CATALOGUE_RELOAD = 86400
    seal(tmp_path / "sites" / "user.sites.bin",
         pickle.dumps({"a": definition("a.example", v=1)}), key)
    siteshelper.configure(settings=settings, site_oper=HostStore([Record("a.example")]))
    helper = siteshelper.SitesHelper()
    replace(settings, {"a": definition("a.example", v=2)}, key)
    assert helper.get_indexer("a.example")["v"] == 2
    siteshelper._reset()
