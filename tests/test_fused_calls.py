"""A network called on an array records the call compactly and builds the
call's nodes only when a program asks for them; everything a program can
observe must be what a call on a list of leaf nodes makes.

Each scenario runs twice, on networks with the same weights (set through
backward() and step() alone): once calling
them with arrays, once with lists of leaves holding the same values. Every
look it takes walks everything reachable from what it is given, through
prev() (observation.py); the two runs' looks must be equal, NaN as NaN.
"""
import contextlib
import math
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import korvel
from _korvel import MLP, Node
from korvel import _native
from fuzz_fused_calls import fuzz
from observation import bits, observe, text


class Weights:
    """Networks with the same shapes and weights, in the same order, for
    each run of a scenario."""

    def __init__(self, seed):
        self.rng = np.random.RandomState(seed)

    def __call__(self, nin, sizes):
        model = MLP(nin, sizes)
        count = len(model.parameters())
        korvel.set_weights(model, self.rng.uniform(-1.0, 1.0, count).astype(np.float32))
        return model


def on_array(model, x):
    return model(np.asarray(x, dtype=np.float32))


def on_leaves(model, x):
    return model([Node(float(v)) for v in np.asarray(x, dtype=np.float32)])


def points(count, width, seed=7, scale=1.0):
    return np.random.RandomState(seed).uniform(-scale, scale, (count, width)).astype(np.float32)


def squared(d):
    return d * d


def total(terms):
    loss = None
    for term in terms:
        loss = term if loss is None else loss + term
    return loss


# ------------------------------------------------------------------ scenarios


def demo_steps(make, call, look):
    model = make(2, [16, 16, 1])
    xs = points(12, 2)
    ys = [1.0 if i % 2 else -1.0 for i in range(len(xs))]
    for step in range(3):
        loss = total(squared(call(model, x)[0] + (-y)) for x, y in zip(xs, ys))
        loss = loss * (1.0 / len(xs))
        loss.backward()
        if step == 2:
            look(loss, model)
        model.step(0.1)
    look(model)


def hinge_and_penalty(make, call, look):
    model = make(2, [8, 8, 1])
    xs = points(10, 2, seed=3)
    for step in range(2):
        margins = [(1.0 + (-1.0 if i % 3 else 1.0) * call(model, x)[0]).relu() for i, x in enumerate(xs)]
        penalty = total(p * p for p in model.parameters())
        loss = total(margins) * (1.0 / len(xs)) + penalty * 1e-3
        loss.backward()
        if step == 1:
            look(loss, model)
        model.step(0.05)


def outputs_in_odd_orders(make, call, look):
    model = make(3, [4, 5])
    outs = [call(model, x) for x in points(4, 3)]
    loss = outs[2][3] * outs[0][1] + outs[1][4] + outs[0][4] * outs[2][0] + outs[2][3]
    loss.backward()
    look(loss, outs, model)


def second_pass(make, call, look):
    model = make(2, [3, 3, 2])
    outs = [call(model, x) for x in points(3, 2)]
    loss = outs[0][1] * outs[1][0] + outs[2][1] + outs[0][0]
    loss.backward()
    loss.backward()
    look(loss, model)


def pass_from_one_output(make, call, look):
    model = make(3, [4, 3])
    outs = call(model, points(1, 3)[0])
    other = call(model, points(1, 3, seed=8)[0])
    outs[1].backward()
    look(other, model)
    outs[2].backward()
    outs[1].backward()
    look(outs, model)


def prev_before_the_pass(make, call, look):
    model = make(2, [3, 2])
    a, b = (call(model, x) for x in points(2, 2))
    first = a[0].prev()
    loss = a[0] * b[1] + a[1] * b[0]
    loss.backward()
    look(first, loss, model)


def clear_prev_on_outputs(make, call, look):
    model = make(2, [3, 2])
    a, b, c = (call(model, x) for x in points(3, 2))
    a[1].clear_prev()
    loss = a[0] + a[1] * b[0] + c[0]
    c[0].clear_prev()
    loss.backward()
    b[1].clear_prev()
    look(loss, a, b, c, model)


def step_and_zero_grad_before_the_pass(make, call, look):
    model = make(2, [3, 4, 2])
    a = call(model, points(1, 2)[0])
    nudge = total(p * 0.5 for p in model.parameters())
    nudge.backward()
    model.step(0.5)
    b = call(model, points(1, 2, seed=9)[0])
    nudge.backward()
    loss = a[0] * a[1] + b[1]
    loss.backward()
    look(loss, model)
    c = call(model, points(1, 2, seed=10)[0])
    model.zero_grad()
    (c[0] + c[1]).backward()
    look(c, model)


