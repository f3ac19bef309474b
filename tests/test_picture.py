"""korvel.draw(node) without a path: the picture Jupyter shows, drawn by
Graphviz's dot or, without it, laid out by grandalf; and the graphs too large
for one."""
import importlib
import re
import shutil
import sys
import xml.etree.ElementTree as ET
from collections import Counter

import pytest

import korvel
from korvel import Node
from korvel._graph import PARAMETER_FILL
from test_package import (
    PARAMETER,
    drawn,
    neuron_with_names,
    product_plus_input,
    rectified_product_with_number,
    sum_of_itself,
)

SVG = {"svg": "http://www.w3.org/2000/svg"}


@pytest.fixture(params=["dot", "grandalf"])
def route(request, tmp_path, monkeypatch):
    """Draws through Graphviz's dot, or through grandalf with dot hidden."""
    if request.param == "dot" and shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed")
    if request.param == "grandalf":
        monkeypatch.setenv("PATH", str(tmp_path))  # no dot to be found
    return request.param


def shown(svg):
    """What the picture shows, as test_package.drawn reads it from the DOT
    text: a Counter of box texts (lines joined by " | ", PARAMETER after a
    box filled as a parameter) and a Counter of (source text, result text,
    arrow label) arrows; with each box's element and each arrow's path by
    name."""
    root = ET.fromstring(svg)  # fails unless well-formed
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    boxes, arrows = {}, []
    for group in root.iterfind(".//svg:g[@class='node']", SVG):
        texts = " | ".join(text.text for text in group.iterfind("svg:text", SVG))
        # Graphviz draws a box as a polygon, the pure-Python layout as a rect.
        shape = group.find("svg:polygon", SVG) if group.find("svg:rect", SVG) is None else group.find("svg:rect", SVG)
        filled = shape.get("fill") == PARAMETER_FILL
        boxes[group.findtext("svg:title", namespaces=SVG)] = (texts + (PARAMETER if filled else ""), group)
    for group in root.iterfind(".//svg:g[@class='edge']", SVG):
        source, result = group.findtext("svg:title", namespaces=SVG).split("->")
        arrows.append((source, result, group.find("svg:path", SVG).get("d"), group.findtext("svg:text", "", SVG)))
    labels = Counter(text for text, _ in boxes.values())
    edges = Counter((boxes[source][0], boxes[result][0], label) for source, result, _, label in arrows)
    return labels, edges, boxes, arrows


def leaf():
    return Node(7.0)


@pytest.mark.parametrize("build", [product_plus_input, sum_of_itself, rectified_product_with_number, leaf])
def test_picture_shows_every_box_and_one_arrow_per_edge(route, build):
    root = build()
    root.backward()
    picture = korvel.draw(root)
    labels, edges, _, _ = shown(picture.svg)
    assert (labels, edges) == drawn(root)  # the boxes and arrows of the DOT text
    assert picture._repr_svg_() == picture.svg and picture.svg.startswith("<svg")
    renderer = {"dot": "Graphviz's dot", "grandalf": "grandalf"}[route]
    boxes, arrows = sum(labels.values()), sum(edges.values())
    assert repr(picture) == f"<graph picture: {boxes} boxes, {arrows} arrows, laid out by {renderer}>"


def rectangle(group):
    rect = group.find("svg:rect", SVG)
    x, y, width, height = (float(rect.get(name)) for name in ("x", "y", "width", "height"))
    return x, y, x + width, y + height


