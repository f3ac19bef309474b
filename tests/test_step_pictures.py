"""korvel.draw_steps: one picture before the reverse pass and one after each
rule, each lighting up its step, on both routes; and all of them as one
animated PNG."""
import struct
import xml.etree.ElementTree as ET
import zlib

import numpy as np
import pytest

import korvel
from korvel import MLP, Neuron, Node
from korvel._graph import walk
from korvel._step_frames import SHARE_COLOUR, SHARE_FILL, STEP_FILL
from test_picture import rasteriser_loads, route  # noqa: F401  (route is a fixture)

SVG = {"svg": "http://www.w3.org/2000/svg"}


def lit(svg):
    """The positions (walk order) of the boxes filled as the step's node and
    as its inputs, and the number of arrows drawn in the shares' colour."""
    root = ET.fromstring(svg)
    fills = {}
    for group in root.iterfind(".//svg:g[@class='node']", SVG):
        shape = group.find("svg:rect", SVG)
        shape = group.find("svg:polygon", SVG) if shape is None else shape
        fills[int(group.findtext("svg:title", namespaces=SVG)[1:])] = shape.get("fill")
    arrows = sum(
        group.find("svg:path", SVG).get("stroke") == SHARE_COLOUR for group in root.iterfind(".//svg:g[@class='edge']", SVG)
    )
    return {i for i, f in fills.items() if f == STEP_FILL}, {i for i, f in fills.items() if f == SHARE_FILL}, arrows


def neuron_output():
    neuron = Neuron(2)
    korvel.init_weights(neuron, 3)
    return neuron([Node(0.5), Node(-1.5)]) * Node(2.0), neuron


def shared_square():
    x = Node(3.0)
    return (x * x + x) ** 2.0, None


def network_on_an_array():
    model = MLP(2, [2, 1])
    korvel.init_weights(model, 5)
    return model(np.array([0.5, -1.0], dtype=np.float32))[0], model


@pytest.mark.parametrize("build", [neuron_output, shared_square, network_on_an_array])
def test_every_frame_lights_up_its_step(route, build):
    root, model = build()
    pictures = korvel.draw_steps(root, params=model)
    steps = pictures.steps
    assert len(pictures.frames) == len(steps) + 1
    position = {id(node): i for i, node in enumerate(walk(root)[0])}
    assert lit(pictures.frames[0].svg) == (set(), {0}, 0)  # the root's gradient set to 1
    for step, frame in zip(steps, pictures.frames[1:]):
        inputs = {position[id(share.input)] for share in step.shares}
        assert lit(frame.svg) == ({position[id(step.node)]}, inputs, len(step.shares))
    assert root.grad() == 1.0


def box_texts(svg):
    """Each box's text by its position, its lines joined and the padding dropped."""
    return {
        int(group.findtext("svg:title", namespaces=SVG)[1:]): " ".join(
            " ".join(text.text.split()) for text in group.iterfind("svg:text", SVG) if text.text.strip()
        )
        for group in ET.fromstring(svg).iterfind(".//svg:g[@class='node']", SVG)
    }


def test_the_boxes_show_the_gradients_as_they_stand(route):
    x = Node(3.0)
    y = x * x
    frames = korvel.draw_steps(y, names={"x": x, "y": y}).frames
    # y's rule adds 3 into x twice, in its one step.
    assert [box_texts(frame.svg) for frame in frames] == [
        {0: "y * data 9 grad 1 = 1", 1: "x data 3 grad 0"},
        {0: "y * data 9 grad 1", 1: "x data 3 grad 6 += 3, += 3"},
    ]


def chunks(png):
    """Every chunk of a PNG as (type, data), its CRC checked."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    found, at = [], 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at : at + 4])
        kind, data = png[at + 4 : at + 8], png[at + 8 : at + 8 + length]
        assert struct.unpack(">I", png[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + data)
        found.append((kind, data))
        at += 12 + length
    return found


def test_the_animation_holds_every_frame_in_order(route, tmp_path):
    if route == "grandalf" and not rasteriser_loads():
        pytest.skip("resvg-py is installed but does not load on this system")
    root, model = neuron_output()
    pictures = korvel.draw_steps(root, params=model)
    pictures.save(tmp_path / "steps.png")
    animation = chunks((tmp_path / "steps.png").read_bytes())
    assert animation[0][0] == b"IHDR" and animation[-1][0] == b"IEND"
    control = dict(animation)[b"acTL"]
    assert struct.unpack(">II", control) == (len(pictures.frames), 0)
    # Each frame: an fcTL, then its image data, as IDAT for the first and
    # fdAT after; one sequence over both kinds.
    frames, sequence = [], 0
    for kind, data in animation:
        if kind == b"fcTL":
            number, width, height = struct.unpack(">III", data[:12])
            assert number == sequence and (width, height) == struct.unpack(">II", animation[0][1][:8])
            frames.append(b"")
            sequence += 1
        elif kind == b"fdAT":
            assert struct.unpack(">I", data[:4])[0] == sequence
            frames[-1] += data[4:]
            sequence += 1
        elif kind == b"IDAT":
            frames[-1] += data
    assert frames == [b"".join(d for k, d in chunks(frame.png()) if k == b"IDAT") for frame in pictures.frames]
    assert pictures._repr_png_() == (tmp_path / "steps.png").read_bytes()


def test_past_100_steps_nothing_is_drawn_or_changed(route):
    root = Node(0.0)
    for _ in range(101):
        root = root + 1.0
    with pytest.raises(ValueError, match="draw_steps follows at most 100 steps"):
        korvel.draw_steps(root)
    assert root.grad() == 0.0


def test_only_png_files(tmp_path):
    with pytest.raises(ValueError, match="animated PNG, to a path ending in .png"):
        korvel.draw_steps(Node(1.0) * 2.0).save(tmp_path / "steps.svg")
