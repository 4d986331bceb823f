"""The sites helper as a Python host writes it without this library, for the comparison
scripts: host names with urllib, Fernet from pyca, CPython's pickle, the merge and the
limiter in plain Python."""
import pickle
import time
from urllib.parse import urlsplit


def host(address):
    """The host name of an address, as get_url_domain gives it for well-formed ones."""
    if not isinstance(address, str):
        return ""
    try:
        return (urlsplit(address if "//" in address else "//" + address).hostname or "").rstrip(".")
    except ValueError:
        return ""


class PureSitesHelper:
    def __init__(self, settings, siteoper):
        from cryptography.fernet import Fernet

        self._indexers = {}
        self._limiters = {}
        self._siteoper = siteoper
        self._settings = settings
        data = open(settings.INNER_CONFIG_PATH + "/sites/user.sites.bin", "rb").read()
        plaintext = Fernet(settings.SITE_DEFINITION_KEY).decrypt(data)
        for definition in pickle.loads(plaintext).values():
            self._indexers[host(definition.get("domain"))] = definition
        for site in siteoper.list_active():
            self._limiters[site.domain] = PureLimiter(site.limit_interval, site.limit_count,
                                                      site.limit_seconds)

    def merge(self, indexer, site):
        for k, v in site.to_dict().items():
            if k != "domain":
                indexer[k] = v
        if not indexer.get("ua"):
            indexer["ua"] = self._settings.USER_AGENT or None
        return indexer

    def get_indexers(self):
        out = []
        for site in self._siteoper.list_active():
            indexer = self._indexers.get(site.domain)
            if indexer:
                out.append(self.merge(indexer, site))
        return out

    def check(self, domain):
        limiter = self._limiters.get(domain)
        if not limiter:
            return True, ""
        return limiter.check_rate_limit()


def shown(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(epoch))


class PureLimiter:
    def __init__(self, limit_interval, limit_count, limit_seconds):
        self.limit_count = limit_count or 0
        self.limit_interval = limit_interval or 0
        self.limit_seconds = limit_seconds or 0
        self.last_visit_time = 0
        self.count = 0

    def check_rate_limit(self):
        now = time.time()
        elapsed = now - self.last_visit_time
        if self.limit_seconds and elapsed < self.limit_seconds:
            return True, (f"触发流控规则，访问间隔不得小于 {self.limit_seconds} 秒，"
                          f"上次访问时间：{shown(self.last_visit_time)}")
        if self.limit_interval and self.limit_count:
            if elapsed > self.limit_interval:
                self.count = 0
            if self.count >= self.limit_count:
                return True, (f"触发流控规则，{self.limit_interval} 秒内访问次数不得超过 "
                              f"{self.limit_count} 次，上次访问时间：{shown(self.last_visit_time)}")
            self.count += 1
        self.last_visit_time = now
        return False, ""
