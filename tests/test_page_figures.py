"""Figures that pages and messages quote in their prose, where no code
block prints them: node counts, counted on the graphs they describe, and
the front page's benchmark figures, read from the table the Performance
page includes; and the pictures a page draws from its own code."""
import importlib.util
import json
import re
from pathlib import Path

import numpy as np
import pytest

import korvel
from korvel import MLP, Node

ROOT = Path(__file__).resolve().parents[1]


def page(name):
    return lambda: (ROOT / name).read_text(encoding="utf-8")


def notebook_text():
    cells = json.loads((ROOT / "examples" / "tutorial.ipynb").read_text(encoding="utf-8"))["cells"]
    return "\n".join("".join(cell["source"]) for cell in cells if cell["cell_type"] == "markdown")


def refusal():
    """What draw says of a graph too large to be drawn."""
    with pytest.raises(ValueError) as refused:
        korvel.draw(demo_step())
    return str(refused.value)


def nodes(root):
    """Every node of the graph below root, root included, once each."""
    seen = {id(root): root}
    stack = [root]
    while stack:
        for node in stack.pop().prev():
            if id(node) not in seen:
                seen[id(node)] = node
                stack.append(node)
    return list(seen.values())


def output_count(nin, nouts):
    model = MLP(nin, nouts)
    return len(nodes(model([Node(float(i + 1)) for i in range(nin)])[0]))


def neuron_count():
    return len(nodes(korvel.Neuron(2)([Node(1.0), Node(2.0)])))


def demo_step():
    """The loss of one step of the demo: MLP(2, [16, 16, 1]) on 100 points
    as arrays, squared error summed and averaged."""
    model = MLP(2, [16, 16, 1])
    points = np.random.default_rng(0).uniform(-1, 1, (100, 2)).astype(np.float32)
    loss = Node(0.0)
    for point in points:
        d = model(point)[0] + (-1.0)
        loss = loss + d * d
    return loss * 0.01


def cross_entropy_count():
    """The nodes cross_entropy adds above ten logits."""
    logits = [Node(0.1 * i) for i in range(10)]
    return len(nodes(korvel.cross_entropy(logits, 3))) - len(logits)


def exact(count):
    return f"{count:,}"


def thousands(count):
    return f"{round(count, -3):,}"


# (where, the phrase with its figure as a group, the count, how the text rounds it)
FIGURES = [
    ("drawing page, one output", page("docs/guide/drawing.md"), r"\((\d+(?:,\d{3})*) nodes for `MLP\(2, \[8, 8, 1\]\)`\)",
     lambda: output_count(2, [8, 8, 1]), exact),
    ("drawing page, a step", page("docs/guide/drawing.md"), r"the (\d+(?:,\d{3})*) nodes of a training step",
     lambda: len(nodes(demo_step())), thousands),
    ("performance page, a step", page("docs/performance.md"), r"some (\d+(?:,\d{3})*) nodes for the demo's step",
     lambda: len(nodes(demo_step())), thousands),
    ("classification page", page("docs/classification.md"), r"for ten logits (\d+(?:,\d{3})*) nodes",
     cross_entropy_count, exact),
    ("tutorial, a step", notebook_text, r"a graph of some (\d+(?:,\d{3})*) nodes", lambda: len(nodes(demo_step())), thousands),
    ("tutorial, a small network", notebook_text, r"`MLP\(2, \[4, 1\]\)` makes (\d+(?:,\d{3})*) nodes",
     lambda: output_count(2, [4, 1]), exact),
    ("draw's refusal, a neuron", refusal, r"one neuron with 2 inputs makes (\d+(?:,\d{3})*) nodes", neuron_count, exact),
    ("draw's refusal, one output", refusal, r"MLP\(2, \[8, 8, 1\]\) for one point (\d+(?:,\d{3})*)",
     lambda: output_count(2, [8, 8, 1]), exact),
    ("draw's refusal, a step", refusal, r"a training step over 100 points some (\d+(?:,\d{3})*)",
     lambda: len(nodes(demo_step())), thousands),
]


@pytest.mark.parametrize(("text", "phrase", "count", "rounded"), [case[1:] for case in FIGURES],
                         ids=[case[0] for case in FIGURES])
def test_quoted_node_counts_are_the_graphs(text, phrase, count, rounded):
    quoted = re.findall(phrase, " ".join(text().split()))  # lines joined
    assert quoted, f"the text no longer says {phrase!r}: change or remove its case here"
    assert set(quoted) == {rounded(count())}


def bench_figures():
    """The figure of each row of the benchmarks' table, by target."""
    rows = re.findall(r"^\| (.+?) \| ([\d.,]+) \|", (ROOT / "bench" / "results.md").read_text(encoding="utf-8"),
                      re.MULTILINE)
    return dict(rows)


# (the phrase of the front page with its figure as a group, the row of bench/results.md it quotes)
HEADLINES = [
    (r"takes ([\d.]+) times as long as batched PyTorch", "demo step, array path / batched PyTorch"),
    (r"a step on 8x8 digits ([\d.]+) times", "8x8 digits, MLP(64, [32, 10]), array path / batched PyTorch, per sample"),
]


@pytest.mark.parametrize(("phrase", "row"), HEADLINES, ids=[row for _, row in HEADLINES])
def test_the_front_page_quotes_the_benchmarks_table(phrase, row):
    # The Performance page includes bench/results.md; the front page quotes
    # two of its rows, which must change with it.
    assert '--8<-- "bench/results.md"' in (ROOT / "docs" / "performance.md").read_text(encoding="utf-8")
    text = " ".join((ROOT / "docs" / "index.md").read_text(encoding="utf-8").split())  # lines joined
    quoted = re.findall(phrase, text)
    assert quoted == [bench_figures()[row]]


def test_watch_page_pictures_are_what_its_code_draws():
    # The page's pictures are drawn from its own sessions by
    # tools/docs/watch_pictures.py; a change to the page's code or to the
    # network picture leaves them stale until the script is run again.
    pytest.importorskip("matplotlib", reason="the page's code plots with matplotlib")
    found = importlib.util.spec_from_file_location("watch_pictures", ROOT / "tools" / "docs" / "watch_pictures.py")
    assert found is not None and found.loader is not None
    script = importlib.util.module_from_spec(found)
    found.loader.exec_module(script)
    drawn = dict(zip(script.PICTURES, script.shown_pictures()))
    stale = [
        name for name, picture in drawn.items()
        if name.endswith(".svg") and (script.HERE / name).read_text(encoding="utf-8") != picture.svg
    ]
    assert stale == [], "run python tools/docs/watch_pictures.py"
