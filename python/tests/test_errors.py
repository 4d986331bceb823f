"""Errors arrive as the classes a Python host already catches, with the library's message;
a host service's own exception comes back as itself."""
import os
import pickle
import subprocess
import sys

import pytest
from cryptography.fernet import Fernet
from cryptography.fernet import InvalidToken as FernetInvalidToken

import siteshelper
from conftest import HostStore, Record, Settings, definition, seal


class HostError(Exception):
    """A class of the host's own."""


CLASSES = {  # siteshelper's class -> the builtin (or third-party) class it also is
    "UnpicklingError": pickle.UnpicklingError,
    "InvalidToken": FernetInvalidToken,
    "ConfigError": ValueError,
    "KeyConfigError": siteshelper.ConfigError,
    "InvalidKey": ValueError,
    "SiteStoreError": RuntimeError,
    "DuplicateDomain": siteshelper.SiteStoreError,
    "RateStoreUnavailable": ConnectionError,
    "DataTypeError": TypeError,
    "DataKeyError": KeyError,
    "NestingError": RecursionError,
    "LibraryError": RuntimeError,
    "LimitError": siteshelper.LibraryError,
    "FileError": OSError,
}


def test_class_hierarchy():
    exported = {name for name in siteshelper.__all__
                if isinstance(getattr(siteshelper, name), type)
                and issubclass(getattr(siteshelper, name), BaseException)}
    assert exported == set(CLASSES) | {"Error"}
    for name, also in CLASSES.items():
        cls = getattr(siteshelper, name)
        assert issubclass(cls, siteshelper.Error) and issubclass(cls, also), name


STREAM_ERRORS = {  # plaintext -> exception class, part of the message
    "not pickle": (b"garbage", pickle.UnpicklingError, "pickle stream"),
    "names a callable": (b"cos\nsystem\n(S'true'\ntR.", pickle.UnpicklingError, "os.system"),
    "trailing bytes": (pickle.dumps({}) + b"x", pickle.UnpicklingError, "follow STOP"),
    "top level is a list": (pickle.dumps([1]), TypeError, "must be a dict, not list"),
    "top level is an OrderedDict": (
        pickle.dumps(__import__("collections").OrderedDict()), TypeError, "must be a dict"),
    "top level is None": (pickle.dumps(None), TypeError, "None"),
    "definition not a mapping": (pickle.dumps({"a": [1]}), TypeError, "mapping"),
}


@pytest.mark.parametrize("plaintext, cls, text", STREAM_ERRORS.values(), ids=STREAM_ERRORS.keys())
def test_stream_errors(build, plaintext, cls, text):
    with pytest.raises(cls, match=text) as caught:
        build(plaintext=plaintext)
    assert isinstance(caught.value, siteshelper.Error)
    if cls is pickle.UnpicklingError:
        assert type(caught.value) is siteshelper.UnpicklingError
    else:
        assert type(caught.value) is siteshelper.DataTypeError
    assert siteshelper.SitesHelper._instance is None


def _set_of(text):
    """A stream calling builtins.set with a str where set takes a list: refused, the arguments
    quoted in the message."""
    data = text.encode("utf-8", "surrogatepass")
    return (b"\x80\x02cbuiltins\nset\nX" + len(data).to_bytes(4, "little") + data
            + b"\x85R.")


QUOTED_TEXT = {  # plaintext -> what the message must show of the text
    # A lead byte that starts no UTF-8 sequence, before three continuation bytes.
    "lead byte 0xf8": (b"I\xf8\x90\x80\x80\n.", r"'\xf8\x90\x80\x80'"),
    # Arguments quoted to 200 bytes: the cut falls inside a three-byte character.
    "cut inside a character": (_set_of("a" + "\u4e2d" * 100), "('a" + "\u4e2d" * 65 + "..."),
}


