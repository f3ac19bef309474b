"""Loads korvel._native, the second module in _korvel's compiled file.

_korvel shows only its own classes, as it always has. The engine operations
the package needs beyond them are in a second module of the same file,
which CPython loads under its own name from that file: both share one
engine and one registry of classes, so nodes and networks pass between
them as they are.
"""
import importlib.machinery
import importlib.util
import sys

import _korvel

NAME = "korvel._native"


def load() -> None:
    """Puts korvel._native among the loaded modules, once."""
    if NAME in sys.modules:
        return
    loader = importlib.machinery.ExtensionFileLoader(NAME, _korvel.__file__)
    where = importlib.machinery.ModuleSpec(NAME, loader, origin=_korvel.__file__)
    where.has_location = True  # the origin is a file: it becomes the module's __file__
    module = importlib.util.module_from_spec(where)
    sys.modules[NAME] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[NAME]
        raise


load()
