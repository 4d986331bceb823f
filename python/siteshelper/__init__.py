"""The sites helper for Python hosts: the catalogue of indexer definitions, merged with the
user's site records, and per-site access-rate limits, on the C++ core.

    from siteshelper import SitesHelper

    sites = SitesHelper()                 # the process's one helper
    for indexer in sites.get_indexers():  # the held dicts, merged with the site records
        ...
    refused, message = sites.check("books.example.org")

Host services (settings, site store, decrypt) are the library's own unless configure() hands
over the host's before the first SitesHelper().
"""
import os
import threading
from typing import Any, Optional, Tuple, Union

from . import _native
from ._errors import (ConfigError, DataKeyError, DataTypeError, DuplicateDomain, Error,
                      FileError, InvalidKey, InvalidToken, KeyConfigError, LibraryError,
                      LimitError, NestingError, RateStoreUnavailable, SiteStoreError,
                      UnpicklingError)

SiteRateLimiter = _native.SiteRateLimiter

# The library's version, as the C++ headers give it (SITESHELPER_VERSION).
__version__: str = _native.__version__

__all__ = [
    "SitesHelper", "SiteRateLimiter", "configure", "loads", "__version__",
    "Error", "ConfigError", "DataKeyError", "DataTypeError", "DuplicateDomain", "FileError",
    "InvalidKey", "InvalidToken", "KeyConfigError", "LibraryError", "LimitError",
    "NestingError", "RateStoreUnavailable", "SiteStoreError", "UnpicklingError",
]

_KEEP = object()
_MAPPINGS = ("dict", "preserve")
_services = {"settings": None, "site_oper": None, "decrypt": None, "clock": None,
             "mappings": "dict"}


def configure(*, settings: Any = _KEEP, site_oper: Any = _KEEP, decrypt: Any = _KEEP,
              clock: Any = _KEEP, mappings: Any = _KEEP) -> None:
    """Chooses the services the helper is built with; arguments left out keep their choice,
    None gives back the library's own.

    settings   an object with INNER_CONFIG_PATH and USER_AGENT (read afresh at every merge
               that needs the default user agent); SITE_DEFINITION_KEY, CONFIG_DIR and the
               shared-limit settings (RATE_LIMIT_BACKEND, RATE_LIMIT_SQLITE_PATH,
               RATE_LIMIT_REDIS_URL, RATE_LIMIT_REDIS_PASSWORD_FILE, the
               RATE_LIMIT_REDIS_TLS_* files and server name, RATE_LIMIT_NAMESPACE,
               RATE_LIMIT_ON_ERROR, RATE_LIMIT_TIMEOUT_MS, RATE_LIMIT_CLOCK) are read when
               present, else the library's configuration gives them.
    site_oper  a site store, or a class made with no arguments at construction, with
               list_active() and get_by_domain(domain); its records have domain,
               limit_interval, limit_count, limit_seconds and to_dict().
    decrypt    decrypt(data=..., key=...) -> bytes, opening the site definition file.
    clock      a callable giving epoch seconds as a float, for the limiters (tests, tools).
    mappings   "dict" (default): named mappings and lists (OrderedDict, ruamel.yaml's
               CommentedMap/CommentedSeq) become plain dict and list; "preserve" builds the
               named classes (ruamel.yaml's when it is importable).

    Exceptions raised by these services reach the caller of the helper unchanged. Call it
    before the first SitesHelper(); once the helper exists, it raises LibraryError (a RuntimeError).
    """
    if mappings not in (_KEEP, None) and mappings not in _MAPPINGS:
        raise ValueError(f"mappings must be one of {_MAPPINGS}, not {mappings!r}")
    with SitesHelper._lock:
        if SitesHelper._instance is not None:
            raise LibraryError("configure() must come before the first SitesHelper()")
        for name, value in (("settings", settings), ("site_oper", site_oper),
                            ("decrypt", decrypt), ("clock", clock), ("mappings", mappings)):
            if value is not _KEEP:
                _services[name] = "dict" if name == "mappings" and value is None else value


