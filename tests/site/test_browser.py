"""Every page of the built site opened in headless Chromium, as a reader
would: no console error, every image loaded, every link to a page of the
site and to an anchor that is there. Screenshots of the home page, the
tutorial's first graph and the drawing page go into build/screenshots."""
import functools
import http.server
import re
import threading
import urllib.parse
from pathlib import Path

import pytest

from devtools import Chromium

SCREENSHOTS = Path(__file__).resolve().parents[2] / "build" / "screenshots"

# Page, and the element the screenshot shows (None: the top of the page).
SCREENSHOTTED = {
    "index.html": ("home.png", None),
    "tutorial/index.html": ("tutorial.png", ".jp-RenderedSVG, .jp-RenderedImage img"),
    "guide/drawing/index.html": ("drawing.png", "article img"),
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


def test_page(browser, origin, site, page):
    browser.load(origin + page)
    problems = browser.errors(origin)
    problems += [f"image not shown: {src}" for src in browser.evaluate(BROKEN_IMAGES)]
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
