"""An exception that lands anywhere in an update, as a KeyboardInterrupt
lands between any two instructions of Python's, leaves the old weights and
state or the new ones, never a mix; and training goes on as if nothing had
happened. The exception is raised at each instruction of the package's own
code in turn, by a trace function, so that every place it can land there
is tried."""
import os
import sys

import numpy as np
import pytest

import korvel
from korvel import MLP
from korvel.optim import SGD, Adam, AdamW


class Interrupt(KeyboardInterrupt):
    """Raised by the tracer, so that it is told from any other."""


PACKAGE = os.path.dirname(korvel.__file__)


def interrupted_at(call, instruction):
    """Runs call(), raising Interrupt before the instruction-th instruction
    of the package's code that it runs; True if it was raised, False if
    call() ended first. The libraries it calls are left alone: an exception
    landing inside NumPy's or zipfile's Python code lands before anything of
    the network's is changed."""
    count = 0

    def tracer(frame, event, arg):
        nonlocal count
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None
        frame.f_trace_opcodes = True
        # Python 3.12 gives no opcode events to a frame that asks for them
        # once it has started; its lines are the landing places there.
        if event in ("line", "opcode"):
            count += 1
            if count == instruction:
                raise Interrupt
        return tracer

    sys.settrace(tracer)
    try:
        call()
    except Interrupt:
        return True
    finally:
        sys.settrace(None)
    return False


def state(model, optimizer=None):
    """The bits of the weights, the gradients and the optimizer's state."""
    arrays = [korvel.weights(model), korvel.gradients(model)]
    if optimizer is not None:
        arrays += [np.asarray(v) for _, v in sorted(optimizer.state_dict().items())]
    return [a.tobytes() for a in arrays]


def network(seed):
    model = MLP(3, [4, 2])
    korvel.init_weights(model, seed)
    return model


def give_gradients(model, seed):
    model.zero_grad()
    parameters = model.parameters()
    factors = np.random.default_rng(seed).standard_normal(len(parameters)).tolist()
    sum(p * f for p, f in zip(parameters, factors)).backward()


def every_landing(update, prepare, observe):
    """Lands an interrupt at every instruction of update() in turn, each time
    after prepare(); each time what observe() shows afterwards must be what it
    showed before or what an uninterrupted update leaves."""
    prepare()
    before = observe()
    update()
    after = observe()
    assert after != before
    landings = 0
    while True:
        prepare()
        assert observe() == before
        if not interrupted_at(update, landings + 1):
            return landings
        landings += 1
        assert observe() in (before, after), f"a mix after an interrupt at instruction {landings}"


OPTIMIZERS = {
    "SGD": lambda m: SGD(m, lr=0.1),
    "SGD, momentum": lambda m: SGD(m, lr=0.1, momentum=0.9, nesterov=True, weight_decay=0.01),
    "Adam": lambda m: Adam(m, lr=0.01),
    "AdamW": lambda m: AdamW(m, lr=0.01),
}


@pytest.mark.parametrize("make", OPTIMIZERS.values(), ids=OPTIMIZERS.keys())
def test_an_optimizer_step_is_taken_whole_or_not_at_all(make):
    # Each try starts from the same weights, state and gradients, after a
    # first step that gives the optimizer a state.
    model, twin = network(1), network(1)
    optimizer, twin_optimizer = make(model), make(twin)
    for m, o in ((model, optimizer), (twin, twin_optimizer)):
        give_gradients(m, 0)
        o.step()
    start = (korvel.weights(model), optimizer.state_dict())

    def prepare():
        korvel.set_weights(model, start[0])
        optimizer.load_state_dict(start[1])
        give_gradients(model, 1)

    landings = every_landing(optimizer.step, prepare, lambda: state(model, optimizer))
    assert landings > 10
    # And training goes on as its uninterrupted twin's, bit for bit: a step
    # that was not taken is taken again.
    prepare()
    before = state(model, optimizer)
    assert interrupted_at(optimizer.step, landings // 2)
    if state(model, optimizer) == before:
        optimizer.step()
    for seed in (1, 2, 3):
        give_gradients(twin, seed)
        twin_optimizer.step()
        if seed > 1:
            give_gradients(model, seed)
            optimizer.step()
        assert state(model, optimizer) == state(twin, twin_optimizer)


@pytest.mark.parametrize(
    "update",
    [
        lambda m: korvel.set_weights(m, np.linspace(-1.0, 1.0, 26, dtype=np.float32)),
        lambda m: korvel.init_weights(m, 9),
    ],
    ids=["set_weights", "init_weights"],
)
def test_weights_are_set_whole_or_not_at_all(update):
    model = network(1)
    start = korvel.weights(model)

    def prepare():
        korvel.set_weights(model, start)
        give_gradients(model, 1)

    assert every_landing(lambda: update(model), prepare, lambda: state(model)) > 10


# An interrupt that lands between open() and its with statement leaves the
# file to the garbage collector, which closes it and warns.
@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("make", [OPTIMIZERS["SGD, momentum"], OPTIMIZERS["Adam"]], ids=["SGD", "Adam"])
def test_a_load_sets_weights_and_state_whole_or_not_at_all(make, tmp_path):
    model = network(1)
    optimizer = make(model)
    for seed in (0, 1):
        give_gradients(model, seed)
        optimizer.step()
    korvel.save(model, tmp_path / "w.npz", optimizer=optimizer)
    start = (network(2), make(network(2)))
    start = (korvel.weights(start[0]), start[1].state_dict())

    def prepare():
        korvel.set_weights(model, start[0])
        optimizer.load_state_dict(start[1])

    load = lambda: korvel.load(model, tmp_path / "w.npz", optimizer=optimizer)  # noqa: E731
    assert every_landing(load, prepare, lambda: state(model, optimizer)) > 10
