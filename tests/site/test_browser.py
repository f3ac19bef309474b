"""Every page of the built site opened in headless Chromium, as a reader
would: no console error, no request to another host, every image loaded,
the text of every picture large enough to read, the formulas typeset, every
link to a page of the site and to an anchor that is there; and the copy
button of a Python session giving code that runs. Screenshots of the home
page, the tutorial's first graph, the drawing page and the Recorder's plot
of Watch it learn go into build/screenshots."""
import functools
import html
import http.server
import re
import sys
import threading
import urllib.parse
from pathlib import Path

import pytest

from devtools import Chromium

ROOT = Path(__file__).resolve().parents[2]
SCREENSHOTS = ROOT / "build" / "screenshots"

# Page, and the element the screenshot shows (None: the top of the page).
SCREENSHOTTED = {
    "index.html": ("home.png", None),
    "tutorial/index.html": ("tutorial.png", ".jp-RenderedSVG, .jp-RenderedImage img"),
    "guide/drawing/index.html": ("drawing.png", "article img"),
    "guide/watch/index.html": ("watch.png", "article img[src$='.png']"),
}


def pytest_generate_tests(metafunc):
    if "page" in metafunc.fixturenames:
        site = Path(metafunc.config.getoption("--site"))
        pages = sorted(str(path.relative_to(site)) for path in site.rglob("*.html") if path.name != "404.html")
        metafunc.parametrize("page", pages)


@pytest.fixture(scope="module")
def site(pytestconfig):
    return Path(pytestconfig.getoption("--site")).resolve()