def test_grandalf_arrows_run_from_right_side_to_left_side_without_overlapping_boxes(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # no dot: grandalf lays it out
    root = product_plus_input() * rectified_product_with_number()
    root.backward()
    _, _, boxes, arrows = shown(korvel.draw(root).svg)
    rectangles = {name: rectangle(group) for name, (_, group) in boxes.items()}
    for source, result, path, _ in arrows:
        points = [tuple(map(float, point.split(","))) for point in re.findall(r"[-\d.]+,[-\d.]+", path)]
        (x0, y0), (x1, y1) = points[0], points[-1]
        left, top, right, bottom = rectangles[source]
        assert x0 == pytest.approx(right, abs=0.1) and top <= y0 <= bottom
        left, top, right, bottom = rectangles[result]
        assert x1 == pytest.approx(left, abs=0.1) and top < y1 < bottom
        assert rectangles[source][2] < rectangles[result][0]  # inputs to the left of results
    placed = sorted(rectangles.values())
    for i, (left, top, right, bottom) in enumerate(placed):
        for other in placed[i + 1 :]:
            assert other[0] >= right or other[1] >= bottom or other[3] <= top, "boxes overlap"


def chain(nodes):
    """A graph of exactly `nodes` nodes (odd): sums of a number onto a leaf."""
    root = Node(0.0)
    for _ in range(nodes // 2):
        root = root + 1.0
    return root


def test_graph_past_the_limit_is_refused_with_what_to_draw_instead(route):
    assert shown(korvel.draw(chain(5), max_nodes=5).svg)[0].total() == 5
    with pytest.raises(ValueError, match=r"more than 5 nodes") as refused:
        korvel.draw(chain(7), max_nodes=5)
    for advice in ("one neuron's output", "max_nodes=", "draw(node, 'graph.dot')"):
        assert advice in str(refused.value)
    with pytest.raises(ValueError, match=r"more than 500 nodes"):
        korvel.draw(chain(501))
    with pytest.raises(ValueError, match=r"max_nodes must be at least 1, not 0"):
        korvel.draw(Node(1.0), max_nodes=0)


class Endless(Node):
    """A node over an endless graph: every node has a new input."""

    def __init__(self):
        super().__init__(1.0)

    def prev(self):
        return [Endless()]


def test_counting_stops_at_the_limit():
    # Only a count that stops can answer for an endless graph.
    with pytest.raises(ValueError, match=r"more than 500 nodes"):
        korvel.draw(Endless())


def test_without_dot_or_grandalf_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setitem(sys.modules, "grandalf", None)  # as if not installed
    with pytest.raises(ImportError) as missing:
        korvel.draw(Node(1.0))
    for install in ("apt-get install graphviz", "pip install grandalf", "korvel[draw]", "korvel.to_dot"):
        assert install in str(missing.value)


def test_max_nodes_is_only_for_pictures(route, tmp_path):
    with pytest.raises(TypeError, match="max_nodes"):
        korvel.draw(Node(1.0), tmp_path / "graph.dot", max_nodes=10)
    with pytest.raises(ValueError, match=r"more than 5 nodes"):
        korvel.draw(chain(7), tmp_path / "graph.svg", max_nodes=5)
    assert list(tmp_path.iterdir()) == []


def named_graph():
    """A neuron's output times the exponential of one of its inputs to the
    power of the other, after a reverse pass: names, parameters, a function
    and a node exponent; with its names and its neuron."""
    out, names, neuron = neuron_with_names()
    root = out * korvel.exp(names["x0"] ** names["x1"])
    root.backward()
    return root, names, neuron


def test_names_parameters_and_the_exponent_in_the_picture(route):
    root, names, neuron = named_graph()
    svg = korvel.draw(root, names=names, params=neuron).svg
    labels, edges, _, _ = shown(svg)
    assert (labels, edges) == drawn(root, names=names, params=neuron)
    # What that comparison covers: three parameters, the names, one exponent.
    assert sum(label.endswith(PARAMETER) for label in labels.elements()) == 3
    assert {label.split(" | ")[0] for label in labels} >= {"out", "w0", "w1", "bias", "x0", "x1"}
    assert [label for _, _, label in edges.elements() if label] == ["exponent"]
    assert sum(label.startswith("exp | data ") for label in labels.elements()) == 1  # one box
    # The names, and nothing else, in bold.
    bold = {text.text for text in ET.fromstring(svg).iterfind(".//svg:text[@font-weight='bold']", SVG)}
    assert bold == {label.split(" | ")[0] for label in labels if label.split(" | ")[0] in names}


def test_svg_files_on_either_route(route, tmp_path):
    root, names, neuron = named_graph()
    picture = korvel.draw(root, names=names, params=neuron)
    picture.save(tmp_path / "saved.svg")
    assert korvel.draw(root, str(tmp_path / "drawn.SVG"), names=names, params=neuron) == tmp_path / "drawn.SVG"
    for name in ("saved.svg", "drawn.SVG"):
        assert shown((tmp_path / name).read_text(encoding="utf-8"))[:2] == shown(picture.svg)[:2]


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(png):
    """Width and height from a PNG's header chunk."""
    assert png.startswith(PNG_SIGNATURE) and png[12:16] == b"IHDR"
    return int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")


def rasteriser_loads():
    """Whether resvg-py imports: wine 8 lacks a system DLL its Windows build
    loads, though the package installs there."""
    try:
        importlib.import_module("resvg_py")
    except ImportError:
        return False
    return True


def test_png_on_either_route(route, tmp_path):
    if route == "grandalf" and not rasteriser_loads():
        pytest.skip("resvg-py is installed but does not load on this system")
    root, names, neuron = named_graph()
    picture = korvel.draw(root, names=names, params=neuron)
    width, height = png_size(picture.png())
    # A picture of 10 boxes in 5 layers, not an empty canvas.
    assert width > 300 and height > 100
    assert picture._repr_png_() == picture.png()
    picture.save(tmp_path / "saved.png")
    assert korvel.draw(root, tmp_path / "drawn.PNG", names=names, params=neuron) == tmp_path / "drawn.PNG"
    assert (tmp_path / "saved.png").read_bytes() == picture.png()
    assert png_size((tmp_path / "drawn.PNG").read_bytes()) == (width, height)


def test_without_a_rasteriser_the_svg_stands_alone(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # grandalf's route, where no dot makes the PNG
    monkeypatch.setitem(sys.modules, "resvg_py", None)  # as if not installed
    picture = korvel.draw(product_plus_input())
    assert picture._repr_png_() is None
    with pytest.raises(ImportError, match="needs the Python package resvg-py"):
        picture.png()


def test_other_file_kinds_are_refused(tmp_path):
    picture = korvel.draw(Node(1.0))
    with pytest.raises(ValueError, match=r"saved as SVG or PNG, to a path ending in \.svg or \.png, not 'graph\.jpg'"):
        picture.save(tmp_path / "graph.jpg")
    with pytest.raises(ValueError, match=r"PNG for \.png and DOT text for \.dot, not 'graph'"):
        korvel.draw(Node(1.0), tmp_path / "graph")
    assert list(tmp_path.iterdir()) == []


def passes_through(segment, rect):
    """Whether a line segment enters the inside of a rectangle (x, y, width,
    height): Liang and Barsky's clipping, on the rectangle shrunk by a pixel
    so that an arrow ending on a side does not count."""
    (x0, y0), (x1, y1) = segment
    left, top, width, height = rect
    low, high = 0.0, 1.0
    for p, q in ((x0 - x1, x0 - left - 1), (x1 - x0, left + width - 1 - x0),
                 (y0 - y1, y0 - top - 1), (y1 - y0, top + height - 1 - y0)):
        if p == 0:
            if q < 0:
                return False
        elif p < 0:
            low = max(low, q / p)
        else:
            high = min(high, q / p)
    return low < high


def test_no_arrow_passes_through_a_box_without_graphviz(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # grandalf's route
    model = korvel.MLP(2, [4, 1])
    out = model([Node(0.5), Node(-1.5)])[0]
    out.backward()
    root = ET.fromstring(korvel.draw(out, params=model).svg)
    rects = [
        tuple(float(rect.get(key)) for key in ("x", "y", "width", "height"))
        for rect in root.iterfind(".//svg:g[@class='node']/svg:rect", SVG)
    ]
    crossed = []
    for path in root.iterfind(".//svg:g[@class='edge']/svg:path", SVG):
        points = [tuple(map(float, point.split(","))) for point in path.get("d")[1:].split(" L")]
        segments = list(zip(points, points[1:]))
        crossed += [(segment, rect) for segment in segments for rect in rects if passes_through(segment, rect)]
    assert len(rects) == 48
    assert crossed == []
