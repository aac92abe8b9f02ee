"""Builds the extension module _quillorant with the project's CMake, so that
`pip install --no-build-isolation .` installs it beside the pure-Python package
quillorant (python/quillorant/, with the command qlv) and, when its file is in
the tree, the stub package _quillorant-stubs (metadata: pyproject.toml; the
version: the file VERSION; what a source distribution holds: MANIFEST.in).

`pip install -e .` puts the folder python/ on the path (a .pth file that
mypy reads too) and the module into the environment itself: no build product
lands in the source tree."""

import glob
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# setuptools' own scratch folders; "build/" is the CMake build of the scripts.
BUILD_BASE = os.path.join(ROOT, "build-pip")


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", cmake_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}", "-DQLV_BUILD_TESTS=OFF",
        ])
        subprocess.check_call(["cmake", "--build", cmake_dir, "--target", ext.name])
        built = glob.glob(os.path.join(cmake_dir, "python", ext.name + ".*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one {ext.name} module in {cmake_dir}/python, found {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        self.copy_file(built[0], target)

    def copy_extensions_to_source(self):
        # An editable install asks for the module beside its sources, where
        # it would be an untracked file of the tree; it goes into the
        # editable wheel instead, and so into the environment.
        if not getattr(self, "editable_mode", False):
            super().copy_extensions_to_source()
            return
        install_lib = self.get_finalized_command("install").install_lib
        for ext in self.extensions:
            name = self.get_ext_filename(ext.name)
            self.copy_file(os.path.join(self.build_lib, name), os.path.join(install_lib, name))


PACKAGE_DATA = {"quillorant": ["py.typed"], "_quillorant-stubs": ["__init__.pyi"]}
present = [name for name in PACKAGE_DATA if os.path.isdir(os.path.join(ROOT, "python", name))]

os.makedirs(BUILD_BASE, exist_ok=True)
setup(
    packages=present,
    # One root for every package: an editable install then needs no import hook.
    package_dir={"": "python"},
    package_data={name: PACKAGE_DATA[name] for name in present},
    ext_modules=[CMakeExtension("_quillorant")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
