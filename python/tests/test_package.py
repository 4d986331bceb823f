"""The package as a user meets it: version, docstrings and typed signatures, stubs that
match the built module, and the build from a checkout (offline wheel, missing requirement).

The build tests take the extension from the build tree these tests run against
(SITES_CMAKE_BUILD_DIR), so they compile nothing; they are skipped against an installed copy
and in sanitizer builds, which Python cannot load outside ctest."""
import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

import siteshelper

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def _project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(siteshelper\s+VERSION\s+([0-9.]+)", text).group(1)


def _build_tree():
    """The build tree the imported package comes from, if it is one setup.py can reuse."""
    tree = pathlib.Path(siteshelper.__file__).resolve().parents[2]
    cache = tree / "CMakeCache.txt"
    if not cache.is_file():
        pytest.skip("siteshelper is not imported from a build tree")
    if "-fsanitize" in cache.read_text():
        pytest.skip("a sanitizer build, which setup.py refuses")
    return tree


def test_version():
    assert siteshelper.__version__ == _project_version()


def _public_callables():
    limiter = siteshelper.SiteRateLimiter
    yield "SiteRateLimiter", limiter
    for name in ("__init__", "check_rate_limit", "limit_interval", "limit_count",
                 "limit_seconds", "last_visit_time", "count"):
        yield f"SiteRateLimiter.{name}", getattr(limiter, name)
    for name in ("get_indexers", "get_indexer", "check", "status", "check_with_status",
                 "rate_store_condition"):
        yield f"SitesHelper.{name}", getattr(siteshelper.SitesHelper, name)
    yield "configure", siteshelper.configure
    yield "loads", siteshelper.loads


def test_every_public_callable_has_a_docstring_and_real_types(build):
    for name, obj in _public_callables():
        doc = inspect.getdoc(obj) or ""
        assert len(doc) > 20, name
        assert not re.search(r"\bhandle\b", doc), (name, doc)
    init_doc = siteshelper.SiteRateLimiter.__init__.__doc__
    assert ("limit_interval: int | None, limit_count: int | None, limit_seconds: int | None, "
            "*, clock: Callable[[], float] | None = None) -> None") in init_doc
    # The helper's methods are the C++ core's, bound: their signatures are what help() shows.
    helper, _, _ = build()
    for method in ("get_indexer", "status"):
        assert ", domain: str | None)" in getattr(helper, method).__doc__, method
    assert "-> tuple[bool, str]" in siteshelper.SiteRateLimiter.check_rate_limit.__doc__


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubs_match_the_built_module(tmp_path):
    package_parent = pathlib.Path(siteshelper.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(package_parent))
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "siteshelper",
         "--allowlist", str(SOURCE / "python" / "stubtest_allowlist.txt")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120, check=False)
    assert out.returncode == 0, out.stdout + out.stderr


def _run_build(args, tmp_path, pythonpath=None):
    environment = dict(os.environ, SITES_CMAKE_BUILD_DIR=str(_build_tree()))
    environment.pop("PYTHONPATH", None)  # the build must not see the tree's own package
    if pythonpath:
        environment["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=240, check=False)


@pytest.mark.skipif(importlib.util.find_spec("build") is None,
                    reason="python3-build is not installed")
def test_offline_wheel_build(tmp_path):
    out = _run_build(["build", "--no-isolation", "--wheel", "--outdir", str(tmp_path),
                      str(SOURCE)], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    version = _project_version()
    (wheel,) = tmp_path.glob(f"siteshelper-{version}-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read(f"siteshelper-{version}.dist-info/METADATA").decode()
    assert {"siteshelper/__init__.py", "siteshelper/__init__.pyi", "siteshelper/py.typed"} <= names
    assert any(n.startswith("siteshelper/_native.") and n.endswith(".so") for n in names)
    for line in ("License: MIT", "Classifier: License :: OSI Approved :: MIT License",
                 "Classifier: Typing :: Typed", "# siteshelper for Python"):
        assert line in metadata.splitlines(), line


@pytest.mark.skipif(importlib.util.find_spec("pip") is None, reason="pip is not installed")
def test_missing_build_requirement_is_named_with_its_debian_package(tmp_path):
    # A package named wheel that cannot be imported stands in for a system without one.
    hidden = tmp_path / "hidden" / "wheel"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text('raise ImportError("no wheel here")\n')
    out = _run_build(["pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
                      "--wheel-dir", str(tmp_path / "out"), str(SOURCE)], tmp_path,
                     pythonpath=hidden.parent)
    text = out.stdout + out.stderr
    assert out.returncode != 0
    assert "siteshelper: cannot build the package: missing build requirements:" in text
    assert "wheel (not installed; Debian package: python3-wheel)" in text
    assert "invalid command" not in text
    assert not list(tmp_path.glob("out/*.whl"))