def two_losses_sharing_calls(make, call, look):
    model = make(2, [3, 2])
    outs = [call(model, x) for x in points(2, 2)]
    first = outs[0][0] * outs[1][1]
    second = outs[1][0] + outs[0][1] * outs[0][0]
    first.backward()
    second.backward()
    look(first, second, model)


def outputs_fed_to_a_list_call(make, call, look):
    inner, outer = make(2, [3, 2]), make(2, [2, 1])
    hidden = call(inner, points(1, 2)[0])
    y = outer(hidden)[0]
    z = call(outer, points(1, 2, seed=11)[0])[0]
    loss = y * z
    loss.backward()
    look(loss, inner, outer)


def list_and_array_calls_of_one_network(make, call, look):
    model = make(2, [3, 1])
    a = call(model, points(1, 2)[0])[0]
    b = model([Node(0.5), Node(-0.25)])[0]
    built = call(model, points(1, 2, seed=12)[0])[0]
    built.prev()
    c = call(model, points(1, 2, seed=13)[0])[0]
    loss = a * b + built * c
    loss.backward()
    look(loss, model)


def digits_shaped_network(make, call, look):
    model = make(64, [32, 10])
    xs = points(4, 64, seed=5, scale=8.0) + 8.0
    targets = np.eye(10, dtype=np.float32)[[3, 1, 4, 1]]
    loss = total(squared(o + (-float(t))) for x, row in zip(xs, targets) for o, t in zip(call(model, x), row))
    loss.backward()
    look(loss, model)
    model.step(0.01)
    look(model)


def widths_off_every_tile(make, call, look):
    # 53 inputs and layers of 131, 13 and 3 neurons: none a whole number of
    # the loops' vectors, blocks or tiles, and some narrower than a vector;
    # one call alone in a pass, then five.
    model = make(53, [131, 13, 3])
    for count in (1, 5):
        xs = points(count, 53, seed=count)
        loss = total(o * float(k + 1) for x in xs for k, o in enumerate(call(model, x)))
        loss.backward()
        look(loss, model)
        model.step(0.01)
    look(model)


def one_layer(make, call, look):
    model = make(3, [2])
    outs = [call(model, x) for x in points(3, 3)]
    loss = total(o[0] * o[1] for o in outs)
    loss.backward()
    look(loss, model)


def one_layer_outputs_out_of_order(make, call, look):
    # A linear classifier: each input leaf receives from every output, as
    # the pass reaches them.
    model = make(4, [10])
    outs = [call(model, x) for x in points(2, 4)]
    order = (7, 2, 9, 0, 4, 1, 8, 3, 6, 5)
    loss = total(out[k] * float(k % 3 + 1) for out in outs for k in order)
    loss.backward()
    look(loss, model)


def unused_output_with_weights_beyond_the_finite(make, call, look):
    # The second output takes no part in the pass: its weights must not
    # reach the input leaves (0 * inf is NaN).
    model = MLP(2, [3])
    weights = [0.5, -0.25, 0.0, math.inf, math.nan, 0.0, 0.75, 1.0, 0.5]
    korvel.set_weights(model, np.array(weights, np.float32), allow_nonfinite=True)
    outs = call(model, [1.0, 2.0])
    (outs[2] * outs[0]).backward()
    look(outs, model)


def networks_gone_before_the_pass(make, call, look):
    model = make(2, [3, 2])
    outs = call(model, points(1, 2)[0])
    params = model.parameters()
    del model
    loss = outs[0] * outs[1]
    loss.backward()
    look(loss, params)


def values_beyond_the_finite(make, call, look):
    model = make(3, [3, 2])
    rows = [[math.inf, 1.0, -2.0], [math.nan, 0.5, 0.0], [3e38, 3e38, -3e38], [0.0, -0.0, 1e-45]]
    outs = [call(model, x) for x in rows]
    loss = total(o[0] * o[1] for o in outs)
    loss.backward()
    look(loss, model)


def loss_of(outs):
    return total(o * o for o in outs)


# A step hands its new values to the network's fused calls: with no call
# holding the old ones they are written over in place, else beside them.
# Every way of setting the weights, with calls pending across it or not.
def steps_with_and_without_calls_pending(make, call, look):
    model = make(3, [5, 4])
    xs = points(4, 3)
    pending = call(model, xs[0])
    loss_of(pending).backward()
    model.step(0.25)
    fresh = call(model, xs[1])
    loss_of(fresh).backward()
    del fresh
    model.step(0.25)  # no call holds the values now
    again = call(model, xs[2])
    loss = loss_of(again) + pending[0] * pending[3]
    loss.backward()
    look(loss, pending, model)
    model.step(0.25)
    look(call(model, xs[3]), model)


