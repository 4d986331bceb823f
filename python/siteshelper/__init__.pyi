import pickle
from typing import Any, Callable, Literal, Protocol, Sequence, TypedDict

from cryptography.fernet import InvalidToken as _FernetInvalidToken

class _Settings(Protocol):
    INNER_CONFIG_PATH: Any
    USER_AGENT: str | None

class _SiteRecord(Protocol):
    domain: str
    limit_interval: int | None
    limit_count: int | None
    limit_seconds: int | None
    def to_dict(self) -> dict[str, Any]: ...

# A record may also have rate_windows: None or a list of "SECONDS:COUNT[:KIND]" texts
# ("60:4", "2592000:25:download"); a record without the attribute has no windows.
class _SiteRecordWithWindows(_SiteRecord, Protocol):
    rate_windows: Sequence[str] | None

class _SiteStore(Protocol):
    def list_active(self) -> Sequence[_SiteRecord]: ...
    def get_by_domain(self, domain: str) -> _SiteRecord | None: ...

_Mappings = Literal["dict", "preserve"]

__version__: str

class Error(Exception): ...
class UnpicklingError(Error, pickle.UnpicklingError): ...
class InvalidToken(Error, _FernetInvalidToken): ...
class ConfigError(Error, ValueError): ...
class KeyConfigError(ConfigError): ...
class InvalidKey(Error, ValueError): ...
class SiteStoreError(Error, RuntimeError): ...
class DuplicateDomain(SiteStoreError): ...
class RateStoreUnavailable(Error, ConnectionError): ...
class DataTypeError(Error, TypeError): ...
class DataKeyError(Error, KeyError): ...
class NestingError(Error, RecursionError): ...
class LibraryError(Error, RuntimeError): ...
class LimitError(LibraryError): ...
class FileError(Error, OSError): ...

class _RatePause(TypedDict):
    until: float
    reason: str
    since: float
    events: int

class _RateWindow(TypedDict):
    seconds: int
    count: int
    kind: str | None
    visits: int
    next_slot_at: float | None

class _Penalty(TypedDict):
    paused: bool
    extended: bool
    new_event: bool
    until: float | None
    why_none: str

class _RateStatus(TypedDict):
    allowed_now: bool
    refusing_rule: Literal["spacing", "count", "pause", "window"] | None
    next_allowed_time: float | None
    remaining_in_run: int | None
    run_ends_at: float | None
    last_visit_time: float | None
    count: int
    pause: _RatePause | None
    windows: list[_RateWindow]

class _RateStoreCondition(TypedDict):
    backend: str
    shared: bool
    available: bool
    last_error: str
    checks: int
    failures: int
    fallbacks: int
    reconnects: int
    script_reloads: int

class _CatalogueFile(TypedDict):
    device: int
    inode: int
    size: int
    modified: float

class _CatalogueCondition(TypedDict):
    file: _CatalogueFile | None
    loaded_at: float
    definitions: int
    serial: int | None
    expires: str | None
    expired: bool
    key_id: str | None
    last_error: str | None
    last_error_at: float | None
    reloads: int

def configure(
    *,
    settings: _Settings | None = ...,
    site_oper: _SiteStore | Callable[[], _SiteStore] | None = ...,
    decrypt: Callable[..., bytes | None] | None = ...,
    clock: Callable[[], float] | None = ...,
    mappings: _Mappings | None = ...,
) -> None: ...

class SiteRateLimiter:
    def __init__(
        self,
        limit_interval: int | None,
        limit_count: int | None,
        limit_seconds: int | None,
        *,
        clock: Callable[[], float] | None = ...,
    ) -> None: ...
    def check_rate_limit(self) -> tuple[bool, str]: ...
    @property
    def limit_interval(self) -> int: ...
    @property
    def limit_count(self) -> int: ...
    @property
    def limit_seconds(self) -> int: ...
    @property
    def last_visit_time(self) -> float: ...
    @property
    def count(self) -> int: ...

class SitesHelper:
    def __new__(cls) -> SitesHelper: ...
    def get_indexers(self) -> list[dict[str, Any]]: ...
    def get_indexer(self, domain: str) -> dict[str, Any] | None: ...
    def check(self, domain: str | None, kind: str = ..., cost: int = ...) -> tuple[bool, str]: ...
    def penalize(self, domain: str | None, until: float, reason: str = ...) -> _Penalty | None: ...
    def penalize_retry_after(
        self, domain: str | None, retry_after: str, reason: str = ...
    ) -> _Penalty | None: ...
    def reset(self, domain: str | None) -> bool: ...
    def status(self, domain: str | None) -> _RateStatus | None: ...
    def check_with_status(self, domain: str | None) -> tuple[bool, str, _RateStatus | None]: ...
    def rate_store_condition(self) -> _RateStoreCondition: ...
    def reload(self) -> bool: ...
    def catalogue_condition(self) -> _CatalogueCondition: ...
    @property
    def _indexers(self) -> dict[str, dict[str, Any]]: ...

def loads(data: bytes | bytearray | memoryview, mappings: _Mappings = ...) -> Any: ...
