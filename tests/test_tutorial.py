"""The tutorial notebook's claims hold for any weights, not only for those it
was saved with: its cells up to the finite differences (the neuron written
out, and the reverse pass in plain Python checked bit for bit against
korvel's) run again with new random neurons and other seeds for its
networks. make test runs the whole notebook as saved, with nbmake."""
import json
from pathlib import Path

import pytest

import korvel

NOTEBOOK = Path(__file__).resolve().parents[1] / "examples" / "tutorial.ipynb"


def code_before(heading):
    """The source of every code cell above the markdown cell that starts with heading."""
    sources = []
    for cell in json.loads(NOTEBOOK.read_text(encoding="utf-8"))["cells"]:
        source = "".join(cell["source"])
        if cell["cell_type"] == "markdown" and source.startswith(heading):
            return sources
        if cell["cell_type"] == "code":
            sources.append(source)
    pytest.fail(f"the notebook has no heading {heading!r}")


CELLS = code_before("## Checking a gradient with finite differences")


@pytest.mark.parametrize("run", range(20))
def test_neuron_and_reverse_pass_hold_for_other_weights(run, monkeypatch):
    seeded = korvel.init_weights
    monkeypatch.setattr(korvel, "init_weights", lambda model, seed: seeded(model, seed + 1000 * (run + 1)))
    # The pictures are not what is checked here, and need Graphviz or grandalf.
    monkeypatch.setattr(korvel, "draw", lambda *arguments, **options: None)
    monkeypatch.setattr(korvel, "draw_steps", lambda *arguments, **options: None)
    namespace = {}
    for source in CELLS:
        exec(compile(source, str(NOTEBOOK), "exec"), namespace)
    # The network the pass was checked on is not the one saved in the notebook.
    saved = korvel.MLP(2, [4, 4, 1])
    seeded(saved, 1)
    assert korvel.weights(namespace["model"]).tobytes() != korvel.weights(saved).tobytes()


def test_saved_pictures_hold_png():
    # JupyterLab shows no SVG of a notebook that the user did not run
    # (untrusted), nor do some viewers: the saved graphs must carry a PNG too.
    outputs = [
        output["data"]
        for cell in json.loads(NOTEBOOK.read_text(encoding="utf-8"))["cells"]
        for output in cell.get("outputs", [])
        if "image/svg+xml" in output.get("data", {})
    ]
    assert outputs
    assert [sorted(data) for data in outputs if "image/png" not in data] == []


def test_saved_outputs_are_whole():
    # A kernel may send one printed line in pieces ("337", " parameters\n"),
    # which the site shows as separate blocks: each cell's text of a stream
    # is saved as one output.
    cells = json.loads(NOTEBOOK.read_text(encoding="utf-8"))["cells"]
    split = [
        (number, before["name"])
        for number, cell in enumerate(cells)
        for before, after in zip(cell.get("outputs", []), cell.get("outputs", [])[1:])
        if before["output_type"] == after["output_type"] == "stream" and before["name"] == after["name"]
    ]
    assert split == []