@pytest.fixture(scope="module")
def origin(site):
    """The site served over HTTP on this machine, as a reader's browser gets
    it: its search and its scripts do not run from file:// addresses."""
    handler = functools.partial(QuietHandler, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium = Chromium(tmp_path_factory.mktemp("chromium-profile"))
    yield chromium
    chromium.close()


LINKS = "Array.from(document.querySelectorAll('a[href]'), a => a.href)"
# Scrolled to the end first, so that images loaded lazily are loaded.
BROKEN_IMAGES = """
new Promise(done => { window.scrollTo(0, document.body.scrollHeight); setTimeout(done, 300); })
    .then(() => Array.from(document.images).filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src))
"""


# The smallest rendered size of the text of each picture of the page, in
# pixels: of its own SVG, and of every SVG image, drawn again at the size the
# page gives the image.
PICTURE_TEXT = r"""
(async () => {
    const smallest = {};
    const measure = (svg, name) => {
        for (const text of svg.querySelectorAll("text")) {
            const scale = text.getScreenCTM();
            const size = parseFloat(getComputedStyle(text).fontSize) * Math.hypot(scale.a, scale.b);
            if (text.textContent.trim()) smallest[name] = Math.min(smallest[name] ?? Infinity, size);
        }
    };
    document.querySelectorAll("article svg").forEach((svg, number) => measure(svg, `svg ${number + 1}`));
    for (const image of document.querySelectorAll("article img")) {
        if (!/^data:image\/svg|\.svg$/.test(image.src)) continue;
        const box = image.getBoundingClientRect();
        const svg = new DOMParser().parseFromString(await (await fetch(image.src)).text(), "image/svg+xml").documentElement;
        svg.setAttribute("width", box.width);
        svg.setAttribute("height", box.height);
        const holder = document.createElement("div");
        holder.style.cssText = "position: absolute; left: 0; top: 0; visibility: hidden";
        holder.append(svg);
        document.body.append(holder);
        measure(svg, image.alt || image.src.slice(0, 60));
        holder.remove();
    }
    return smallest;
})()
"""
# Text outside code that still holds a formula's $...$ once MathJax, where a
# page loads it, has typeset the page.
RAW_FORMULAS = r"""
new Promise(done => window.MathJax ? MathJax.Hub.Queue(done) : done()).then(() => {
    const texts = document.createTreeWalker(document.querySelector("article"), NodeFilter.SHOW_TEXT);
    const raw = [];
    while (texts.nextNode()) {
        const text = texts.currentNode;
        if (!text.parentElement.closest("pre, code, script, style") && /\$[^$\s][^$]*\$/.test(text.data)) raw.push(text.data.trim());
    }
    return raw;
})
"""


def test_page(browser, origin, site, page):
    browser.load(origin + page)
    problems = browser.errors(origin)
    problems += [f"request to another host: {url}" for url in browser.requests_elsewhere(origin)]
    problems += [f"image not shown: {src}" for src in browser.evaluate(BROKEN_IMAGES)]
    problems += [f"text of {size:.1f} px in the picture {name!r}" for name, size in browser.evaluate(PICTURE_TEXT).items() if size < 10]
    problems += [f"formula not typeset: {text!r}" for text in browser.evaluate(RAW_FORMULAS)]
    if "<BLANKLINE>" in browser.evaluate("document.body.innerText"):
        problems.append("doctest's <BLANKLINE> shown where an output has an empty line")
    links = [link for link in browser.evaluate(LINKS) if link.startswith(origin)]
    problems += [f"broken link: {link}" for link in links if broken(site, link)]
    assert problems == []
    if page in SCREENSHOTTED:
        name, selector = SCREENSHOTTED[page]
        scroll = "window.scrollTo(0, 0)"
        if selector:
            scroll = f"document.querySelector({selector!r}).scrollIntoView({{block: 'center'}})"
        browser.evaluate(f"new Promise(done => {{ {scroll}; setTimeout(done, 300); }})")
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        browser.screenshot(SCREENSHOTS / name)


def broken(site, link):
    """Whether a link of the site leads to no file, or to an anchor its
    page does not have."""
    address = urllib.parse.urlsplit(link)
    path = site / urllib.parse.unquote(address.path).lstrip("/")
    if path.is_dir():
        path = path / "index.html"
    if not path.is_file():
        return True
    if not address.fragment or path.suffix != ".html":
        return False
    anchor = re.escape(urllib.parse.unquote(address.fragment))
    return re.search(rf'\b(id|name)="{anchor}"', path.read_text(encoding="utf-8")) is None


def test_every_public_name_has_a_reference_entry(site):
    source = (Path(__file__).resolve().parents[2] / "src" / "korvel" / "__init__.py").read_text(encoding="utf-8")
    public = re.findall(r'"(\w+)"', re.search(r"__all__ = \[(.*?)\]", source, re.DOTALL)[1])
    reference = (site / "reference" / "index.html").read_text(encoding="utf-8")
    assert public
    assert [name for name in public if f'id="korvel.{name}"' not in reference] == []


def test_copy_button_gives_code_that_runs(browser, origin, run_program):
    """The copy button of a session (a pycon block) gives its code alone,
    without prompts or outputs, and that code runs."""
    browser.allow_clipboard(origin)
    browser.load(origin + "classification/index.html")
    browser.press('.language-pycon [data-md-type="copy"]')
    copied = browser.clipboard()
    session = re.search(r"```pycon\n(.*?)```", (ROOT / "docs" / "classification.md").read_text(encoding="utf-8"), re.DOTALL)[1]
    assert copied == "\n".join(line[4:] for line in session.splitlines() if line.startswith((">>> ", "... ")))
    ran = run_program([sys.executable, "-c", copied], timeout=120)
    assert (ran.returncode, ran.stderr) == (0, "")


def test_reference_signatures_name_public_types(site):
    # A reader cannot import a private alias such as the stub's _Float: a
    # signature shows what it stands for.
    reference = (site / "reference" / "index.html").read_text(encoding="utf-8")
    signatures = re.findall(r'<div class="[^"]*doc-signature[^"]*">(.*?)</div>', reference, re.DOTALL)
    assert signatures
    text = html.unescape(re.sub(r"<[^>]+>", "", "\n".join(signatures)))
    assert re.findall(r"\b_[A-Za-z]\w*", text) == []
