"""The sessions of docs/classification.md, run as written, and its pictures
present."""
import doctest
import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
PAGE = (DOCS / "classification.md").read_text(encoding="utf-8")
SESSIONS = re.findall(r"^```pycon\n(.*?)^```", PAGE, re.MULTILINE | re.DOTALL)


def test_sessions_print_what_is_shown():
    pytest.importorskip("sklearn", reason="scikit-learn is not installed: the page trains on its digits")
    # One namespace for all sessions, in order, as a reader typing them would have.
    test = doctest.DocTestParser().get_doctest("\n".join(SESSIONS), {}, "classification.md", "classification.md", 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))
    assert len(test.examples) > 20


def test_pictures_shown_are_committed():
    pictures = re.findall(r"!\[[^]]*\]\(([^)]+)\)", PAGE)
    assert pictures == ["classification/softmax.svg", "classification/loss.png"]
    assert all((DOCS / picture).is_file() for picture in pictures)
