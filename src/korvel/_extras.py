"""The optional packages that some functions need, imported when first
called, with an ImportError that names the extra installing them."""
from __future__ import annotations

import importlib
from types import ModuleType


def needed(module: str, function: str, package: str, extra: str) -> ModuleType:
    """module, imported; else an ImportError saying that function needs
    package and how to install it with korvel's extra."""
    try:
        return importlib.import_module(module)
    except ImportError as missing:
        raise ImportError(f"{function} needs {package}: pip install 'korvel[{extra}]'") from missing
