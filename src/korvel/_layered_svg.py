"""An expression graph drawn as SVG without Graphviz: grandalf's layered
(Sugiyama) layout places the boxes, this module draws them and the arrows.

The picture reads left to right as Graphviz draws it with rankdir=LR: leaves
on the left, the root on the right. grandalf stacks its layers top to bottom,
so each box is given to it turned a quarter (width for height) and its
coordinates are swapped back.
"""
from __future__ import annotations

import importlib
from xml.sax.saxutils import escape

from korvel._graph import PARAMETER_FILL, Arrow, Box

FONT_SIZE = 12
CHAR_WIDTH = 0.6 * FONT_SIZE  # of a monospace font
LINE_HEIGHT = 15
DESCENT = 3.5  # of a line's baseline above its bottom
PAD_X, PAD_Y = 8, 5
MARGIN = 10
GAP_IN_LAYER = 12
GAP_BETWEEN_LAYERS = 40
LABEL_SIZE = 10  # of an arrow's label
LABEL_CHAR_WIDTH = 0.6 * LABEL_SIZE
LABEL_ROOM = 30  # between a label and the layer before it, and for the arrowhead after it
# Named fonts first: a rasteriser without fontconfig finds no font for the
# generic name alone, and draws boxes without their text.
BOLD = ' font-weight="bold"'  # of a box's name, apart from its operation
FONT_FAMILY = "DejaVu Sans Mono, Menlo, Consolas, Courier New, monospace"

# Sweeps over the layers that reorder each to uncross the arrows: grandalf's
# default of 1.5 leaves more crossings in a small network's picture, and
# more than this removes no more.
ORDERING_ROUNDS = 3.5

Point = tuple[float, float]


class BoxView:
    """What grandalf reads and writes for a vertex: its size and, after the
    layout, its centre, both in grandalf's turned frame."""

    def __init__(self, lines: list[str]) -> None:
        self.width = max(len(line) for line in lines) * CHAR_WIDTH + 2 * PAD_X
        self.height = len(lines) * LINE_HEIGHT + 2 * PAD_Y
        # grandalf's layers run across the picture's width: turned a quarter.
        self.w = self.height
        self.h = self.width
        self.xy: Point = (0.0, 0.0)
        self.layer = 0  # counted from the leaves' side, once laid out

    def centre(self) -> Point:
        return self.xy[1], self.xy[0]


class ArrowView:
    """What grandalf writes for an edge: the points of its route, the inner
    ones bending it around the boxes of the layers it crosses."""

    def __init__(self) -> None:
        self.points: list[Point] = []

    def setpath(self, points: list[Point]) -> None:
        self.points = [(y, x) for x, y in points]


def layered_svg(boxes: list[Box], arrows: list[Arrow]) -> str:
    """SVG of boxes with their arrows, inputs to the left of their results."""
    views = [BoxView(list(box.lines)) for box in boxes]
    routes = [ArrowView() for _ in arrows]
    edges = [(arrow.source, arrow.result) for arrow in arrows]
    lay_out(views, routes, edges, layer_gap(arrows))
    return to_svg(boxes, views, arrows, routes)


def layer_gap(arrows: list[Arrow]) -> float:
    """Room between layers: a label goes there, beside its arrowhead."""
    widest = max((len(arrow.label) * LABEL_CHAR_WIDTH for arrow in arrows), default=0.0)
    return max(GAP_BETWEEN_LAYERS, widest + LABEL_ROOM)


def lay_out(views: list[BoxView], arrows: list[ArrowView], edges: list[tuple[int, int]], gap: float) -> None:
    # grandalf is optional and has no types: imported only when a picture is
    # laid out, as a plain module whose names type checkers take as Any.
    graphs = importlib.import_module("grandalf.graphs")
    layouts = importlib.import_module("grandalf.layouts")
    vertices = [graphs.Vertex(i) for i in range(len(views))]
    for vertex, view in zip(vertices, views):
        vertex.view = view
    grandalf_edges = [graphs.Edge(vertices[source], vertices[result]) for source, result in edges]
    for edge, arrow in zip(grandalf_edges, arrows):
        edge.view = arrow
    # Everything drawn is reachable from the root, so the graph is one component.
    (graph,) = graphs.Graph(vertices, grandalf_edges).C
    layout = layouts.SugiyamaLayout(graph)
    layout.xspace = GAP_IN_LAYER
    layout.yspace = gap
    # The graph has no cycle: no edge needs turning round, which spares
    # grandalf its search for cycles.
    layout.init_all(roots=[vertex for vertex in vertices if not vertex.e_in()], inverted_edges=[], optimize=True)
    layout.draw(ORDERING_ROUNDS)
    for vertex, view in zip(vertices, views):
        view.layer = layout.grx[vertex].rank


