"""The reverse pass as pictures: `draw_steps(root)` runs it and draws the
graph once before the first rule and once after each, lighting up the node
whose rule runs, the inputs it adds into and the arrows their shares go
back along, with every gradient as it stands.

The pictures are drawn as draw's are: by Graphviz's dot when installed,
else laid out by grandalf (`_layered_frames`). They are also one animated
PNG, which a notebook shows as an image: in an untrusted notebook too, and
in a page of the site, where no script runs.
"""
from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
from collections.abc import Mapping
from functools import partial
from html import escape
from pathlib import Path

from _korvel import Node

from korvel._apng import animated_png
from korvel._drawing import check_arguments, html_label
from korvel._graph import Parameters, walk
from korvel._picture import NO_RENDERER, Picture, dot_png, rasterised
from korvel._step_frames import SHARE_COLOUR, Frame, describe_frames
from korvel._steps import Step, backward_steps, check_step_count

# One picture per step: past a hundred, a learner is better served by a
# smaller graph, and Graphviz takes some 20 ms a picture.
MAX_STEPS = 100
# How long the animation shows each picture.
SECONDS_PER_STEP = 2.0


class StepPictures:
    """The reverse pass from a node, as pictures of its graph: frames[0]
    before the first rule runs, with the root's gradient set to 1, and
    frames[k] after the rule of steps[k - 1]. Jupyter and IPython show it
    as an animated PNG, every picture in turn; each frame is a picture as
    draw returns it."""

    def __init__(self, steps: list[Step], frames: list[Picture]) -> None:
        self.steps = steps
        self.frames = frames
        self._apng: bytes | None = None

    def apng(self) -> bytes:
        """Every frame in turn, 2 s each, as one animated PNG that loops
        (ImportError on grandalf's route without the package resvg-py)."""
        if self._apng is None:
            self._apng = animated_png([frame.png() for frame in self.frames], SECONDS_PER_STEP)
        return self._apng

    def _repr_png_(self) -> bytes | None:
        try:
            return self.apng()
        except ImportError:
            return None

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the animated PNG to a path ending in .png."""
        path = Path(path)
        if path.suffix.lower() != ".png":
            raise ValueError(
                f"the pictures of a reverse pass are saved as an animated PNG, to a path ending in .png, not {path.name!r}"
            )
        path.write_bytes(self.apng())

    def __repr__(self) -> str:
        renderer = self.frames[0].renderer
        return f"<reverse pass in {len(self.frames)} pictures: {len(self.steps)} steps, laid out by {renderer}>"


def draw_steps(
    root: Node, *, names: Mapping[str, object] | None = None, params: Parameters | None = None
) -> StepPictures:
    """Runs the reverse pass from root, as backward_steps(root) does, and
    draws it step by step: a picture of the graph before the first rule
    runs, and one after each rule, where the node whose rule ran is orange,
    the inputs it added into yellow with what each received, their arrows
    orange, and the nodes whose rules have run green. Every box shows the
    gradient as it stands after that step.

    names and params label the boxes as in draw. Raises ValueError, changing
    nothing, for a pass of more than 100 steps; ImportError when neither
    Graphviz's dot nor grandalf is installed.
    """
    check_arguments("draw_steps", root, names, None)
    check_step_count("draw_steps", root, MAX_STEPS)
    if shutil.which("dot") is None and importlib.util.find_spec("grandalf") is None:
        raise ImportError(NO_RENDERER)
    before = [node.grad() for node in walk(root)[0]]
    steps = backward_steps(root)
    return StepPictures(steps, pictures(describe_frames(root, steps, before, names, params)))


def pictures(frames: list[Frame]) -> list[Picture]:
    dot = shutil.which("dot")
    if dot is None:
        from korvel._layered_frames import layered_frames

        return [
            Picture(svg, len(frame.boxes), len(frame.arrows), "grandalf", partial(rasterised, svg))
            for frame, svg in zip(frames, layered_frames(frames))
        ]
    return [dot_picture(dot, frame) for frame in frames]


def dot_picture(dot: str, frame: Frame) -> Picture:
    text = dot_text(frame)
    svg = subprocess.run([dot, "-Tsvg"], input=text, capture_output=True, encoding="utf-8", check=True).stdout
    # Only the <svg> element, as draw's pictures.
    return Picture(
        svg[svg.index("<svg") :], len(frame.boxes), len(frame.arrows), "Graphviz's dot", lambda: dot_png(dot, text)
    )


def dot_text(frame: Frame) -> str:
    caption = "<BR/>".join(escape(line) for line in frame.caption)
    lines = [
        "digraph steps {",
        "  rankdir=LR;",
        f'  labelloc=t; fontname="monospace"; label=<{caption}>;',
        '  node [shape=box, fontname="monospace", style=filled];',
    ]
    for i, (box, fill) in enumerate(zip(frame.boxes, frame.fills)):
        lines.append(f'  n{i} [label=<{html_label(box)}>, fillcolor="{fill}"];')
    for k, arrow in enumerate(frame.arrows):
        attributes = [f'label="{arrow.label}", fontname="monospace"'] if arrow.label else []
        if k in frame.lit:
            attributes.append(f'color="{SHARE_COLOUR}", penwidth=2.5')
        listed = f" [{', '.join(attributes)}]" if attributes else ""
        lines.append(f"  n{arrow.source} -> n{arrow.result}{listed};")
    lines.append("}")
    return "\n".join(lines) + "\n"
