"""The examples in README.md, run as written."""
import doctest
import re
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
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


# The XOR program and what its text promises: a loss below 0.01 and outputs
# within 0.05 of the labels.
TRAINING = next(program for program in PROGRAMS if "MLP(" in program)
LINE = re.compile(r"loss (\S+) \[(.*)\]")


def test_training_fits_in_every_run(run_python):
    # 100 runs, each with its own random weights: a fit that failed one run
    # in 20 would fail here with a chance of 99.4%.
    runs = 100
    result = run_python(
        f"""
        program = compile({TRAINING!r}, "README.md", "exec")
        for _ in range({runs}):
            exec(program, {{}})
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == runs
    poor = []
    for line in lines:
        match = LINE.fullmatch(line)
        assert match, line
        loss, outputs = float(match[1]), [float(x) for x in match[2].split(", ")]
        if not (loss < 0.01 and all(abs(out - y) < 0.05 for out, y in zip(outputs, [-1, 1, 1, -1], strict=True))):
            poor.append(line)
    assert poor == []
