"""Fixtures for the siteshelper tests: host services written the way a Python host writes
them, and site definition files sealed with CPython's pickle and pyca's Fernet."""
import pickle

import pytest

cryptography = pytest.importorskip("cryptography.fernet")
Fernet = cryptography.Fernet

import siteshelper  # noqa: E402


class Settings:
    """The host's settings object."""

    def __init__(self, inner_config_path, user_agent, key, config_dir=None):
        self.INNER_CONFIG_PATH = str(inner_config_path)
        self.USER_AGENT = user_agent
        self.SITE_DEFINITION_KEY = key
        self.CONFIG_DIR = str(config_dir or inner_config_path)


class Record:
    """A site record: its fields in order, readable as attributes."""

    def __init__(self, domain, **fields):
        self.__dict__["_fields"] = {"domain": domain, "limit_interval": None,
                                    "limit_count": None, "limit_seconds": None, **fields}

    def __getattr__(self, name):
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(name) from None

    def to_dict(self):
        return dict(self._fields)


class HostStore:
    """The host's site store; counts the calls made to it."""

    def __init__(self, records=()):
        self.records = list(records)
        self.calls = []

    def list_active(self):
        self.calls.append(("list_active",))
        return list(self.records)

    def get_by_domain(self, domain):
        self.calls.append(("get_by_domain", domain))
        return next((r for r in self.records if r.domain == domain), None)


class FakeClock:
    def __init__(self, now=1_714_550_400.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture(scope="session")
def key():
    # The library reads the site definition key once per process, as one value for the whole
    # class: every test of the session seals with the same key.
    return Fernet.generate_key()


def seal(path, plaintext, key):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(Fernet(key).encrypt(plaintext))


@pytest.fixture
def build(tmp_path, key):
    """build(definitions=..., records=..., ...) -> (helper, store, settings): a fresh helper
    on a catalogue pickled by CPython and sealed by pyca's Fernet."""

    def make(definitions=None, records=(), user_agent="HostUA/1.0", clock=None, protocol=4,
             plaintext=None, mappings=None, decrypt=None, store=None, seal_key=None):
        siteshelper._reset()
        settings = Settings(tmp_path, user_agent, key)
        if plaintext is None and definitions is not None:
            if isinstance(definitions, list):
                definitions = {f"site{i}": d for i, d in enumerate(definitions)}
            plaintext = pickle.dumps(definitions, protocol=protocol)
        if plaintext is not None:
            seal(tmp_path / "sites" / "user.sites.bin", plaintext, seal_key or key)
        store = store if store is not None else HostStore(records)
        siteshelper.configure(settings=settings, site_oper=store, clock=clock, mappings=mappings,
                              decrypt=decrypt)
        return siteshelper.SitesHelper(), store, settings

    yield make
    siteshelper._reset()


def definition(domain, **entries):
    return {"name": domain.split(".")[0], "domain": f"https://{domain}/", **entries}
