"""A hook of the site (mkdocs.yml): the API reference's summary table.

docs/reference.md is one list: its sections, and in each the entries
(`::: korvel.name`) in the order a reader meets them, each with a line
`summary: ...` under it. Here that line is taken out of the entry, before
mkdocstrings reads it, and the table at the top of the page is made from
the entries: a row for each section, then a row for each entry, linking it,
with its summary. The build fails on an entry without a summary, and on a
public name of korvel or korvel.optim (their __all__) without an entry, so
a new name cannot be left out of the page by mistake.
"""
import ast
import re
from pathlib import Path

from mkdocs.exceptions import PluginError

PAGE = "reference.md"
# Where the table goes: a line of its own in the page.
PLACE = "<!-- the summary of the entries below -->"
SECTION = re.compile(r"^## (?P<title>.+)$")
ENTRY = re.compile(r"^::: (?P<identifier>korvel(\.\w+)*)\s*$")
SUMMARY = re.compile(r"^    summary: (?P<text>.+)$")
PACKAGES = {"korvel": "src/korvel/__init__.py", "korvel.optim": "src/korvel/optim/__init__.py"}


def on_page_markdown(markdown, page, config, files):
    if page.file.src_uri != PAGE:
        return markdown
    lines = []
    rows = []  # (identifier, row of the table): no identifier for a section's row
    for line in markdown.splitlines():
        if section := SECTION.match(line):
            rows.append((None, f"| **[{section['title']}](#{anchor(section['title'])})** | |"))
        elif entry := ENTRY.match(line):
            rows.append((entry["identifier"], None))
        elif summary := SUMMARY.match(line):
            if not rows or rows[-1][0] is None or rows[-1][1] is not None:
                raise PluginError(f"{PAGE}: a summary belongs on the line under an entry's ::: line: {line!r}")
            identifier = rows[-1][0]
            text = summary["text"].replace("|", "\\|")
            rows[-1] = (identifier, f"| [`{identifier.removeprefix('korvel.')}`][{identifier}] | {text} |")
            continue
        lines.append(line)
    missing = [identifier for identifier, row in rows if identifier and row is None]
    if missing:
        raise PluginError(f"{PAGE}: give each entry a line 'summary: ...' under its ::: line; missing for {missing}")
    entries = {identifier for identifier, row in rows}
    unlisted = [name for name in public_names(Path(config["config_file_path"]).parent) if name not in entries]
    if unlisted:
        raise PluginError(f"{PAGE}: public names without an entry: {unlisted}; add each, with its summary, to its section")
    text = "\n".join(lines)
    if PLACE not in text:
        raise PluginError(f"{PAGE}: the summary table goes where the page has the line {PLACE!r}")
    table = "\n".join(["| name | what it is |", "| --- | --- |", *(row for identifier, row in rows)])
    return text.replace(PLACE, table)


def anchor(title):
    """The id the table of contents gives a heading (Python-Markdown's toc slug)."""
    return re.sub(r"[-\s]+", "-", re.sub(r"[^\w\s-]", "", title).strip().lower())


def public_names(root):
    """The entries the page must have: every name of korvel's and korvel.optim's __all__."""
    names = []
    for package, source in PACKAGES.items():
        tree = ast.parse((root / source).read_text(encoding="utf-8"))
        exported = next(
            node.value for node in tree.body
            if isinstance(node, ast.Assign) and any(getattr(target, "id", None) == "__all__" for target in node.targets)
        )
        names += [f"{package}.{name}" for name in ast.literal_eval(exported)]
    return names
