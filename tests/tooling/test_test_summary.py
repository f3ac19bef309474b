"""tools/test-summary, the summary make test ends with: counts, time,
failing tests and skip reasons from pytest's and CTest's JUnit reports, and
the parts that did not run."""
import sys
from pathlib import Path

SUMMARY = Path(__file__).resolve().parents[2] / "tools" / "test-summary"

PYTEST = """<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest" time="12.5">
<testcase classname="tests.test_a" name="test_ok" time="0.1"/>
<testcase classname="tests.test_a" name="test_bad" time="0.1"><failure message="assert 1 == 2"/></testcase>
<testcase classname="tests.test_a" name="test_broken" time="0.1"><error message="fixture"/></testcase>
<testcase classname="tests.test_b" name="test_torch" time="0"><skipped message="no torch"/></testcase>
<testcase classname="tests.test_b" name="test_torch2" time="0"><skipped message="no torch"/></testcase>
</testsuite></testsuites>"""

# CTest writes 0 as the suite's time and a status on every case.
CTEST = """<?xml version="1.0" encoding="UTF-8"?><testsuite name="(empty)" tests="3" time="0">
<testcase name="Engine.A" classname="Engine.A" time="0.25" status="run"/>
<testcase name="Engine.B" classname="Engine.B" time="0.5" status="fail"><failure message="Failed"/></testcase>
<testcase name="Engine.C" classname="Engine.C" time="0" status="disabled"/>
</testsuite>"""


def test_summary_of_every_part(tmp_path, run_program):
    (tmp_path / "python.xml").write_text(PYTEST, encoding="utf-8")
    (tmp_path / "cpp.xml").write_text(CTEST, encoding="utf-8")
    result = run_program([sys.executable, SUMMARY, tmp_path], check=True)
    assert [line.strip() for line in result.stdout.splitlines()] == [
        "== make test: summary",
        "Python tests (pytest)            2 failed, 1 passed, 2 skipped in 12.5 s",
        "failed: tests.test_a::test_bad",
        "failed: tests.test_a::test_broken",
        "skipped 2: no torch",
        "C++ tests (GoogleTest, CTest)    1 failed, 1 passed, 1 skipped in 0.8 s",
        "failed: Engine.B",
        "tutorial notebook (nbmake)       did not run: its set-up or build failed (see above)",
    ]
