"""What recording every step costs examples/digits.py's training.

Trains the example's MLP(64, [32, 10]) with its own epoch loop, seed and
optimizer, once without a korvel.Recorder and once recording every step with
its batch, the two alternating, and prints the median of each run's training
time and how much longer a recorded run takes. The records' plot is not
timed: it is drawn once, after training.

    .venv/bin/python bench/recording_cost.py [--epochs 20] [--runs 7]     # needs scikit-learn
"""
from __future__ import annotations

import argparse
import importlib.util
import statistics
import time
from pathlib import Path
from types import ModuleType

import numpy as np

import korvel
from korvel import MLP

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "digits.py"


def load_example() -> ModuleType:
    found = importlib.util.spec_from_file_location("digits", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def training_seconds(digits: ModuleType, epochs: int, record: bool) -> tuple[float, int]:
    """The seconds of one seeded training run of the example, and its record count."""
    train_x, train_y, _, _ = digits.digits(0)
    model = MLP(64, [32, 10])
    korvel.init_weights(model, 0)
    rng = np.random.default_rng(0)
    first_rate = digits.FIRST_RATES["cross-entropy", "adam"]
    optimizer = digits.make_optimizer(model, "adam", first_rate)
    recorder = korvel.Recorder(model) if record else None
    start = time.perf_counter()
    for epoch in range(1, epochs + 1):
        optimizer.lr = digits.learning_rate(first_rate, epoch, epochs)
        digits.train_epoch(optimizer, "cross-entropy", train_x, train_y, rng, recorder)
    return time.perf_counter() - start, 0 if recorder is None else len(recorder)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--epochs", type=int, default=20, help="epochs of a run (default 20, the example's)")
    parser.add_argument("--runs", type=int, default=7, help="runs of each kind (default 7)")
    args = parser.parse_args()
    digits = load_example()
    plain, recorded = [], []
    records = 0
    for _ in range(args.runs):
        plain.append(training_seconds(digits, args.epochs, record=False)[0])
        seconds, records = training_seconds(digits, args.epochs, record=True)
        recorded.append(seconds)
    without, with_records = statistics.median(plain), statistics.median(recorded)
    print(f"{args.epochs} epochs, median of {args.runs} runs each")
    print(f"  without recording  {without * 1e3:7.1f} ms")
    print(f"  recording {records} steps {with_records * 1e3:7.1f} ms  (+{with_records / without - 1:.1%}, "
          f"{(with_records - without) / records * 1e6:.1f} us a record)")


if __name__ == "__main__":
    main()