class SitesHelper:
    """The process's one sites helper: every construction returns the same object.

    The first construction reads INNER_CONFIG_PATH/sites/user.sites.bin once (with the GIL
    released), files each definition under its domain and builds one rate limiter per active
    site record. A construction that raises leaves no helper; the next one tries again.
    Construction is thread-safe: the singleton lives here, under a Python lock, never in a
    C++ static that could deadlock against the GIL.
    """

    _instance = None
    _lock = threading.Lock()

    def __new__(cls) -> "SitesHelper":
        helper = cls._instance
        if helper is not None:
            return helper
        with cls._lock:
            if cls._instance is None:
                helper = super().__new__(cls)
                core = _native.Core(**_services)
                helper._core = core
                # The bound methods of the core, so that a call goes straight to C++.
                helper.get_indexers = core.get_indexers
                helper.get_indexer = core.get_indexer
                helper.check = core._check_function()
                helper.status = core.status
                cls._instance = helper
            return cls._instance

    def __init__(self) -> None:
        pass

    def get_indexers(self) -> "list[dict[str, Any]]":
        """The held definitions of the active site records, in the store's order, each
        merged with its record (the same dict objects on every call)."""
        return self._core.get_indexers()

    def get_indexer(self, domain: Optional[str]) -> "Optional[dict[str, Any]]":
        """The held definition of domain (matched exactly), merged with its site record
        when there is one; None when no definition is held."""
        return self._core.get_indexer(domain)

    def check(self, domain: Optional[str], kind: str = "search",
              cost: int = 1) -> Tuple[bool, str]:
        """(refused, message): (False, "") records an allowed visit, cost visits of kind
        (allowed only when all of them fit); (True, message) names the limit hit; a domain
        without a limiter (or None) gets (True, "")."""
        return self._core.check_visit(domain, kind, cost)

    def penalize(self, domain: Optional[str], until: float,
                 reason: str = "") -> "Optional[dict[str, Any]]":
        """Records that the site asked to be left alone until `until` (epoch seconds), in the
        configured store, for every process: checks refuse until then. A pause in force is
        extended, never shortened, and a report within it is no new event. Returns a dict
        with paused, extended, new_event, until and why_none (why no pause was recorded);
        None for a domain without a limiter."""
        return self._core.penalize(domain, until, reason)

    def penalize_retry_after(self, domain: Optional[str], retry_after: str,
                             reason: str = "") -> "Optional[dict[str, Any]]":
        """penalize() from a Retry-After value (delta-seconds or an HTTP-date); 0, negative,
        past or unreadable asks for no pause, which why_none says."""
        return self._core.penalize_retry_after(domain, retry_after, reason)

    def reset(self, domain: Optional[str]) -> bool:
        """Clears the domain's pause and counts; False for a domain without a limiter."""
        return self._core.reset(domain)

    def status(self, domain: Optional[str]) -> "Optional[dict[str, Any]]":
        """What check(domain) would answer now, without recording a visit: a dict with
        allowed_now, refusing_rule ("spacing", "count", "pause", "window" or None),
        next_allowed_time (None when no later check is ever allowed), remaining_in_run,
        run_ends_at, last_visit_time, count, pause (until, reason, since, events; None when
        none is in force) and windows (seconds, count, kind, visits, next_slot_at each)
        (times as epoch seconds); None for a domain without a limiter. Advisory:
        another visit may come first; only check() records one."""
        return self._core.status(domain)

    def check_with_status(
            self, domain: Optional[str]) -> "Tuple[bool, str, Optional[dict[str, Any]]]":
        """(refused, message, status): a check and the status just after it, from one call,
        so that a caller needs no second, racy look; status is None for a domain without a
        limiter."""
        return self._core.check_with_status(domain)

    def rate_store_condition(self) -> "dict[str, Any]":
        """The rate-limit state store's health and counters: backend ("memory", "sqlite",
        "redis"), shared, available, last_error, checks, failures, fallbacks, reconnects,
        script_reloads. The module writes no log; read this instead."""
        return self._core.rate_store_condition()

    def reload(self) -> bool:
        """Reads the site definition file again and checks all of it (its signature too,
        with SITE_DEFINITION_PUBKEY_FILE) before it replaces the catalogue in one step; the
        limiters then follow the active site records. True when it replaced it; False when
        anything failed, the helper keeping what it served (catalogue_condition() says why).
        The dicts of definitions that did not change stay the ones handed out."""
        return self._core.reload()

    def catalogue_condition(self) -> "dict[str, Any]":
        """The served catalogue: file (device, inode, size, modified) or None, loaded_at,
        definitions, serial, expires, expired and key_id (when signed), last_error and
        last_error_at (of the last failed reload), reloads."""
        return self._core.catalogue_condition()

    @property
    def _indexers(self) -> "dict[str, dict[str, Any]]":
        """Domain to held definition: the dicts that get_indexers() hands out."""
        return self._core.indexers


def loads(data: Union[bytes, bytearray, memoryview], mappings: str = "dict") -> Any:
    """Reads a pickle stream with the library's data-only reader: nothing the stream names is
    imported or called. Raises UnpicklingError for a malformed or refused stream."""
    return _native.loads(bytes(data), mappings)


def _reset() -> None:
    """Forgets the process's helper and the configured services (for tests)."""
    with SitesHelper._lock:
        SitesHelper._instance = None
        _services.update(settings=None, site_oper=None, decrypt=None, clock=None,
                         mappings="dict")


def _after_fork_in_child() -> None:
    # A fork() while another thread held the lock would leave it held forever in the child.
    SitesHelper._lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)
