"""tools/find-python, which picks the interpreter make builds and tests
with, against machines that have only some Pythons: fake interpreters in a
directory that is the whole PATH."""
import os
import stat
import sys
from pathlib import Path

import pytest

FIND_PYTHON = Path(__file__).resolve().parents[1] / "tools" / "find-python"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="a POSIX shell script")


def fake_program(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\n{body}\n", encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def machine(tmp_path, run_program):
    """A machine whose PATH holds the named fake interpreters: each runs,
    unless marked broken (as a pyenv shim for a version pyenv lacks). pyenv,
    if given, is a fake whose 'pyenv prefix VERSION' names a directory that
    holds that version's interpreter."""

    def run(on_path=(), broken=(), pyenv=(), args=()):
        path = tmp_path / "bin"
        path.mkdir()
        for name in on_path:
            fake_program(path / name, "exit 0")
        for name in broken:
            fake_program(path / name, "exit 127")
        if pyenv:
            cases = []
            for version in pyenv:
                fake_program(tmp_path / "pyenv" / version / "bin" / f"python{version}", "exit 0")
                cases.append(f'{version}) echo "{tmp_path}/pyenv/{version}" ;;')
            fake_program(path / "pyenv", 'case $2 in\n' + "\n".join(cases) + "\n*) exit 1 ;;\nesac")
        return run_program(["/bin/sh", str(FIND_PYTHON), *args], env={"PATH": str(path)})

    return run


@pytest.mark.parametrize(
    "machine_has, expected",
    [
        ({"on_path": ["python3.14"]}, "python3.14"),
        ({"on_path": ["python3.11", "python3.15", "python3.10"]}, "python3.10"),
        ({"on_path": ["python3.11", "python3.13", "python3.12"]}, "python3.13"),
        # A shim of a version pyenv has not installed does not count.
        ({"on_path": ["python3.11"], "broken": ["python3.10", "python3.14"]}, "python3.11"),
        ({"on_path": ["python3.12"], "pyenv": ["3.13"]}, "{tmp}/pyenv/3.13/bin/python3.13"),
        ({"pyenv": ["3.11", "3.10"]}, "{tmp}/pyenv/3.10/bin/python3.10"),
        # An explicit version: that one, even where the target is there.
        ({"on_path": ["python3.10", "python3.11"], "args": ["3.11"]}, "python3.11"),
    ],
)
def test_picks_the_target_else_the_newest_supported(machine, machine_has, expected, tmp_path):
    result = machine(**machine_has)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected.format(tmp=tmp_path) + "\n"
    assert result.stderr == ""


@pytest.mark.parametrize(
    "machine_has, message",
    [
        ({}, "no Python that korvel supports (3.10 3.11 3.12 3.13 3.14 3.15)"),
        # Neither an old python3 nor versions outside the supported ones.
        ({"on_path": ["python3", "python3.9", "python3.16"]}, "make PYTHON=/path/to/python3.x"),
        ({"on_path": ["python3.10"], "broken": ["python3.11"], "args": ["3.11"]}, "no Python 3.11 found"),
    ],
)
def test_without_a_supported_python_it_says_so_and_prints_no_command(machine, machine_has, message):
    result = machine(**machine_has)
    assert result.returncode != 0
    assert result.stdout == ""
    assert message in result.stderr
