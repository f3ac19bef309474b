import errno
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from korvel import _native


@pytest.fixture
def run_program():
    """Runs a program (its arguments, and subprocess.run's options) to the
    end and returns the completed process, its output as text. A Python
    child writes that text in UTF-8 and it is read as such: both ends would
    otherwise take the locale's encoding, which on Windows (cp1252) cannot
    hold every character."""

    def run(args, **options):
        env = {**options.pop("env", os.environ), "PYTHONIOENCODING": "utf-8"}
        return subprocess.run(args, capture_output=True, encoding="utf-8", env=env, **options)

    return run


@pytest.fixture
def run_python(run_program):
    """Runs a snippet in a child interpreter, so that a crash fails one test
    instead of the whole run; returns the completed process. Skips where
    this interpreter runs only under an emulator, which a child started
    directly does not get (aarch64 under qemu)."""

    def run(code, timeout=300):
        try:
            return run_program([sys.executable, "-c", textwrap.dedent(code)], timeout=timeout)
        except OSError as error:
            if error.errno != errno.ENOEXEC:
                raise
            pytest.skip(f"{sys.executable} runs only under an emulator")

    return run


@pytest.fixture(params=_native.dense_loop_builds())
def loop_build(request):
    """Array calls and the optimizers' loops run on each build of their
    loops that this processor runs, then on the one they start with again."""
    _native.use_dense_loops(request.param)
    yield request.param
    _native.use_dense_loops(_native.dense_loop_builds()[-1])


def pytest_addoption(parser):
    parser.addoption("--site", help="a built site, as make docs writes it into site/: tests/site opens its pages")


def pytest_ignore_collect(collection_path, config):
    # The browser test needs a built site: make docs-check builds one and
    # names it with --site.
    if collection_path == Path(__file__).parent / "site" and config.getoption("--site") is None:
        return True
    return None
