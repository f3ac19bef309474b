"""The extension module itself: docstring, identity on reload, version check."""
import importlib
import os
import shutil
import sys

import pytest

import _korvel


def test_docstring():
    assert _korvel.__doc__ == "Automatic differentation module written in C++"


def test_module_holds_its_five_classes_and_nothing_else():
    names = ["Layer", "MLP", "Module", "Neuron", "Node"]
    assert sorted(name for name in vars(_korvel) if not name.startswith("__")) == names
    for name in names:
        assert getattr(_korvel, name).__module__ == "_korvel"


def test_reimport_gives_the_same_module_and_classes():
    node_class = _korvel.Node
    del sys.modules["_korvel"]
    again = importlib.import_module("_korvel")
    assert again is _korvel
    assert again.Node is node_class


def test_host_exceptions_become_value_errors():
    with pytest.raises(ValueError, match="^vector too long$"):
        _korvel.Neuron(-1)


# CI points KORVEL_FOREIGN_PYTHON at an interpreter of another minor version.
FOREIGN_PYTHON = os.environ.get("KORVEL_FOREIGN_PYTHON")


@pytest.mark.skipif(not FOREIGN_PYTHON, reason="KORVEL_FOREIGN_PYTHON names no interpreter of another version")
def test_other_interpreter_version_is_refused(tmp_path, run_program):
    # A plain ".so" suffix (".pyd" on Windows) lets any CPython try to load
    # the file.
    shutil.copy(_korvel.__file__, tmp_path / ("_korvel.pyd" if sys.platform == "win32" else "_korvel.so"))
    built_for = "%d.%d" % sys.version_info[:2]
    probe = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import _korvel\n"
        "except ImportError as e:\n"
        "    print(sys.version)\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    result = run_program([FOREIGN_PYTHON, "-c", probe], timeout=60)
    version, message = result.stdout.splitlines()[:2]
    assert not version.startswith(built_for + ".")
    if sys.platform == "win32":
        # The module is linked to its own version's DLL (python313.dll, say),
        # which the loader finds beside that version's interpreter alone: the
        # other one cannot load the module, let alone run its check.
        assert message.startswith("DLL load failed while importing _korvel: "), message
    else:
        assert message == (
            f"Python version mismatch: module was compiled for Python {built_for}, "
            f"but the interpreter version is incompatible: {version}."
        )


def test_numpy_loads_only_when_an_array_is_tried(run_python):
    result = run_python(
        """
        import sys
        from _korvel import MLP, Node
        mlp = MLP(2, [1])
        a = Node(1.0) + Node(2.0) * 3.0
        a = 2 * a**2 + True
        a = a + type("numpy.float32", (float,), {})(1.0)  # only named like NumPy's
        try:
            a + "1"
        except TypeError:
            pass
        mlp([a, a])
        print(a.data(), "numpy" in sys.modules)
        mlp([1.0, 2.0])
        print("numpy" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["100.0", "False", "True"]
