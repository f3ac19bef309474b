"""A hook of the site (mkdocs.yml): the tutorial's formulas typeset without a
network.

MathJax 2, which the notebook's page loads, comes from the wheel of the PyPI
package jupyter-server-mathjax that make docs downloads into build/docs
(MathJax's files, with its STIX web fonts, under the package's static/):
they are copied into the built site under assets/mathjax, where mkdocs.yml
points the notebook's page. The page gets its fonts from there, not from
the reader's system or a font service.
"""
from pathlib import Path
import zipfile

from mkdocs.exceptions import PluginError

WHEELS = "build/docs/jupyter_server_mathjax-*.whl"
FILES = "jupyter_server_mathjax/static/"
TARGET = "assets/mathjax"
SCRIPT = 'src="../assets/mathjax/MathJax.js'
# Read by MathJax when it starts, with the notebook's own configuration: the
# web fonts the wheel has, and none other. MathJax measures text in a font
# that never loads, which it names by the address about:blank, of which the
# browser complains as of a font blocked; as a local font that no system has,
# it fails to load all the same, in silence.
FONTS = """<script type="text/x-mathjax-config">
MathJax.Hub.Config({"HTML-CSS": {
    availableFonts: [], preferredFont: null, webFont: "STIX-Web", imageFont: null,
    styles: {"@font-face": {"font-family": "MathJax_Blank", src: "local('MathJax_Blank')"}}
}});
</script>
"""


def wheel(config):
    root = Path(config["config_file_path"]).parent
    found = sorted(root.glob(WHEELS))
    if not found:
        raise PluginError(f"MathJax's files are missing: make docs downloads them ({WHEELS})")
    return found[-1]


def on_config(config):
    wheel(config)
    return config


def on_post_page(output, page, config):
    if SCRIPT not in output:
        return output
    start = output.index(SCRIPT)
    start = output.rindex("<script", 0, start)
    return output[:start] + FONTS + output[start:]


def on_post_build(config):
    target = Path(config["site_dir"]) / TARGET
    with zipfile.ZipFile(wheel(config)) as archive:
        for member in archive.infolist():
            if member.filename.startswith(FILES) and not member.is_dir():
                path = target / member.filename.removeprefix(FILES)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(archive.read(member))
