"""A network's picture drawn as SVG without Graphviz: its columns are known,
so no layout program is needed. The inputs are on the left, each layer a
column to the right of the one before, its neurons top to bottom in order,
every column centred on the same line.

Each edge enters its neuron at a point of its own down the circle's left
side, in the order of the inputs, which is also their order from top to
bottom: the edges do not cross at the circle, and an edge's two lines of
text sit beside its own end, one above it, one below.
"""
from __future__ import annotations

import math
from xml.sax.saxutils import escape

from korvel._network_description import Circle, Edge

FONT_SIZE = 10
CHAR_WIDTH = 0.6 * FONT_SIZE  # of a monospace font
LINE_HEIGHT = 12
LABEL_SIZE = 10  # of an edge's text, as large as the site's smallest
LABEL_CHAR_WIDTH = 0.6 * LABEL_SIZE
LABEL_LINE = 11
LABEL_SLOT = 2 * LABEL_LINE + 4  # down a circle's side, per edge with text
PAD = 4  # between a circle and its text
GAP_IN_COLUMN = 14
GAP_BETWEEN_COLUMNS = 90  # without edge text; with it, room for the widest too
SLANT_ROOM = 70
MARGIN = 10
# As in the expression graph's picture: named fonts first, for a rasteriser
# without fontconfig.
FONT_FAMILY = "DejaVu Sans Mono, Menlo, Consolas, Courier New, monospace"

Point = tuple[float, float]


def network_svg(circles: list[Circle], edges: list[Edge]) -> str:
    """SVG of the circles in their columns and the edges between them."""
    radii = column_radii(circles, edges)
    centres = placed(circles, radii, column_gap(edges))
    entries = entry_points(edges, centres, radii, circles)
    width = max(x + radii[circle.column] for circle, (x, _) in zip(circles, centres)) + MARGIN
    height = max(y + radii[circle.column] for circle, (_, y) in zip(circles, centres)) + MARGIN
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="{FONT_FAMILY}" font-size="{FONT_SIZE}">'
    ]
    for edge, entry in zip(edges, entries):
        start = leaving(centres[edge.source], entry, radii[circles[edge.source].column])
        parts.append(edge_svg(edge, circles, start, entry))
    # The text over every edge, so that no edge is drawn across it.
    parts += [edge_text_svg(edge, circles, entry) for edge, entry in zip(edges, entries) if edge.lines]
    parts += [circle_svg(circle, centre, radii[circle.column]) for circle, centre in zip(circles, centres)]
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def column_radii(circles: list[Circle], edges: list[Edge]) -> dict[int, float]:
    """One radius for the circles of a column: room for the largest text,
    and where the edges have text, for two lines of it beside the end of
    each edge into a circle of the column."""
    radii: dict[int, float] = {}
    for circle in circles:
        text = math.hypot(max(len(line) for line in circle.lines) * CHAR_WIDTH / 2, len(circle.lines) * LINE_HEIGHT / 2)
        radii[circle.column] = max(radii.get(circle.column, 0.0), text + PAD)
    fan_in: dict[int, int] = {}
    for edge in edges:
        if edge.lines:
            fan_in[edge.result] = fan_in.get(edge.result, 0) + 1
    for result, count in fan_in.items():
        column = circles[result].column
        radii[column] = max(radii[column], (count + 1) * LABEL_SLOT / 2)
    return radii


def column_gap(edges: list[Edge]) -> float:
    """Room between two columns' circles: for the widest edge text, and
    beside it for the edges to slant."""
    widest = max((len(line) * LABEL_CHAR_WIDTH for edge in edges for line in edge.lines), default=0.0)
    return max(GAP_BETWEEN_COLUMNS, widest + SLANT_ROOM)


