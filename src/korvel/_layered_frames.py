"""The pictures of a reverse pass without Graphviz: grandalf lays the graph
out once, and every frame is drawn over that one layout, as `_layered_svg`
draws a graph, with its caption above and its fills and lit arrows.
"""
from __future__ import annotations

from xml.sax.saxutils import escape

from korvel._layered_svg import (
    BOLD,
    DESCENT,
    FONT_FAMILY,
    FONT_SIZE,
    LINE_HEIGHT,
    MARGIN,
    PAD_Y,
    ArrowView,
    BoxView,
    Point,
    arrow_label_svg,
    entry_slots,
    lay_out,
    layer_bands,
    layer_gap,
    routed,
)
from korvel._step_frames import SHARE_COLOUR, Frame

CAPTION_GAP = 10  # between the caption and the graph


def layered_frames(frames: list[Frame]) -> list[str]:
    """The SVG of every frame. The frames share their graph and their boxes'
    sizes (_step_frames), so the first one's is laid out for all."""
    first = frames[0]
    views = [BoxView(list(box.lines)) for box in first.boxes]
    routes = [ArrowView() for _ in first.arrows]
    lay_out(views, routes, [(arrow.source, arrow.result) for arrow in first.arrows], layer_gap(first.arrows))
    slots = entry_slots(first.arrows, routes, len(views))
    bands = layer_bands(views)
    paths = [
        routed(route.points, views[arrow.source], views[arrow.result], slot, count, bands)
        for arrow, route, (slot, count) in zip(first.arrows, routes, slots)
    ]
    corners = [point for path in paths for point in path]
    for view in views:
        x, y = view.centre()
        corners += [(x - view.width / 2, y - view.height / 2), (x + view.width / 2, y + view.height / 2)]
    caption_height = len(first.caption) * LINE_HEIGHT + CAPTION_GAP
    caption_width = max(len(line) for line in first.caption) * 0.6 * FONT_SIZE
    left, top = min(x for x, _ in corners), min(y for _, y in corners)
    graph_width = max(x for x, _ in corners) - left
    width = max(graph_width, caption_width) + 2 * MARGIN
    height = max(y for _, y in corners) - top + caption_height + 2 * MARGIN
    offset = (MARGIN - left, MARGIN + caption_height - top)
    return [frame_svg(frame, views, paths, (width, height), offset) for frame in frames]


def frame_svg(
    frame: Frame, views: list[BoxView], paths: list[list[Point]], size: Point, offset: Point
) -> str:
    width, height = size
    caption = "".join(
        f'<text x="{MARGIN}" y="{MARGIN + (k + 1) * LINE_HEIGHT - DESCENT:.1f}" xml:space="preserve">{escape(line)}</text>'
        for k, line in enumerate(frame.caption)
    )
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="{FONT_FAMILY}" font-size="{FONT_SIZE}">',
        '<defs><marker id="korvel-arrowhead" viewBox="0 0 10 10" refX="10" refY="5" '
        'markerWidth="8" markerHeight="8" orient="auto"><path d="M0,0 L10,5 L0,10 z"/></marker>'
        f'<marker id="korvel-lit-arrowhead" viewBox="0 0 10 10" refX="10" refY="5" '
        f'markerWidth="4" markerHeight="4" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="{SHARE_COLOUR}"/>'
        "</marker></defs>",
        caption,
        f'<g transform="translate({offset[0]:.1f},{offset[1]:.1f})">',
    ]
    parts += [arrow_svg(k, frame, path) for k, path in enumerate(paths)]
    parts += [box_svg(i, frame, view) for i, view in enumerate(views)]
    parts.append("</g></svg>")
    return "\n".join(parts) + "\n"


def arrow_svg(k: int, frame: Frame, points: list[Point]) -> str:
    """As _layered_svg draws an arrow, in the shares' colour where lit."""
    arrow = frame.arrows[k]
    path = " L".join(f"{x:.1f},{y:.1f}" for x, y in points)
    label = arrow_label_svg(arrow.label, points)
    lit = k in frame.lit
    stroke = f'stroke="{SHARE_COLOUR}" stroke-width="2.5"' if lit else 'stroke="black"'
    head = "korvel-lit-arrowhead" if lit else "korvel-arrowhead"
    return (
        f'<g class="edge"><title>n{arrow.source}-&gt;n{arrow.result}</title>'
        f'<path d="M{path}" fill="none" {stroke} marker-end="url(#{head})"/>{label}</g>'
    )


def box_svg(i: int, frame: Frame, view: BoxView) -> str:
    box = frame.boxes[i]
    x, y = view.centre()
    first_baseline = y - view.height / 2 + PAD_Y + LINE_HEIGHT - DESCENT
    texts = "".join(
        f'<text x="{x:.1f}" y="{first_baseline + k * LINE_HEIGHT:.1f}" text-anchor="middle"'
        f'{BOLD if k == 0 and box.named else ""}>{escape(line)}</text>'
        for k, line in enumerate(box.lines)
    )
    return (
        f'<g class="node"><title>n{i}</title><rect x="{x - view.width / 2:.1f}" y="{y - view.height / 2:.1f}" '
        f'width="{view.width:.1f}" height="{view.height:.1f}" fill="{frame.fills[i]}" stroke="black"/>{texts}</g>'
    )
