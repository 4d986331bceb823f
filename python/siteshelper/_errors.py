"""The exceptions of siteshelper: every one derives from Error, and each also from the class
that Python hosts already catch for that kind of failure (ValueError, RuntimeError, OSError
and its subclasses, pickle.UnpicklingError...).

Each carries the message of the C++ library. A failure inside a host service (settings,
site store, decrypt, clock) is not wrapped: it reaches the caller as the host raised it. A
wrong argument (a limit that is not an int, a clock that returns a non-number) is the
builtin TypeError, ValueError or OverflowError, as Python's own functions raise.
"""
import pickle
from typing import Dict, Type

try:  # pyca/cryptography is optional; with it, code that catches its InvalidToken keeps working
    from cryptography.fernet import InvalidToken as _InvalidTokenBase
except ImportError:  # pragma: no cover - depends on the host's packages
    _InvalidTokenBase = Exception  # type: ignore[assignment,misc]


class Error(Exception):
    """The base of every exception the library raises: ``except siteshelper.Error``."""


class UnpicklingError(Error, pickle.UnpicklingError):
    """The site definition plaintext is not a pickle stream the reader accepts."""


class InvalidToken(Error, _InvalidTokenBase):
    """The site definition file cannot be opened: not a token at all, or a token whose HMAC
    does not match (another key, or a damaged file). The message names the file and where
    the key came from."""


class ConfigError(Error, ValueError):
    """The configuration is unusable: a malformed config file line, an unreadable key file,
    a malformed RATE_LIMIT_* setting."""


class KeyConfigError(ConfigError):
    """The site definition key is missing or malformed; the message says which setting to fix."""


class InvalidKey(Error, ValueError):
    """A key handed to decrypt is not 44 characters of URL-safe Base64 encoding 32 bytes."""


class SiteStoreError(Error, RuntimeError):
    """The built-in site store cannot be opened or used."""


class DuplicateDomain(SiteStoreError):
    """A site record would share its domain with another record."""


class RateStoreUnavailable(Error, ConnectionError):
    """The shared rate-limit state store cannot answer, and RATE_LIMIT_ON_ERROR is "raise"."""


class DataTypeError(Error, TypeError):
    """The site definitions hold data of the wrong type: a top level that is not a dict, a
    definition that is not a mapping, a key that cannot be hashed."""


class DataKeyError(Error, KeyError):
    """A key the library looked up in the definitions' data is not there."""


class NestingError(Error, RecursionError):
    """Data nested deeper than the library compares or walks."""


class LibraryError(Error, RuntimeError):
    """Any other failure of the library (OpenSSL, an internal limit)."""


class LimitError(LibraryError):
    """Input past one of the library's limits: the expansion budget of shared parts, too many
    keys that collide on purpose."""


class FileError(Error, OSError):
    """A file the library reads cannot be read. The exception is also the OSError subclass
    for its errno (FileNotFoundError, PermissionError, IsADirectoryError...), with errno,
    strerror and filename set."""


_FILE_ERRORS: Dict[Type[OSError], Type[FileError]] = {}


def _file_error(code: int, text: str, filename: str) -> FileError:
    """The FileError for errno `code`: a subclass of FileError and of the OSError subclass
    that Python picks for that errno."""
    os_class = type(OSError(code, text))
    cls = _FILE_ERRORS.get(os_class)
    if cls is None:
        if os_class is OSError:
            cls = FileError
        else:
            cls = type(os_class.__name__, (FileError, os_class), {"__module__": __name__})
        _FILE_ERRORS[os_class] = cls
    return cls(code, text, filename)