def placed(circles: list[Circle], radii: dict[int, float], gap: float) -> list[Point]:
    """Each circle's centre: columns gap apart, the circles of a column
    stacked in order and centred on the tallest column's middle."""
    counts: dict[int, int] = {}
    for circle in circles:
        counts[circle.column] = counts.get(circle.column, 0) + 1
    heights = {column: count * 2 * radii[column] + (count - 1) * GAP_IN_COLUMN for column, count in counts.items()}
    middle = MARGIN + max(heights.values()) / 2
    lefts = {}
    left = float(MARGIN)
    for column in sorted(counts):
        lefts[column] = left
        left += 2 * radii[column] + gap
    rows: dict[int, int] = {}
    centres = []
    for circle in circles:
        row = rows.get(circle.column, 0)
        rows[circle.column] = row + 1
        r = radii[circle.column]
        top = middle - heights[circle.column] / 2
        centres.append((lefts[circle.column] + r, top + r + row * (2 * r + GAP_IN_COLUMN)))
    return centres


def entry_points(edges: list[Edge], centres: list[Point], radii: dict[int, float], circles: list[Circle]) -> list[Point]:
    """Where each edge meets its neuron: the k-th of n edges into a neuron,
    in input order, at the k-th of n points spread down its left side."""
    incoming: list[list[int]] = [[] for _ in circles]
    for i, edge in enumerate(edges):
        incoming[edge.result].append(i)
    points: list[Point] = [(0.0, 0.0)] * len(edges)
    for result, arrivals in enumerate(incoming):
        cx, cy = centres[result]
        radius = radii[circles[result].column]
        for k, i in enumerate(arrivals, start=1):
            y = cy - radius + 2 * radius * k / (len(arrivals) + 1)
            points[i] = (cx - math.sqrt(radius**2 - (y - cy) ** 2), y)
    return points


def leaving(centre: Point, towards: Point, radius: float) -> Point:
    """The point of the circle around centre on the line towards a point."""
    (cx, cy), (x, y) = centre, towards
    length = math.hypot(x - cx, y - cy)
    return cx + (x - cx) * radius / length, cy + (y - cy) * radius / length


def edge_svg(edge: Edge, circles: list[Circle], start: Point, end: Point) -> str:
    (x0, y0), (x1, y1) = start, end
    return (
        f'<g class="edge"><title>{edge_name(edge, circles)}</title>'
        f'<path d="M{x0:.1f},{y0:.1f} L{x1:.1f},{y1:.1f}" fill="none" stroke="{edge.colour}" '
        f'stroke-width="{edge.width:.2f}"/></g>'
    )


def edge_text_svg(edge: Edge, circles: list[Circle], end: Point) -> str:
    """The edge's lines to the left of its end, one above it, one below, in
    a white outline that keeps them readable where other edges pass."""
    x, y = end
    placed = [
        f'x="{x - 4:.1f}" y="{baseline:.1f}" text-anchor="end" font-size="{LABEL_SIZE}">{escape(line)}'
        for line, baseline in zip(edge.lines, (y - 3, y + LABEL_LINE - 2))
    ]
    # The outline is the same text drawn first with a white stroke, which
    # every renderer draws (not all of them know paint-order).
    outline = "".join(f'<text stroke="white" stroke-width="3" {text}</text>' for text in placed)
    texts = "".join(f"<text {text}</text>" for text in placed)
    return f'<g class="edge-text"><title>{edge_name(edge, circles)}</title>{outline}{texts}</g>'


def edge_name(edge: Edge, circles: list[Circle]) -> str:
    return f"{circles[edge.source].name}-&gt;{circles[edge.result].name}"


def circle_svg(circle: Circle, centre: Point, radius: float) -> str:
    x, y = centre
    first_baseline = y - len(circle.lines) * LINE_HEIGHT / 2 + LINE_HEIGHT - 3
    texts = "".join(
        f'<text x="{x:.1f}" y="{first_baseline + k * LINE_HEIGHT:.1f}" text-anchor="middle">{escape(line)}</text>'
        for k, line in enumerate(circle.lines)
    )
    return (
        f'<g class="node"><title>{circle.name}</title><circle cx="{x:.1f}" cy="{y:.1f}" r="{radius:.1f}" '
        f'fill="white" stroke="black"/>{texts}</g>'
    )
