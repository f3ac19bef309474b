"""The examples in README.md, run as written."""
import doctest
import re
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parents[1] / "README.md").read_text()
SESSIONS = re.findall(r"^```pycon\n(.*?)^```", README, re.MULTILINE | re.DOTALL)
PROGRAMS = re.findall(r"^```python\n(.*?)^```", README, re.MULTILINE | re.DOTALL)


def test_interactive_sessions_print_what_is_shown():
    # One namespace for all sessions, in order, as a reader typing them would have.
    test = doctest.DocTestParser().get_doctest("\n".join(SESSIONS), {}, "README.md", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))
    assert test.examples


@pytest.mark.parametrize("program", PROGRAMS)
def test_programs_run(run_python, program):
    result = run_python(program)
    assert result.returncode == 0, result.stderr
