"""Draws the pictures of docs/guide/watch.md into docs/images/ from the
page's own sessions, run in order as a reader would type them: each picture
or figure a session shows is saved under the next name of PICTURES. The
network pictures are SVG, the Recorder's plot PNG. Needs matplotlib.

    python tools/docs/watch_pictures.py
"""
from __future__ import annotations

import doctest
import re
import sys
from pathlib import Path
from typing import Any

import matplotlib

from korvel._picture import Picture

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "guide" / "watch.md"
HERE = ROOT / "docs" / "images"
# The page's pictures, in the order its sessions show them.
PICTURES = ("watch-before.svg", "watch-training.png", "watch-after.svg", "watch-step.svg")


def shown_pictures() -> list[Any]:
    """What the page's sessions show that is a picture or a figure, in order."""
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    text = PAGE.read_text(encoding="utf-8")
    sessions = "\n".join(re.findall(r"^```pycon\n(.*?)^```", text, re.MULTILINE | re.DOTALL))
    shown: list[Any] = []
    namespace: dict[str, object] = {}
    displayhook = sys.displayhook
    sys.displayhook = lambda value: shown.append(value) if isinstance(value, (Picture, Figure)) else None
    try:
        for example in doctest.DocTestParser().get_examples(sessions):
            exec(compile(example.source, str(PAGE), "single"), namespace)
    finally:
        sys.displayhook = displayhook
    if len(shown) != len(PICTURES):
        raise RuntimeError(f"{PAGE.name} shows {len(shown)} pictures, and PICTURES names {len(PICTURES)}")
    return shown


def draw_watch_pictures() -> None:
    for name, picture in zip(PICTURES, shown_pictures()):
        if isinstance(picture, Picture):
            picture.save(HERE / name)
        else:
            picture.savefig(HERE / name, dpi=80)


if __name__ == "__main__":
    draw_watch_pictures()
