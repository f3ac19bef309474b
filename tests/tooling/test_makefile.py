"""make help against the Makefile it reads: every target its header lists is
printed and exists, every target the Makefile declares is listed, every
session of nox a target runs is one that noxfile.py defines, and every
`make TARGET` the README and the site name is a real one."""
import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from test_pages import PAGES

ROOT = Path(__file__).resolve().parents[2]
NOX = ROOT / "build/nox/bin/nox"

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


def make(*arguments):
    result = subprocess.run(["make", "--no-print-directory", *arguments], cwd=ROOT, capture_output=True,
                            encoding="utf-8", timeout=60)
    return result


def header_targets():
    """The targets of the Makefile's opening comment, in order."""
    names = []
    for line in (ROOT / "Makefile").read_text(encoding="utf-8").splitlines():
        if not line.startswith("#"):
            break
        if match := re.match(r"# make ([\w-]+) ", line):
            names.append(match[1])
    return names


def makefile_targets():
    """Every target make knows from the Makefile, as its database prints
    them (no built-in rules), less files it only mentions."""
    database = make("-pRrq", ":").stdout.splitlines()
    names = set()
    for before, line in zip([""] + database, database):
        if match := re.match(r"([A-Za-z][\w.-]*):", line):
            if before != "# Not a target:":
                names.add(match[1])
    return names


def phony_targets():
    text = (ROOT / "Makefile").read_text(encoding="utf-8")
    return {name for line in re.findall(r"^\.PHONY:(.*)$", text, re.MULTILINE) for name in line.split()}


def test_help_prints_every_target_of_the_header_with_its_line():
    result = make("help")
    assert result.returncode == 0, result.stderr
    printed = {}
    for line in result.stdout.splitlines():
        if match := re.fullmatch(r"make ([\w-]+) +(\S.*)", line):
            printed[match[1]] = match[2]
    listed = header_targets()
    assert listed[0] == "help" and {"test", "docs", "bench"} <= set(listed)
    assert list(printed) == listed
    assert "NOX_ARGS=..." in result.stdout


def test_every_listed_target_exists_and_every_declared_one_is_listed():
    known = makefile_targets()
    listed = set(header_targets())
    assert listed - known == set()
    assert phony_targets() - listed == set()


def named_targets():
    """Each `make TARGET` in the README and the site's pages: in inline code
    or at the start of a line of a shell block."""
    found = set()
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        found |= {(page.name, name) for name in re.findall(r"(?:`|^)make ([a-z][\w-]*)", text, re.MULTILINE)}
    return sorted(found)


def test_every_target_the_pages_name_exists():
    named = named_targets()
    assert ("README.md", "help") in named
    known = makefile_targets()
    assert [(page, name) for page, name in named if name not in known] == []


@pytest.mark.skipif(not NOX.exists(), reason="nox is not installed in build/nox: any make target installs it")
def test_every_target_runs_sessions_that_noxfile_defines():
    listed = subprocess.run([NOX, "-l", "--json", "-k", ""], cwd=ROOT, capture_output=True, check=True).stdout
    defined = {name for session in json.loads(listed) for name in (session["session"], session["name"])}
    ran = set()
    for target in set(header_targets()) - {"help", "clean"}:
        command = shlex.split(make("-n", target).stdout.splitlines()[-1])
        sessions = command[command.index("-s") + 1:]
        ran |= set(sessions[:sessions.index("--")] if "--" in sessions else sessions)
    assert "tests" in ran and "wheel(win_amd64)" in ran
    assert ran - defined == set()
