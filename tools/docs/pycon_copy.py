"""A hook of the site (mkdocs.yml): the copy button of a Python session.

A `pycon` block shows a session, prompts and outputs; its copy button
gives the code alone, which runs as a script: every line after a `>>> ` or
`... ` prompt, without the prompt. The theme's button copies a block's
`data-copy` attribute when it has one, and this sets it.
"""
import html
import re

BLOCK = re.compile(r'<div class="language-pycon highlight">(?P<pre><pre>.*?</pre>)', re.DOTALL)
TAG = re.compile(r"<[^>]*>")


def on_page_content(content, page, config, files):
    return BLOCK.sub(with_code, content)


def with_code(block):
    session = html.unescape(TAG.sub("", block["pre"]))
    code = "\n".join(line[4:] for line in session.splitlines() if line[:4] in (">>> ", "... ", ">>>", "..."))
    return f'<div class="language-pycon highlight" data-copy="{html.escape(code)}">{block["pre"]}'