def to_svg(boxes: list[Box], views: list[BoxView], arrows: list[Arrow], routes: list[ArrowView]) -> str:
    slots = entry_slots(arrows, routes, len(views))
    bands = layer_bands(views)
    paths = [
        routed(route.points, views[arrow.source], views[arrow.result], slot, count, bands)
        for arrow, route, (slot, count) in zip(arrows, routes, slots)
    ]
    # The arrows' bends can lie beyond the boxes: the picture holds both.
    corners = [point for path in paths for point in path]
    for view in views:
        x, y = view.centre()
        corners += [(x - view.width / 2, y - view.height / 2), (x + view.width / 2, y + view.height / 2)]
    dx, dy = MARGIN - min(x for x, _ in corners), MARGIN - min(y for _, y in corners)
    width = max(x for x, _ in corners) + dx + MARGIN
    height = max(y for _, y in corners) + dy + MARGIN
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="{FONT_FAMILY}" font-size="{FONT_SIZE}">',
        '<defs><marker id="korvel-arrowhead" viewBox="0 0 10 10" refX="10" refY="5" '
        'markerWidth="8" markerHeight="8" orient="auto"><path d="M0,0 L10,5 L0,10 z"/></marker></defs>',
        f'<g transform="translate({dx:.1f},{dy:.1f})">',
    ]
    parts += [arrow_svg(arrow, path) for arrow, path in zip(arrows, paths)]
    parts += [box_svg(i, box, view) for i, (box, view) in enumerate(zip(boxes, views))]
    parts.append("</g></svg>")
    return "\n".join(parts) + "\n"


def layer_bands(views: list[BoxView]) -> dict[int, tuple[float, float]]:
    """The left and right edges of each layer: its boxes share a centre, and
    the widest sets its edges."""
    bands: dict[int, tuple[float, float]] = {}
    for view in views:
        x, _ = view.centre()
        left, right = bands.get(view.layer, (x, x))
        bands[view.layer] = (min(left, x - view.width / 2), max(right, x + view.width / 2))
    return bands


def entry_slots(arrows: list[Arrow], routes: list[ArrowView], count: int) -> list[tuple[int, int]]:
    """For each edge, where it enters its result's left side: (k, n) for the
    k-th of n points down that side. The arrows coming from higher up take
    the higher points, so that they do not cross at the box; parallel arrows
    (a + a) each get their own."""
    incoming: list[list[int]] = [[] for _ in range(count)]
    for i, arrow in enumerate(arrows):
        incoming[arrow.result].append(i)
    slots = [(0, 0)] * len(arrows)
    for arrivals in incoming:
        # The point the arrow comes from: its last bend, else its input's centre.
        arrivals.sort(key=lambda i: routes[i].points[-2][1])
        for k, i in enumerate(arrivals, start=1):
            slots[i] = (k, len(arrivals))
    return slots


def routed(
    route: list[Point], source: BoxView, result: BoxView, slot: int, slots: int, bands: dict[int, tuple[float, float]]
) -> list[Point]:
    """The path of an arrow: out of the right side of its input, into the left
    side of its result at the slot-th of slots points down it. Inside a layer
    it runs level, at the height of its input, of each bend grandalf gave it
    (one per layer it crosses, placed between that layer's boxes) and of its
    end; it slants only between layers, where there are no boxes. So no arrow
    passes through a box."""
    (sx, sy), (rx, ry) = source.centre(), result.centre()
    entry_y = ry - result.height / 2 + result.height * slot / (slots + 1)
    points = [(sx + source.width / 2, sy), (bands[source.layer][1], sy)]
    for layer, (_, y) in enumerate(route[1:-1], start=source.layer + 1):
        left, right = bands[layer]
        points += [(left, y), (right, y)]
    points += [(bands[result.layer][0], entry_y), (rx - result.width / 2, entry_y)]
    # No segment of length 0: the arrowhead turns along the last one.
    return [point for i, point in enumerate(points) if i == 0 or point != points[i - 1]]


def arrow_label_svg(label: str, points: list[Point]) -> str:
    """An arrow's label, if any, beside its end, where the arrows into one
    box are apart: below the arrow if it comes down to its end, else above
    it."""
    if not label:
        return ""
    x, y = points[-1]
    came_down = next((before < y for _, before in reversed(points) if before != y), False)
    baseline = y + LABEL_SIZE if came_down else y - 3
    return (
        f'<text x="{x - 10:.1f}" y="{baseline:.1f}" text-anchor="end" font-size="{LABEL_SIZE}">'
        f"{escape(label)}</text>"
    )


def arrow_svg(arrow: Arrow, points: list[Point]) -> str:
    """The arrow along points, with its label."""
    return stroked_arrow_svg(arrow, points, 'stroke="black"', "korvel-arrowhead")


def stroked_arrow_svg(arrow: Arrow, points: list[Point], stroke: str, head: str) -> str:
    """The arrow along points with the stroke attributes and arrowhead given."""
    path = " L".join(f"{x:.1f},{y:.1f}" for x, y in points)
    label = arrow_label_svg(arrow.label, points)
    return (
        f'<g class="edge"><title>n{arrow.source}-&gt;n{arrow.result}</title>'
        f'<path d="M{path}" fill="none" {stroke} marker-end="url(#{head})"/>{label}</g>'
    )


def box_svg(i: int, box: Box, view: BoxView) -> str:
    return filled_box_svg(i, box, view, PARAMETER_FILL if box.parameter else "white")


def filled_box_svg(i: int, box: Box, view: BoxView, fill: str) -> str:
    x, y = view.centre()
    first_baseline = y - view.height / 2 + PAD_Y + LINE_HEIGHT - DESCENT
    texts = "".join(
        f'<text x="{x:.1f}" y="{first_baseline + k * LINE_HEIGHT:.1f}" text-anchor="middle"'
        f'{BOLD if k == 0 and box.named else ""}>{escape(line)}</text>'
        for k, line in enumerate(box.lines)
    )
    return (
        f'<g class="node"><title>n{i}</title><rect x="{x - view.width / 2:.1f}" y="{y - view.height / 2:.1f}" '
        f'width="{view.width:.1f}" height="{view.height:.1f}" fill="{fill}" stroke="black"/>{texts}</g>'
    )
