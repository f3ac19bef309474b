"""The programs in examples/: the demo's progress display and plot, the
graph drawer's script, and the digits reader's accuracy."""
import doctest
import importlib.util
import io
import os
import re
import sys
from pathlib import Path

import pytest

from korvel import MLP

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def load_example(name):
    module_spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


demo = load_example("demo")


def test_draw_graph_writes_the_named_neuron_in_the_current_directory(tmp_path, run_program):
    result = run_program([sys.executable, EXAMPLES / "draw_graph.py"], cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    for name in ("korvel-graph.dot", "korvel-graph.svg"):
        text = (tmp_path / name).read_text(encoding="utf-8")
        assert "LeakyReLU" in text and "w0" in text and "weight 0" in text
        assert f"wrote {tmp_path / name}" in result.stdout.splitlines()


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


def test_progress_is_rewritten_in_place_on_a_terminal():
    stream = Stream(tty=True)
    progress = demo.Progress(120, stream, every=50)
    for step in range(1, 121):
        progress.show(step, 0.5, 0.9)
    progress.close()
    text = stream.getvalue()
    assert text.count("\r") == 120
    assert "\n" not in text[:-1] and text.endswith("\n")
    assert text.rsplit("\r", 1)[1] == "step 120/120  loss  0.5000  accuracy  90%\n"


def test_progress_is_plain_lines_elsewhere():
    stream = Stream(tty=False)
    progress = demo.Progress(120, stream, every=50)
    for step in range(1, 121):
        progress.show(step, 0.5, 0.9)
    progress.close()
    lines = stream.getvalue().split("\n")
    assert lines[-1] == ""
    assert [line.split()[1] for line in lines[:-1]] == ["1/120", "50/120", "100/120", "120/120"]
    assert "\r" not in stream.getvalue()


@pytest.fixture
def plot_inputs(tmp_path):
    points, labels = demo.half_moons(10)
    return MLP(2, [4, 1]), points, labels, [1.0, 0.5, 0.25], tmp_path / "plot.png"


@pytest.mark.slow
def test_plot_is_a_png(plot_inputs):
    pytest.importorskip("matplotlib")
    assert demo.save_plot(*plot_inputs)
    assert plot_inputs[-1].read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_plot_is_skipped_without_matplotlib(plot_inputs, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes the import fail
    assert not demo.save_plot(*plot_inputs)
    assert not plot_inputs[-1].exists()


def run_digits(run_program, tmp_path, *arguments):
    """The digits example's epochs and its last line's accuracy (percent)."""
    pytest.importorskip("sklearn", reason="scikit-learn is not installed: examples/digits.py reads its digits")
    result = run_program([sys.executable, EXAMPLES / "digits.py", *arguments], cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    accuracy = re.fullmatch(r"held-out accuracy: ([\d.]+)% \((\d+) of 450 digits\)", lines[-1])
    assert accuracy, lines[-1]
    return [line.split()[1] for line in lines if line.startswith("epoch")], float(accuracy[1])


@pytest.mark.slow
def test_digits_are_read_above_93_percent(tmp_path, run_program):
    # Cross-entropy and Adam, the defaults, for three epochs: 96.4% with seed
    # 7 (97.6% on average over 20 seeds with the default twenty).
    epochs, accuracy = run_digits(run_program, tmp_path, "--epochs", "3", "--seed", "7")
    assert epochs == ["1/3", "2/3", "3/3"]
    assert accuracy > 93.0
    if importlib.util.find_spec("matplotlib") is not None:
        assert (tmp_path / "korvel-digits.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@pytest.mark.slow
@pytest.mark.parametrize("loss, optimizer", [("squared", "momentum"), ("cross-entropy", "sgd")])
def test_other_losses_and_optimizers_learn(tmp_path, run_program, loss, optimizer):
    # Two epochs: 76% to 91% over two seeds, where guessing reads 10%.
    _, accuracy = run_digits(run_program, tmp_path, "--epochs", "2", "--loss", loss, "--optimizer", optimizer)
    assert accuracy > 60.0


@pytest.mark.slow
def test_digits_records_every_step_and_plots_the_records(tmp_path, run_program):
    pytest.importorskip("matplotlib", reason="the records' plot is drawn with matplotlib")
    epochs, _ = run_digits(run_program, tmp_path, "--epochs", "1", "--record")
    assert epochs == ["1/1"]
    assert (tmp_path / "korvel-digits-training.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def seconds_set_aside(output):
    """Output with each epoch's seconds, which differ by machine, as "<s>"."""
    return re.sub(r"\s+\d+\.\d s$", " <s>", output, flags=re.MULTILINE)


@pytest.mark.slow
def test_the_examples_page_shows_what_digits_prints(tmp_path, run_program):
    # The page's block is the output of a run with the defaults, a few
    # epochs and the picture's directory left out ("..."), the seconds aside.
    pytest.importorskip("sklearn", reason="scikit-learn is not installed: examples/digits.py reads its digits")
    pytest.importorskip("matplotlib", reason="the page shows the line of the picture matplotlib draws")
    page = (EXAMPLES.parent / "docs" / "examples.md").read_text(encoding="utf-8")
    shown = next(block for block in re.findall(r"^```text\n(.*?)^```", page, re.MULTILINE | re.DOTALL)
                 if "held-out accuracy" in block)
    result = run_program([sys.executable, EXAMPLES / "digits.py"], cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr
    want, got = seconds_set_aside(shown), seconds_set_aside(result.stdout)
    assert doctest.OutputChecker().check_output(want, got, doctest.ELLIPSIS), got


def test_digits_says_what_to_install_without_scikit_learn(tmp_path, run_program):
    # A module of that name that fails to import stands for a missing one.
    (tmp_path / "sklearn.py").write_text("raise ImportError('no scikit-learn here')\n", encoding="utf-8")
    result = run_program([sys.executable, EXAMPLES / "digits.py"], cwd=tmp_path, timeout=60,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 1
    assert "needs scikit-learn" in result.stderr and "pip install scikit-learn" in result.stderr