def weights_set_between_calls(make, call, look):
    model = make(2, [4, 3, 2])
    count = len(model.parameters())
    xs = points(5, 2, seed=4)
    before = call(model, xs[0])
    korvel.set_weights(model, np.linspace(-1.0, 1.0, count, dtype=np.float32))
    after_set = call(model, xs[1])
    (before[0] * after_set[1]).backward()
    korvel.init_weights(model, 11)
    after_init = call(model, xs[2])
    loss = loss_of(after_init) + before[1]
    loss.backward()
    look(loss, before, after_set, model)
    korvel.set_weights(model, np.linspace(1.0, -1.0, count, dtype=np.float32))
    del before, after_set, after_init, loss
    last = call(model, xs[3])
    loss_of(last).backward()
    look(last, model)


def weights_loaded_between_calls(make, call, look):
    model = make(2, [3, 2])
    other = make(2, [3, 2])
    before = call(model, points(1, 2)[0])
    with tempfile.TemporaryDirectory() as where:
        path = Path(where) / "weights.npz"
        korvel.save(other, path)
        korvel.load(model, path)
    after = call(model, points(1, 2, seed=5)[0])
    loss = before[0] * after[1] + after[0]
    loss.backward()
    look(loss, model)


OPTIMIZERS = [
    lambda model: korvel.optim.SGD(model, lr=0.125),
    lambda model: korvel.optim.SGD(model, lr=0.125, momentum=0.5),
    lambda model: korvel.optim.Adam(model, lr=0.01),
]


def optimizer_steps_between_calls(make, call, look):
    for make_optimizer in OPTIMIZERS:
        model = make(3, [4, 2])
        optimizer = make_optimizer(model)
        xs = points(6, 3, seed=6)
        pending = call(model, xs[0])
        for x in xs[1:4]:
            loss_of(call(model, x)).backward()
            optimizer.step()
        loss = loss_of(call(model, xs[4])) + pending[1]
        loss.backward()
        look(loss, pending, model)
        del pending, loss
        optimizer.step()
        look(call(model, xs[5]), model)


# What may touch a parameter's gradient between a step and the next pass:
# a penalty over the parameters, a pass over a list call, zero_grad.
def gradients_touched_between_step_and_pass(make, call, look):
    model = make(2, [4, 3])
    xs = points(4, 2, seed=12)
    loss_of(call(model, xs[0])).backward()
    model.step(0.5)
    total(p * p for p in model.parameters()).backward()
    loss_of(call(model, xs[1])).backward()
    look(model)
    model.step(0.5)
    loss_of(on_leaves(model, xs[2])).backward()
    loss = loss_of(call(model, xs[3]))
    loss.backward()
    look(loss, model)
    model.step(0.5)
    model.zero_grad()
    loss = loss_of(call(model, xs[0]))
    loss.backward()
    look(loss, model)


def two_networks_stepped_in_turn(make, call, look):
    first = make(2, [3, 2])
    second = make(3, [2])
    for x, y in zip(points(3, 2, seed=13), points(3, 3, seed=14)):
        a = call(first, x)
        loss = loss_of(a) + loss_of(call(second, y)) * a[1]
        loss.backward()
        first.step(0.25)
        look(loss, first, second)
        second.step(0.5)
    look(first, second)


def layer_without_neurons(make, call, look):
    model = make(2, [3, 0, 2])
    outs = call(model, points(1, 2)[0])
    (outs[0] * outs[1]).backward()
    look(outs, model)


# An array call's forward runs when something first needs a value, for
# every pending call of its network at once; a result of a pending value is
# pending too. Values read in odd orders and with the network changed in
# between must be what the calls made when they were called.
def one_output_read_before_the_others(make, call, look):
    model = make(3, [5, 4])
    outs = [call(model, x) for x in points(5, 3, seed=15)]
    early = Node(outs[2][1].data())
    product = outs[0][3] * outs[4][0] + (-1.5)
    look(product)
    loss = total(o[k] for o in outs for k in (3, 0, 2)) + product
    loss.backward()
    look(early, loss, outs, model)


def step_zero_grad_or_call_before_the_first_read(make, call, look):
    model = make(3, [4, 3])
    xs = points(4, 3, seed=16)
    a = call(model, xs[0])
    from_a = a[0] * a[2] + 0.5
    total(p * 0.25 for p in model.parameters()).backward()
    model.step(0.5)
    b = call(model, xs[1])
    model.zero_grad()
    c = call(model, xs[2])
    from_c = c[1].relu()
    look(from_c)
    d = call(model, xs[3])
    loss = from_a * b[1] + from_c + d[0]
    loss.backward()
    look(loss, a, b, c, d, model)