@pytest.mark.parametrize("plaintext, shown", QUOTED_TEXT.values(), ids=QUOTED_TEXT.keys())
def test_messages_quote_any_text_as_utf8(build, plaintext, shown):
    with pytest.raises(siteshelper.UnpicklingError) as caught:
        build(plaintext=plaintext)
    assert shown in str(caught.value)


def test_token_errors(build, tmp_path):
    with pytest.raises(FernetInvalidToken) as caught:
        build(plaintext=pickle.dumps({}), seal_key=Fernet.generate_key())
    assert type(caught.value) is siteshelper.InvalidToken
    # The file and the key's source are named, as a host with several files needs.
    assert str(caught.value) == (
        f'site definition file "{tmp_path / "sites" / "user.sites.bin"}": invalid token (wrong '
        "key or damaged file): the HMAC does not match: another key or a damaged file; key "
        "from settings.SITE_DEFINITION_KEY")


def test_file_errors_keep_their_os_class(build, tmp_path):
    path = tmp_path / "sites" / "user.sites.bin"
    path.mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as caught:
        build()
    assert isinstance(caught.value, siteshelper.FileError)
    assert (caught.value.errno, caught.value.filename) == (__import__("errno").EISDIR, str(path))


def test_configure_after_the_helper_is_a_library_error(build):
    build()
    with pytest.raises(siteshelper.LibraryError, match="must come before the first"):
        siteshelper.configure(clock=None)


def test_host_services_raise_their_own_classes(build):
    class Store(HostStore):
        def list_active(self):
            raise HostError("listing failed")

    with pytest.raises(HostError, match="listing failed"):
        build([definition("a.example.org")], store=Store())

    def decrypt(data, key):
        raise HostError("no decrypt today")

    with pytest.raises(HostError, match="no decrypt today"):
        build([definition("a.example.org")], decrypt=decrypt)

    class BadRecord(Record):
        def to_dict(self):
            raise HostError("to_dict failed")

    helper, _, settings = build([definition("a.example.org")], [BadRecord("a.example.org")])
    with pytest.raises(HostError, match="to_dict failed"):
        helper.get_indexers()
    with pytest.raises(HostError, match="to_dict failed"):
        helper.get_indexer("a.example.org")

    class Settings2(Settings):
        @property
        def USER_AGENT(self):
            raise HostError("settings unreadable")

        @USER_AGENT.setter
        def USER_AGENT(self, value):
            pass

    siteshelper._reset()
    siteshelper.configure(settings=Settings2(settings.INNER_CONFIG_PATH, "", None),
                          site_oper=HostStore([Record("a.example.org")]))
    with pytest.raises(HostError, match="settings unreadable"):
        siteshelper.SitesHelper().get_indexers()


def test_record_limits_outside_int64_name_the_field(build):
    with pytest.raises(OverflowError, match="limit_count"):
        build([definition("a.example.org")], [Record("a.example.org", limit_count=2**64)])
    with pytest.raises(TypeError, match="domain"):
        build([definition("a.example.org")], [Record(b"a.example.org")])


def test_built_in_store_errors(tmp_path, key):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("x")
    siteshelper._reset()
    try:
        siteshelper.configure(settings=Settings(tmp_path, "UA", key, config_dir=blocker))
        with pytest.raises(siteshelper.SiteStoreError, match="not-a-directory"):
            siteshelper.SitesHelper()
    finally:
        siteshelper._reset()


def test_malformed_key_is_a_config_error(tmp_path):
    # The key is read once per process, so this runs in a process of its own.
    seal(tmp_path / "sites" / "user.sites.bin", pickle.dumps({}), Fernet.generate_key())
    script = f"""
import siteshelper, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from conftest import HostStore, Settings
siteshelper.configure(settings=Settings({str(tmp_path)!r}, "UA", "short-key"),
                      site_oper=HostStore())
try:
    siteshelper.SitesHelper()
except siteshelper.KeyConfigError as e:
    assert isinstance(e, ValueError) and "short-key" not in str(e), e
    print("refused:", e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused:")
