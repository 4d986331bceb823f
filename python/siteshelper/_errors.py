"""The exceptions of siteshelper, placed under the classes that Python hosts already catch.

Each carries the message of the C++ library. A failure inside a host service (settings,
site store, decrypt) is not wrapped: it reaches the caller as the host raised it.
"""
import pickle

try:  # pyca/cryptography is optional; with it, code that catches its InvalidToken keeps working
    from cryptography.fernet import InvalidToken as _InvalidTokenBase
except ImportError:  # pragma: no cover - depends on the host's packages
    _InvalidTokenBase = Exception


class UnpicklingError(pickle.UnpicklingError):
    """The site definition plaintext is not a pickle stream the reader accepts."""


class InvalidToken(_InvalidTokenBase):
    """The site definition file cannot be opened: wrong key, or a damaged or truncated file."""


class ConfigError(ValueError):
    """The configuration is unusable: a malformed config file line, an unreadable key file."""


class KeyConfigError(ConfigError):
    """The site definition key is missing or malformed; the message says which setting to fix."""


class InvalidKey(ValueError):
    """A key handed to decrypt is not 44 characters of URL-safe Base64 encoding 32 bytes."""


class SiteStoreError(RuntimeError):
    """The built-in site store cannot be opened or used."""


class DuplicateDomain(SiteStoreError):
    """A site record would share its domain with another record."""


class RateStoreUnavailable(ConnectionError):
    """The shared rate-limit state store cannot answer, and RATE_LIMIT_ON_ERROR is "raise"."""
