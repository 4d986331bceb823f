"""Builds the extension siteshelper._native with the project's CMake (see pyproject.toml).

The interpreter that runs this script is the one the extension is built for, and CMake is
told so explicitly. SITES_CMAKE_ARGS adds arguments to the CMake configure step; the build
runs CMAKE_BUILD_PARALLEL_LEVEL jobs (default 4).
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DSITES_BUILD_PYTHON=ON", "-DSITES_BUILD_TESTS=OFF", "-DSITES_BUILD_TOOL=OFF",
            "-DSITES_BUILD_BENCHMARKS=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("SITES_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_native", "-j", jobs],
                       check=True)
        built = next((build_dir / "python" / "siteshelper").glob("_native*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[CMakeExtension("siteshelper._native")], cmdclass={"build_ext": CMakeBuild})