def parameters_beside_pending_values(make, call, look):
    # A result of a parameter and a pending value keeps the parameter's
    # value of when it was made, whatever is set or stepped before the read.
    model = make(2, [3, 2])
    params = model.parameters()
    outs = call(model, points(1, 2)[0])
    mixed = [params[1] * outs[0], outs[1] + params[4], (outs[0] + 1.0) * params[0], params[2] - outs[1]]
    korvel.set_weights(model, np.linspace(-2.0, 2.0, len(params), dtype=np.float32))
    later = call(model, points(1, 2, seed=3)[0])
    (later[0] * 1.0).backward()
    model.step(0.5)
    loss = total(mixed) * later[1]
    loss.backward()
    look(loss, mixed, model)


def pending_values_dropped_unread(make, call, look):
    model = make(2, [3, 3])
    xs = points(4, 2, seed=17)
    kept = call(model, xs[0])
    call(model, xs[1])
    partly = call(model, xs[2])
    one = partly[1]
    del partly
    product = kept[0] * one
    kept[1] + 2.0
    last = call(model, xs[3])
    loss = product + last[2]
    loss.backward()
    look(loss, kept, model)


def network_deleted_with_calls_pending(make, call, look):
    model = make(3, [4, 2])
    outs = [call(model, x) for x in points(3, 3, seed=18)]
    result = outs[1][0] * outs[2][1] + (-0.25)
    params = model.parameters()
    del model
    look(result)
    loss = result + outs[0][1]
    loss.backward()
    look(loss, outs, params)


def arrays_changed_after_the_call(make, call, look):
    model = make(3, [4, 2])
    x = points(1, 3, seed=19)[0].copy()
    a = call(model, x)
    x[:] = [5.0, -7.0, 0.5]
    b = call(model, x)
    x[0] = math.nan
    loss = a[0] * b[1] + a[1]
    loss.backward()
    look(loss, a, b, model)


def clear_prev_on_pending_results(make, call, look):
    model = make(2, [3, 2])
    a, b = (call(model, x) for x in points(2, 2, seed=21))
    product = a[0] * b[1]
    product.clear_prev()
    b[0].clear_prev()
    loss = product + b[0] * a[1]
    loss.backward()
    look(loss, a, b, model)


def more_calls_than_a_tile(make, call, look):
    # 13 calls pending at once: two whole tiles of six calls or three of
    # four, and calls left over, with outputs read from the last call first.
    model = make(17, [33, 5])
    outs = [call(model, x) for x in points(13, 17, seed=22)]
    loss = total(o[k] for o in reversed(outs) for k in (4, 0))
    loss.backward()
    look(loss, outs[::4], model)


SCENARIOS = [
    demo_steps,
    hinge_and_penalty,
    outputs_in_odd_orders,
    second_pass,
    pass_from_one_output,
    prev_before_the_pass,
    clear_prev_on_outputs,
    step_and_zero_grad_before_the_pass,
    two_losses_sharing_calls,
    outputs_fed_to_a_list_call,
    list_and_array_calls_of_one_network,
    digits_shaped_network,
    pytest.param(widths_off_every_tile, marks=pytest.mark.slow),
    one_layer,
    one_layer_outputs_out_of_order,
    unused_output_with_weights_beyond_the_finite,
    networks_gone_before_the_pass,
    values_beyond_the_finite,
    layer_without_neurons,
    steps_with_and_without_calls_pending,
    weights_set_between_calls,
    weights_loaded_between_calls,
    optimizer_steps_between_calls,
    gradients_touched_between_step_and_pass,
    two_networks_stepped_in_turn,
    one_output_read_before_the_others,
    step_zero_grad_or_call_before_the_first_read,
    parameters_beside_pending_values,
    pending_values_dropped_unread,
    network_deleted_with_calls_pending,
    arrays_changed_after_the_call,
    clear_prev_on_pending_results,
    more_calls_than_a_tile,
]


def first_difference(fused, plain):
    for i, (a, b) in enumerate(zip(fused, plain)):
        if a != b:
            for j, (ra, rb) in enumerate(zip(a, b)):
                if ra != rb:
                    return f"look {i}, record {j}: array call {ra} but list call {rb}"
            return f"look {i}: {len(a)} records against {len(b)}"
    return f"{len(fused)} looks against {len(plain)}"


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
def test_array_calls_match_list_calls(scenario, loop_build):
    runs = []
    for call in (on_array, on_leaves):
        looks = []
        scenario(Weights(2024), call, lambda *roots: looks.append(observe(roots)))
        runs.append(looks)
    assert runs[0] == runs[1], first_difference(*runs)


