"""What each picture of a reverse pass shows: the graph's boxes and arrows
as draw describes them, with the gradients as they stand after one step,
the step's node and the inputs it adds into lit, and a caption.

A box keeps one size in every frame, so that the boxes stay in place from
one picture to the next: every frame gives it the same lines, the last one
blank but where a share arrives.
"""
from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
from _korvel import Node

from korvel._graph import PARAMETER_FILL, Arrow, Box, Parameters, describe, names_by_node, walk
from korvel._steps import Step

STEP_FILL = "#f6b26b"  # the node whose rule runs
SHARE_FILL = "#ffe599"  # the inputs it adds into
DONE_FILL = "#d9ead3"  # the nodes whose rules have run: their gradients are final
SHARE_COLOUR = "#e69138"  # the arrows the shares go back along
LEGEND = "orange: the rule that runs, yellow: what it adds into, green: rules that have run"


@dataclass(frozen=True)
class Frame:
    """One picture: the caption's lines, each box with its fill, and the
    arrows, of which those at the positions in lit carry this step's shares."""

    caption: tuple[str, ...]
    boxes: list[Box]
    fills: list[str]
    arrows: list[Arrow]
    lit: frozenset[int]


def describe_frames(
    root: Node, steps: list[Step], before: list[float], names: Mapping[str, object] | None, params: Parameters | None
) -> list[Frame]:
    """The frame before the first rule runs (root's gradient set to 1), then
    one after each step. before: every node's gradient before the pass, in
    the order of walk(root)."""
    nodes, edges = walk(root)
    boxes, arrows = describe(root, names, params)
    position = {id(node): i for i, node in enumerate(nodes)}
    arrow_at = {(result, index): k for k, (_, result, index) in enumerate(edges)}
    named = names_by_node(names or {})

    def name(node: Node) -> str:
        return named.get(id(node)) or f"{node.op() or 'leaf'} ({node.data():.6g})"

    gradients = list(before)
    gradients[0] = 1.0  # walk puts root first
    done: set[int] = set()
    count = len(steps)
    first = f"Before step 1 of {count}: the gradient of {name(root)} is set to 1."
    frames = [frame(first, boxes, arrows, gradients, {0: ["= 1"]}, None, done, frozenset())]
    for k, step in enumerate(steps, start=1):
        at = position[id(step.node)]
        received: dict[int, list[str]] = {}
        for share in step.shares:
            source = position[id(share.input)]
            gradients[source] = float32_sum(gradients[source], share.share)
            received.setdefault(source, []).append(f"+= {share.share:.6g}")
        lit = frozenset(arrow_at[at, index] for index in range(len(step.shares)))
        caption = f"Step {k} of {count}: the rule of {name(step.node)} passes on its gradient {step.grad:.6g}."
        frames.append(frame(caption, boxes, arrows, gradients, received, at, done, lit))
        done.add(at)
    return pad_frames(frames)


def frame(
    caption: str,
    boxes: list[Box],
    arrows: list[Arrow],
    gradients: list[float],
    received: dict[int, list[str]],
    step: int | None,
    done: set[int],
    lit: frozenset[int],
) -> Frame:
    # describe's boxes end with the gradient as it is now.
    shown = [
        Box((*box.lines[:-1], f"grad {gradients[i]:.6g}", ", ".join(received.get(i, []))), box.named, box.parameter)
        for i, box in enumerate(boxes)
    ]
    fills = [fill(i, box, step, received, done) for i, box in enumerate(boxes)]
    return Frame((caption, LEGEND), shown, fills, arrows, lit)


def fill(i: int, box: Box, step: int | None, received: dict[int, list[str]], done: set[int]) -> str:
    if i == step:
        return STEP_FILL
    if i in received:
        return SHARE_FILL
    if i in done:
        return DONE_FILL
    return PARAMETER_FILL if box.parameter else "white"


def pad_frames(frames: list[Frame]) -> list[Frame]:
    """Every box's lines, and the caption's, centred in the width of the
    widest line they have in any frame (no-break spaces, which no renderer
    trims), so that each keeps its size throughout."""
    widths = [max(len(line) for f in frames for line in f.boxes[i].lines) for i in range(len(frames[0].boxes))]
    caption_width = max(len(line) for f in frames for line in f.caption)
    return [
        Frame(
            tuple(line.ljust(caption_width, "\u00a0") for line in f.caption),
            [
                Box(tuple(line.center(width, "\u00a0") for line in box.lines), box.named, box.parameter)
                for box, width in zip(f.boxes, widths)
            ],
            f.fills,
            f.arrows,
            f.lit,
        )
        for f in frames
    ]


def float32_sum(gradient: float, share: float) -> float:
    # The float64 sum of a float32 gradient and a float32 share, rounded to
    # float32, is their float32 sum; for a float64 share it is the sum the
    # power's rule rounds once.
    with np.errstate(over="ignore"):
        return float(np.float32(gradient + share))
