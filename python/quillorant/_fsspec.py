"""The compression "qlv" of fsspec, for files ending in .qlv.

Importing fsspec takes a fifth of a second, too much for every `qlv` call
and every `import quillorant`: the registration happens at once when fsspec
is already imported, and otherwise right after its compression module is
first imported, by a finder that waits for it on sys.meta_path.
"""

from __future__ import annotations

import importlib.abc
import importlib.machinery
import sys
from types import ModuleType
from typing import Any, Optional, Sequence

TARGET = "fsspec.compression"


def _qlv_file(infile: Any, mode: str = "rb", **options: Any) -> Any:
    from quillorant.qlvfile import open as qlv_open

    return qlv_open(infile, mode[0] + "b")


def _register(module: Any) -> None:
    module.register_compression("qlv", _qlv_file, "qlv", force=True)


class _Loader(importlib.abc.Loader):
    """Runs the real loader, then registers."""

    def __init__(self, loader: Any) -> None:
        self.loader = loader

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> Optional[ModuleType]:
        return self.loader.create_module(spec)  # type: ignore[no-any-return]

    def exec_module(self, module: ModuleType) -> None:
        self.loader.exec_module(module)
        _register(module)


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname: str, path: Optional[Sequence[str]],
                  target: Optional[ModuleType] = None) -> Optional[importlib.machinery.ModuleSpec]:
        if fullname != TARGET:
            return None
        sys.meta_path.remove(self)  # once, and the other finders find the module
        for finder in sys.meta_path:
            spec = getattr(finder, "find_spec", lambda *_: None)(fullname, path, target)
            if spec is not None and spec.loader is not None:
                spec.loader = _Loader(spec.loader)
                return spec  # type: ignore[no-any-return]
        return None


def register_fsspec() -> None:
    """Registers the compression "qlv" with fsspec now (importing it). For
    processes that run tasks without importing quillorant first: dask's
    process scheduler (`dask.config.set({"multiprocessing.initializer":
    quillorant.register_fsspec})`), and any pool's worker initializer."""
    import fsspec.compression  # type: ignore[import]  # no type information

    _register(fsspec.compression)


def install() -> None:
    module = sys.modules.get(TARGET)
    if module is not None:
        _register(module)
    elif not any(isinstance(finder, _Finder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
