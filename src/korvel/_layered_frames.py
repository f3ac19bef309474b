"""The pictures of a reverse pass without Graphviz: grandalf lays the graph
out once, and every frame is drawn over that one layout, as `_layered_svg`
draws a graph, with its caption above and its fills and lit arrows.
"""
from __future__ import annotations

from xml.sax.saxutils import escape

from korvel._layered_svg import (
    DESCENT,
    FONT_FAMILY,
    FONT_SIZE,
    LINE_HEIGHT,
    MARGIN,
    ArrowView,
    BoxView,
    Point,
    entry_slots,
    filled_box_svg,
    lay_out,
    layer_bands,
    layer_gap,
    routed,
    stroked_arrow_svg,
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
    if k in frame.lit:
        return stroked_arrow_svg(
            frame.arrows[k], points, f'stroke="{SHARE_COLOUR}" stroke-width="2.5"', "korvel-lit-arrowhead"
        )
    return stroked_arrow_svg(frame.arrows[k], points, 'stroke="black"', "korvel-arrowhead")


def box_svg(i: int, frame: Frame, view: BoxView) -> str:
    return filled_box_svg(i, frame.boxes[i], view, frame.fills[i])
