"""Teach MLP(64, [32, 10]) to read handwritten digits.

The data are scikit-learn's 8x8 digits, 1,797 small greyscale images that
come with the package (nothing is downloaded): a quarter is held out, the
network trains on the rest in mini-batches, and its accuracy on the held-out
quarter, which it never trained on, is printed on the last line. With
matplotlib installed, the held-out digits it misread are drawn into
korvel-digits.png in the current directory.

The loss is the cross-entropy of the ten outputs read as logits
(--loss cross-entropy, the default), or their mean squared error from the
one-hot target (--loss squared); the optimizer Adam (the default), SGD with
momentum 0.9, or plain SGD, each with its own starting rate, which falls to
a tenth over the epochs.

With --record, a korvel.Recorder records every step, its batch included,
and with matplotlib its plot of the losses and each layer's health is drawn
into korvel-digits-training.png.

    python examples/digits.py [--epochs 20] [--seed 0] [--loss cross-entropy] [--optimizer adam] [--record]

scikit-learn and matplotlib are korvel's "examples" extra:
pip install "korvel[examples]".
"""
from __future__ import annotations

import argparse
import importlib
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import korvel
from korvel import MLP, Node

PLOT = Path("korvel-digits.png")
TRAINING_PLOT = Path("korvel-digits-training.png")
BATCH = 32

Images = npt.NDArray[np.float32]
Labels = npt.NDArray[np.int64]


def digits(seed: int) -> tuple[Images, Labels, Images, Labels]:
    """Training and held-out images (64 pixels from 0 to 1) and labels: three
    quarters and one quarter of each digit, shuffled by seed."""
    # scikit-learn is imported here, as a module without types, so that the
    # rest of the example reads (and type-checks) without it.
    datasets = importlib.import_module("sklearn.datasets")
    selection = importlib.import_module("sklearn.model_selection")
    data = datasets.load_digits()
    images = (data.data / 16.0).astype(np.float32)
    train_x, test_x, train_y, test_y = selection.train_test_split(
        images, data.target, test_size=0.25, stratify=data.target, random_state=seed
    )
    return train_x, train_y, test_x, test_y


LOSSES = ("cross-entropy", "squared")
OPTIMIZERS = ("adam", "momentum", "sgd")
# The first rate of each loss and optimizer; twice as much diverges or
# settles worse on some seeds.
FIRST_RATES = {
    ("cross-entropy", "adam"): 0.02,
    ("cross-entropy", "momentum"): 0.03,
    ("cross-entropy", "sgd"): 0.3,
    ("squared", "adam"): 0.003,
    ("squared", "momentum"): 0.15,
    ("squared", "sgd"): 1.5,
}
ONE_HOT = np.eye(10, dtype=np.float32)


def sample_loss(outputs: list[Node], label: int, loss: str) -> Node:
    if loss == "cross-entropy":
        return korvel.cross_entropy(outputs, label)
    return korvel.mse(outputs, ONE_HOT[label])


def make_optimizer(model: MLP, name: str, lr: float) -> korvel.optim.Optimizer:
    if name == "adam":
        return korvel.optim.Adam(model, lr)
    return korvel.optim.SGD(model, lr, momentum=0.9 if name == "momentum" else 0.0)


def read(model: MLP, image: Images) -> int:
    """The digit the model reads in image: its largest output."""
    return int(np.argmax([out.data() for out in model(image)]))


def learning_rate(first: float, epoch: int, epochs: int) -> float:
    """From first down to a tenth of it over the epochs: long strides first,
    short ones to settle."""
    return first * (1.0 - 0.9 * (epoch - 1) / max(1, epochs - 1))


def train_epoch(
    optimizer: korvel.optim.Optimizer,
    loss: str,
    images: Images,
    labels: Labels,
    rng: np.random.Generator,
    recorder: korvel.Recorder | None = None,
) -> tuple[float, float]:
    """One pass over the shuffled training set in mini-batches, one step per
    batch on the mean loss of its samples, each recorded by recorder if
    there is one; returns the mean loss and the share of images read right
    on the way, each before its batch's step."""
    order = rng.permutation(len(images))
    total_loss, right = 0.0, 0
    for start in range(0, len(order), BATCH):
        batch = order[start : start + BATCH]
        optimizer.zero_grad()
        batch_loss = Node(0.0)
        for i in batch:
            outputs = optimizer.model(images[i])
            batch_loss = batch_loss + sample_loss(outputs, int(labels[i]), loss)
            right += int(np.argmax([out.data() for out in outputs])) == labels[i]
        batch_loss = batch_loss * (1.0 / len(batch))
        batch_loss.backward()
        if recorder is not None:
            recorder.record(batch_loss, x=images[batch])
        optimizer.step()
        total_loss += batch_loss.data() * len(batch)
    return total_loss / len(images), right / len(images)