# What reads a value first, of a result of pending outputs.
READERS = {
    "data": lambda n: bits(n.data()),
    "text": text,
    "prev": lambda n: [text(p) for p in n.prev()],
    "backward_steps": lambda n: [(text(s.node), bits(s.grad)) for s in korvel.backward_steps(n)],
    "clear_prev": lambda n: (n.clear_prev(), text(n)),
    "cross_entropy": lambda n: text(korvel.cross_entropy([n, n * 2.0], 1)),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=list(READERS))
def test_a_pending_result_read_first_by_any_reader(reader):
    shown = []
    for call in (on_array, on_leaves):
        model = Weights(3)(3, [4, 3])
        outs = call(model, [0.5, -1.5, 2.0])
        result = (outs[0] * outs[2] + (-0.5)) * outs[1]
        shown.append((reader(result), observe([result, model])))
    assert shown[0] == shown[1]


def test_a_drawing_of_pending_values_is_the_drawing_of_their_values():
    drawings = []
    for read_first in (False, True):
        model = Weights(3)(3, [4, 3])
        outs = [on_array(model, x) for x in points(2, 3, seed=23)]
        result = outs[0][1] * outs[1][2] + outs[1][0]
        if read_first:
            result.data()
        drawings.append(korvel.to_dot(result))
    assert drawings[0] == drawings[1]


def test_a_long_chain_of_pending_results_is_read_without_recursion():
    values = []
    for call in (on_array, on_leaves):
        model = Weights(4)(2, [3, 1])
        chain = call(model, [0.25, -0.75])[0]
        for _ in range(300_000):
            chain = chain * 0.5 + 1.0
        values.append(bits(chain.data()))
    assert values[0] == values[1]


# Random programs (fuzz_fused_calls.py), the same ones every run: a few
# seconds' worth here; make fuzz runs new ones for as long as asked.
RANDOM_PROGRAMS = 100


@pytest.mark.slow
def test_random_programs_run_alike_on_arrays_and_lists(loop_build):
    _, found = fuzz(first_seed=0, count=RANDOM_PROGRAMS)
    assert found is None, found


@contextlib.contextmanager
def memory_squeezed():
    """The address space capped a little above what is mapped, and every node
    slot it leaves room for taken by a chain; both given back on leaving."""
    import resource

    with open("/proc/self/statm", encoding="utf-8") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 16 * 2**20, hard))
    one, filler = Node(1.0), Node(0.0)
    try:
        while True:
            filler = one + filler
    except MemoryError:
        pass
    try:
        yield
    finally:
        del filler
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space through RLIMIT_AS as Linux enforces it")
def test_running_out_of_memory_while_building_changes_nothing(run_python):
    # Building a call's nodes, asked for by prev() or by a second pass, fails
    # for want of memory; then, with memory again, everything must be as if
    # it had never been tried.
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from observation import observe
        from test_fused_calls import Weights, memory_squeezed, on_array, on_leaves, points

        def run(call, squeeze):
            model = Weights(5)(3, [4, 2])
            outs = [call(model, x) for x in points(2, 3)]
            loss = outs[0][0] * outs[1][1]
            loss.backward()
            if squeeze:
                failed = []
                with memory_squeezed():
                    for attempt in (outs[0][0].prev, loss.backward):
                        try:
                            attempt()
                        except MemoryError:
                            failed.append(outs[0][0].op())
                print(failed)
            loss.backward()
            return observe([loss, outs, model])

        print(run(on_array, True) == run(on_leaves, False))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["['LeakyReLU', 'LeakyReLU']", "True"], result.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space through RLIMIT_AS as Linux enforces it")
def test_running_out_of_memory_while_reading_a_pending_value_changes_nothing(run_python):
    # Working out a long chain of pending results needs room for its walk;
    # without it data() raises MemoryError, and with memory again the value
    # is the list path's.
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from observation import bits
        from test_fused_calls import Weights, memory_squeezed, on_array, on_leaves

        def run(call, squeeze):
            model = Weights(6)(2, [3, 2])
            outs = call(model, [0.5, -0.5])
            chain = outs[1]
            for _ in range(1_000_000):
                chain = chain + 1.0
            if squeeze:
                with memory_squeezed():
                    try:
                        chain.data()
                        print("read")
                    except MemoryError:
                        print("MemoryError")
            return bits(chain.data()), bits(outs[0].data())

        print(run(on_array, True) == run(on_leaves, False))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["MemoryError", "True"], result.stdout
