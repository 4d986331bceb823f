"""The build backend of the siteshelper package: setuptools' own, after a check that every
build requirement is there, so that a build without one stops with its name and the Debian
package that provides it rather than setuptools' "invalid command 'bdist_wheel'".

With build isolation (plain `pip install .`, `python3 -m build`) pip installs the requirements
that pyproject.toml declares, plus CMake when no cmake of a recent enough version is on PATH.
Without isolation (`pip install --no-build-isolation .`, `python3 -m build --no-isolation`)
they must already be installed: Debian's packages are named in the message.
"""
import os
import re
import shutil
import subprocess
import sys

# CMake's minimum, as CMakeLists.txt's cmake_minimum_required() says.
CMAKE_MINIMUM = (3, 25)

# (import name, version it needs, requirement as pip reads it, Debian packages)
PYTHON_REQUIREMENTS = (
    ("setuptools", (61,), "setuptools>=61", "python3-setuptools"),
    ("wheel", (), "wheel", "python3-wheel"),
    ("pybind11", (2, 10), "pybind11>=2.10", "python3-pybind11 pybind11-dev"),
)


def _version_tuple(text):
    return tuple(int(part) for part in re.findall(r"\d+", text)[:3])


def _cmake_version():
    """The version of the cmake on PATH, or None without one."""
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    try:
        out = subprocess.run([cmake, "--version"], capture_output=True, text=True, timeout=30,
                             check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    match = re.search(r"cmake version (\d+(?:\.\d+)*)", out)
    return _version_tuple(match.group(1)) if match else None


def _cmake_is_enough():
    version = _cmake_version()
    return version is not None and version[:2] >= CMAKE_MINIMUM


def _python_requirement_missing(module, minimum):
    """Why `module` cannot serve the build, or None when it can."""
    try:
        imported = __import__(module)
        if module == "wheel":
            __import__("wheel.bdist_wheel")  # what setuptools' bdist_wheel command loads
    except ImportError:
        return "not installed"
    found = _version_tuple(getattr(imported, "__version__", "0"))
    if found < minimum:
        return f"version {'.'.join(map(str, found))} is too old"
    return None


def missing_requirements():
    """Each missing build requirement as (requirement, why, Debian packages)."""
    missing = []
    prebuilt = bool(os.environ.get("SITES_CMAKE_BUILD_DIR"))
    for module, minimum, requirement, debian in PYTHON_REQUIREMENTS:
        if module == "pybind11" and prebuilt:
            continue  # the given build tree has the extension's configuration already
        why = _python_requirement_missing(module, minimum)
        if why:
            missing.append((requirement, why, debian))
    if not _cmake_is_enough():
        version = _cmake_version()
        why = "not on PATH" if version is None else (
            f"cmake {'.'.join(map(str, version))} on PATH is too old")
        missing.append((f"cmake>={'.'.join(map(str, CMAKE_MINIMUM))}", why, "cmake"))
    return missing


def check_requirements():
    """Stops the build with the list of what is missing, if anything is."""
    missing = missing_requirements()
    if not missing:
        return
    lines = ["siteshelper: cannot build the package: missing build requirements:"]
    lines += [f"  {req} ({why}; Debian package: {debian})" for req, why, debian in missing]
    packages = " ".join(debian for _, _, debian in missing)
    lines += [
        f"Install them (apt-get install {packages}), or let pip install them: run pip",
        "without --no-build-isolation (python3 -m build without --no-isolation) where the",
        "package index is reachable.",
    ]
    sys.exit("\n".join(lines))


def _setuptools():
    check_requirements()
    from setuptools import build_meta  # pylint: disable=import-outside-toplevel
    return build_meta


def get_requires_for_build_wheel(config_settings=None):
    requires = []
    if not _cmake_is_enough():
        requires.append(f"cmake>={'.'.join(map(str, CMAKE_MINIMUM))}")
    from setuptools import build_meta  # pylint: disable=import-outside-toplevel
    return requires + build_meta.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    from setuptools import build_meta  # pylint: disable=import-outside-toplevel
    return build_meta.get_requires_for_build_sdist(config_settings)


get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _setuptools().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _setuptools().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    from setuptools import build_meta  # pylint: disable=import-outside-toplevel
    return build_meta.build_sdist(sdist_directory, config_settings)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _setuptools().prepare_metadata_for_build_editable(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _setuptools().build_editable(wheel_directory, config_settings, metadata_directory)
