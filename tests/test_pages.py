"""The code of README.md and of every Markdown page of the site, run as
written: interactive sessions must print what the page shows, programs must
run. A page added to the site's navigation is picked up here."""
import doctest
import re
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[1]


def nav_pages(entries):
    """The files of the site's navigation, depth first, in order."""
    for entry in entries:
        target = next(iter(entry.values())) if isinstance(entry, dict) else entry
        if isinstance(target, list):
            yield from nav_pages(target)
        else:
            yield target


def site_pages():
    config = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))
    return [ROOT / "docs" / page for page in nav_pages(config["nav"]) if page.endswith(".md")]


PAGES = [ROOT / "README.md", *site_pages()]


def blocks(page, language):
    text = page.read_text(encoding="utf-8")
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


def page_id(page):
    return str(page.relative_to(ROOT))


def skip_without_imported_packages(code):
    """Skips where a package the code imports is not installed: a page may
    train on scikit-learn's digits, which the wheels' test runs leave out."""
    for package in re.findall(r"^(?:>>> )?(?:from|import) (\w+)", code, re.MULTILINE):
        pytest.importorskip(package, reason=f"{package} is not installed: the page's code needs it")


@pytest.mark.parametrize("page", [page for page in PAGES if blocks(page, "pycon")], ids=page_id)
def test_interactive_sessions_print_what_is_shown(page):
    # One namespace for a page's sessions, in order, as a reader typing them would have.
    sessions = "\n".join(blocks(page, "pycon"))
    skip_without_imported_packages(sessions)
    test = doctest.DocTestParser().get_doctest(sessions, {}, page.name, str(page), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))


PROGRAMS = [(page, program) for page in PAGES for program in blocks(page, "python")]


@pytest.mark.parametrize(
    ("page", "program"), PROGRAMS, ids=[f"{page_id(page)}-{n}" for n, (page, _) in enumerate(PROGRAMS)]
)
def test_programs_run(run_python, page, program):
    skip_without_imported_packages(program)
    result = run_python(program)
    assert result.returncode == 0, result.stderr


# The README's XOR program and what its text promises: a loss below 0.01 and
# outputs within 0.05 of the labels.
TRAINING = next(program for program in blocks(ROOT / "README.md", "python") if "MLP(" in program)
LINE = re.compile(r"loss (\S+) \[(.*)\]")


@pytest.mark.slow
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


def test_readme_links_lead_to_files():
    # The site's build checks its own links; the README is read on its own.
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", (ROOT / "README.md").read_text(encoding="utf-8"))
    assert targets
    assert [target for target in targets if "://" not in target and not (ROOT / target).exists()] == []