def save_misread(images: Images, labels: Labels, readings: list[int], path: Path) -> bool:
    """Draws the first 24 misread digits, each titled with its label and what
    was read, into path (PNG); False without matplotlib."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        return False
    matplotlib.use("Agg")  # draws into files only: no window, no display needed
    plt = importlib.import_module("matplotlib.pyplot")
    misread = [i for i, (label, reading) in enumerate(zip(labels, readings)) if label != reading]
    shown = misread[:24]
    columns = 8
    rows = max(1, -(-len(shown) // columns))
    figure, axes = plt.subplots(rows, columns, figsize=(columns * 1.4, rows * 1.6), squeeze=False)
    for axis in axes.ravel():
        axis.axis("off")
    for axis, i in zip(axes.ravel(), shown):
        axis.imshow(images[i].reshape(8, 8), cmap="gray_r", vmin=0.0, vmax=1.0)
        axis.set_title(f"{labels[i]} read as {readings[i]}", fontsize=9)
    first = ", the first 24" if len(misread) > 24 else ""
    figure.suptitle(f"{len(misread)} of {len(labels)} held-out digits misread{first}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def save_training(recorder: korvel.Recorder, path: Path) -> bool:
    """Draws the recorder's plot into path (PNG); False without matplotlib."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        return False
    matplotlib.use("Agg")
    figure = recorder.plot()
    figure.savefig(path, dpi=100)
    importlib.import_module("matplotlib.pyplot").close(figure)
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--epochs", type=int, default=20, help="passes over the training set (default 20)")
    parser.add_argument("--seed", type=int, default=0, help="picks the split, the order and the first weights")
    parser.add_argument("--loss", choices=LOSSES, default="cross-entropy", help="the loss (default cross-entropy)")
    parser.add_argument("--optimizer", choices=OPTIMIZERS, default="adam", help="the optimizer (default adam)")
    parser.add_argument("--record", action="store_true", help="record every step and plot the records")
    args = parser.parse_args()

    try:
        train_x, train_y, test_x, test_y = digits(args.seed)
    except ImportError:
        raise SystemExit(
            "examples/digits.py needs scikit-learn, whose digits it reads: pip install scikit-learn "
            '(in the checkout: .venv/bin/python -m pip install scikit-learn), or korvel\'s "examples" extra'
        ) from None
    model = MLP(64, [32, 10])
    korvel.init_weights(model, args.seed)
    rng = np.random.default_rng(args.seed)
    first_rate = FIRST_RATES[args.loss, args.optimizer]
    optimizer = make_optimizer(model, args.optimizer, first_rate)
    recorder = korvel.Recorder(model) if args.record else None
    print(
        f"training MLP(64, [32, 10]) ({len(model.parameters())} parameters) on {len(train_x)} digits, "
        f"holding out {len(test_x)}; {args.epochs} epochs of batches of {BATCH}, {args.loss} loss, "
        f"{args.optimizer} from rate {first_rate:g}"
    )
    start = time.perf_counter()
    for epoch in range(1, args.epochs + 1):
        optimizer.lr = learning_rate(first_rate, epoch, args.epochs)
        loss, right = train_epoch(optimizer, args.loss, train_x, train_y, rng, recorder)
        print(
            f"epoch {epoch:{len(str(args.epochs))}d}/{args.epochs}  loss {loss:.4f}  "
            f"training accuracy {right:6.1%}  {time.perf_counter() - start:5.1f} s",
            flush=True,
        )
    readings = [read(model, image) for image in test_x]
    if save_misread(test_x, test_y, readings, PLOT):
        print(f"wrote the misread digits to {PLOT.resolve()}")
    else:
        print("picture skipped: matplotlib is not installed (pip install matplotlib)")
    if recorder is not None and save_training(recorder, TRAINING_PLOT):
        print(f"wrote the {len(recorder)} steps' records to {TRAINING_PLOT.resolve()}")
    accuracy = float(np.mean(np.array(readings) == test_y))
    print(f"held-out accuracy: {accuracy:.1%} ({sum(np.array(readings) == test_y)} of {len(test_y)} digits)")


if __name__ == "__main__":
    main()
