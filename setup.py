"""Builds the extension siteshelper._native with the project's CMake (see pyproject.toml).

The interpreter that runs this script is the one the extension is built for, and CMake is
told so explicitly. SITES_CMAKE_ARGS adds arguments to the CMake configure step; the build
runs CMAKE_BUILD_PARALLEL_LEVEL jobs (default 4).

SITES_CMAKE_BUILD_DIR names a build tree of this source that is already configured with the
package (an optimised one without sanitizers, such as the release preset's): the extension is
built there, or taken as it is when up to date, instead of in a tree of its own. CI uses it
so that the install check does not compile the library a second time.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "python" / "backend"))

import siteshelper_build  # noqa: E402  (the requirement check, for `setup.py` run directly)


def _project_version():
    """The version of project() in CMakeLists.txt, the one the C++ headers carry too."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(siteshelper\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        sys.exit("setup.py: CMakeLists.txt has no project(siteshelper VERSION ...)")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


def _built_extension(build_dir):
    """The extension built in build_dir, refused unless this interpreter can import it."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = build_dir / "python" / "siteshelper" / f"_native{suffix}"
    if not built.is_file():
        sys.exit(f"setup.py: {build_dir} has no {built.name} for this interpreter ({sys.executable})")
    return built


def _checked_build_tree(path):
    """path as a build tree this package can come from: of this source, without sanitizers."""
    build_dir = pathlib.Path(path).resolve()
    cache = build_dir / "CMakeCache.txt"
    if not cache.is_file():
        sys.exit(f"setup.py: SITES_CMAKE_BUILD_DIR={path} is not a configured build tree")
    entries = dict(line.split("=", 1) for line in cache.read_text().splitlines()
                   if "=" in line and not line.startswith(("#", "//")))
    source = entries.get("CMAKE_HOME_DIRECTORY:INTERNAL", "")
    if pathlib.Path(source).resolve() != ROOT:
        sys.exit(f"setup.py: SITES_CMAKE_BUILD_DIR={path} is a build of {source}, not of {ROOT}")
    if "-fsanitize" in entries.get("CMAKE_CXX_FLAGS:STRING", ""):
        sys.exit(f"setup.py: SITES_CMAKE_BUILD_DIR={path} is a sanitizer build; Python cannot load it")
    return build_dir


def _build_native(build_dir):
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "_native", "-j", jobs],
                   check=True)
    return _built_extension(build_dir)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        prebuilt = os.environ.get("SITES_CMAKE_BUILD_DIR")
        if prebuilt:
            self._install(ext, _build_native(_checked_build_tree(prebuilt)))
            return
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DSITES_BUILD_PYTHON=ON", "-DSITES_BUILD_TESTS=OFF", "-DSITES_BUILD_TOOL=OFF",
            "-DSITES_BUILD_BENCHMARKS=OFF",
        ]
        # pybind11 from the index (an isolated build) keeps its CMake files in the package.
        import pybind11  # pylint: disable=import-outside-toplevel
        if pathlib.Path(pybind11.get_cmake_dir()).is_dir():
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("SITES_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        self._install(ext, _build_native(build_dir))

    def _install(self, ext, built):
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


if __name__ == "__main__" and any(a.startswith(("bdist", "build", "install")) for a in sys.argv):
    siteshelper_build.check_requirements()
setup(version=_project_version(), ext_modules=[CMakeExtension("siteshelper._native")],
      cmdclass={"build_ext": CMakeBuild})
