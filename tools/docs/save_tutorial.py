"""Runs examples/tutorial.ipynb top to bottom in a kernel of this Python
(its ipykernel, which make test-notebook installs) and saves it with its
outputs, as the site shows them. A cell's printed text is saved as one
output per stream: a kernel may send a line in pieces.

    .venv/bin/python tools/docs/save_tutorial.py
"""
from __future__ import annotations

from pathlib import Path
from typing import Any

import nbformat
from nbclient import NotebookClient

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "tutorial.ipynb"


def joined_streams(outputs: list[Any]) -> list[Any]:
    joined: list[Any] = []
    for output in outputs:
        before = joined[-1] if joined else None
        if before is not None and output.output_type == before.output_type == "stream" and output.name == before.name:
            before.text += output.text
        else:
            joined.append(output)
    return joined


def save_tutorial() -> None:
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    # No timings in the cells' metadata: they would change at every save.
    client = NotebookClient(notebook, kernel_name="python3", timeout=600, record_timing=False,
                            resources={"metadata": {"path": str(NOTEBOOK.parent)}})
    client.execute()
    for cell in notebook.cells:
        if cell.cell_type == "code":
            cell.outputs = joined_streams(cell.outputs)
    nbformat.write(notebook, NOTEBOOK)


if __name__ == "__main__":
    save_tutorial()
