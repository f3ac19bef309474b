"""Random programs over networks, each run twice: once calling the networks on
float32 arrays (fused calls), once on lists of leaf nodes holding the same
values (the node-by-node path). Whatever the program can read must be the
same in both runs, bit for bit, NaN as NaN (observation.py).

    python tests/fuzz_fused_calls.py --seconds 600      programs for ten minutes
    python tests/fuzz_fused_calls.py --seed 17 --count 1   program 17 alone, again

A program is a list of steps, generated from its seed. A step names the
values it uses by the step that made them and their place in its result; a
value that was never made, or that the program has dropped, makes the step
do nothing, in both runs alike. Any step can therefore be taken out of a
program and the rest still runs, which is how a program that shows a
difference is shrunk before it is printed.

The programs cover networks of every shape the module takes (no inputs,
layers of no neuron or of one, one to four layers, layers wider than a
vector register), inputs and weights with NaN, infinities, -0.0,
subnormals and huge values, outputs used in any order, twice or never,
the functions exp, log, tanh and sigmoid, the losses softmax,
cross_entropy and mse over outputs and other values, losses mixing calls
and networks, penalties over the parameters, passes from
outputs and from inner nodes, prev() and clear_prev() before and after a
pass, step(), zero_grad(), set_weights() and optimizers' steps between a
call and its pass or its first read, one value read before the others,
networks deleted before the pass, and arrays changed after the call.
"""
import argparse
import math
import random
import sys
import time
from dataclasses import dataclass

import numpy as np

import korvel
from _korvel import MLP, Node
from observation import bits, observe, text

SPECIAL_NUMBERS = (
    0.0, -0.0, math.nan, math.inf, -math.inf, 1e-45, -1e-45, 1e-40, 3e38, -3e38, 1e-20, 1e20, 1.0, -1.0,
)


@dataclass(frozen=True)
class Step:
    """One step of a program: its place as drawn (kept when a shrink takes
    other steps out), what it does (Generator.<kind> draws its arguments,
    Run.do_<kind> runs it) and its arguments."""

    id: int
    kind: str
    args: tuple


# ------------------------------------------------------------------ programs

# Kinds of step, and how often each is drawn.
KINDS = {
    "network": 0.5, "call": 8, "change_input": 1, "leaf": 1, "binary": 5, "with_number": 3, "unary": 2,
    "total": 4, "loss": 2, "penalty": 1, "parameters": 0.5, "backward": 4, "prev": 2, "clear_prev": 1, "step": 1,
    "zero_grad": 0.5, "delete_network": 0.3, "drop": 1, "read": 2, "peek": 1.5, "look": 0.3, "everything": 0.3,
    "set_weights": 0.4, "optimize": 0.6,
}
# The optimizers a step of kind "optimize" takes a first step of, by how
# the step renders them.
OPTIMIZERS = {
    "SGD({}, lr=0.25)": lambda model: korvel.optim.SGD(model, lr=0.25),
    "SGD({}, lr=0.25, momentum=0.5)": lambda model: korvel.optim.SGD(model, lr=0.25, momentum=0.5),
    "Adam({}, lr=0.1)": lambda model: korvel.optim.Adam(model, lr=0.1),
}
# Widths past a vector register's 4, 8 or 16 floats, and past four of them
# or a tile of 48 inputs, run the loops' wider blocks and their tails; they
# are rare, since a wide network makes a large graph on the path of nodes.
INPUT_COUNTS = (0,) + (1,) * 6 + (2,) * 6 + (3,) * 6 + (4,) * 4 + (5,) * 3 + (9, 9, 17, 33, 65)
WIDTHS = (1,) * 8 + (2,) * 6 + (3,) * 6 + (4,) * 4 + (5,) * 3 + (9, 9, 17, 33, 65)
LAYER_COUNTS = (1, 1, 1, 2, 2, 3, 4)


class Generator:
    """Draws one program from a seed, keeping track of what its steps may
    have made so that most steps name something held."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.steps = []
        self.networks = {}  # id: (input count, sizes) of each network not deleted
        self.refs = []  # values that may be held, newest last
        self.outputs = []  # those made by calls
        self.calls = {}  # id: output count
        # How often a number is a special one, for this program.
        self.special_rate = self.rng.choice((0.0, 0.02, 0.1, 0.3))

    def program(self):
        for _ in range(self.rng.randint(1, 2)):
            self.add("network")
        for _ in range(self.rng.randint(3, 40)):
            kinds = [k for k in KINDS if self.possible(k)]
            self.add(self.rng.choices(kinds, [KINDS[k] for k in kinds])[0])
        if self.rng.random() < 0.5:
            self.add("everything")
        self.add("peek")
        self.add("look")
        return self.steps

    def possible(self, kind):
        if kind in ("call", "penalty", "parameters", "step", "zero_grad", "delete_network", "set_weights", "optimize"):
            return bool(self.networks)
        if kind == "change_input":
            return bool(self.calls)
        if kind in ("binary", "with_number", "unary", "total", "loss", "backward", "prev", "clear_prev", "drop",
                    "read"):
            return bool(self.refs)
        return True

    def add(self, kind):
        id = len(self.steps)
        args = getattr(self, kind)(id)
        self.steps.append(Step(id, kind, args))

    def number(self, special_rate=None, scale=2.0):
        rate = self.special_rate if special_rate is None else special_rate
        if self.rng.random() < rate:
            return self.rng.choice(SPECIAL_NUMBERS)
        return float(np.float32(self.rng.uniform(-scale, scale)))

    def ref(self):
        pool = self.outputs if self.outputs and self.rng.random() < 0.4 else self.refs
        if self.rng.random() < 0.5:
            pool = pool[-6:]
        return self.rng.choice(pool)

    def network_id(self):
        return self.rng.choice(sorted(self.networks))

    def made(self, id, count, output=False):
        refs = [(id, k) for k in range(count)]
        self.refs.extend(refs)
        if output:
            self.outputs.extend(refs)

    # Each kind's arguments, drawn.

    def network(self, id):
        rng = self.rng
        nin = rng.choice(INPUT_COUNTS)
        sizes = [rng.choice(WIDTHS) for _ in range(rng.choice(LAYER_COUNTS))]
        if rng.random() < 0.05:
            sizes[rng.randrange(len(sizes))] = 0
        self.networks[id] = (nin, sizes)
        return (nin, tuple(sizes), self.weights(id))

    def weights(self, network):
        nin, sizes = self.networks[network]
        widths = [nin] + sizes
        count = sum(widths[l + 1] * (widths[l] + 1) for l in range(len(sizes)))
        special_rate = self.rng.choice((0.0, 0.0, 0.0, 0.05, 0.2))
        return tuple(self.number(special_rate, scale=1.0) for _ in range(count))

    def set_weights(self, id):
        network = self.network_id()
        return (network, self.weights(network))

    def optimize(self, id):
        return (self.network_id(), self.rng.choice(sorted(OPTIMIZERS)))

    def call(self, id):
        network = self.network_id()
        nin, sizes = self.networks[network]
        layout = self.rng.choice(("contiguous", "contiguous", "strided", "reversed"))
        self.calls[id] = sizes[-1]
        self.made(id, sizes[-1], output=True)
        return (network, tuple(self.number() for _ in range(nin)), layout)

    def change_input(self, id):
        return (self.rng.choice(sorted(self.calls)), self.rng.randrange(64), self.number())

    def leaf(self, id):
        self.made(id, 1)
        return (self.number(),)

    def binary(self, id):
        self.made(id, 1)
        return (self.rng.choice(("+", "+", "*", "*", "-", "/", "**")), self.ref(), self.ref())

    def with_number(self, id):
        op = self.rng.choice(("+", "*", "**"))
        reflected = op != "**" and self.rng.random() < 0.5
        number = self.rng.choice((2.0, 0.5, -1.0, 3.0)) if op == "**" else self.number()
        self.made(id, 1)
        return (op, self.ref(), number, reflected)

    def unary(self, id):
        self.made(id, 1)
        return (self.rng.choice(UNARY), self.ref())

    def total(self, id):
        self.made(id, 1)
        if self.calls and self.rng.random() < 0.5:
            return (self.outputs_of_one_call(),)
        return (tuple(self.ref() for _ in range(self.rng.randint(2, 7))),)

    def loss(self, id):
        """softmax, cross_entropy or mse over some outputs of one call, or
        over values of any kind; mse's targets numbers or values."""
        if self.calls and self.rng.random() < 0.6:
            refs = self.outputs_of_one_call()
        else:
            refs = tuple(self.ref() for _ in range(self.rng.randint(1, 6)))
        kind = self.rng.choice(("softmax", "cross_entropy", "cross_entropy", "mse", "mse"))
        if kind == "softmax":
            self.made(id, len(refs))
            return (kind, refs, None)
        self.made(id, 1)
        if kind == "cross_entropy":
            return (kind, refs, self.rng.randrange(len(refs)))
        targets = tuple(("ref", self.ref()) if self.rng.random() < 0.3 else ("number", self.number()) for _ in refs)
        return (kind, refs, targets)

    def outputs_of_one_call(self):
        """Some outputs of one call in any order, one of them maybe twice."""
        call = self.rng.choice(sorted(self.calls))
        outputs = [(call, k) for k in range(self.calls[call])] or [self.ref()]
        self.rng.shuffle(outputs)
        outputs = outputs[: self.rng.randint(1, len(outputs))]
        if self.rng.random() < 0.2:
            outputs.insert(self.rng.randrange(len(outputs) + 1), self.rng.choice(outputs))
        return tuple(outputs)

    def penalty(self, id):
        self.made(id, 1)
        return (self.network_id(), self.ref() if self.refs else None)

    def parameters(self, id):
        network = self.network_id()
        nin, sizes = self.networks[network]
        widths = [nin] + sizes
        self.made(id, sum(widths[l + 1] * (widths[l] + 1) for l in range(len(sizes))))
        return (network,)

    def backward(self, id):
        return (self.ref(),)

    def prev(self, id):
        self.made(id, 2)
        return (self.ref(),)

    def clear_prev(self, id):
        return (self.ref(),)

    def step(self, id):
        return (self.network_id(), self.rng.choice((0.1, 0.5, 1.0, -0.25, 0.0, 1e30)))

    def zero_grad(self, id):
        return (self.network_id(),)

    def delete_network(self, id):
        network = self.network_id()
        del self.networks[network]
        return (network,)

    def drop(self, id):
        ref = self.ref()
        self.refs.remove(ref)
        if ref in self.outputs:
            self.outputs.remove(ref)
        return (ref,)

    def read(self, id):
        return (self.ref(),)

    def everything(self, id):
        self.made(id, 1)
        return (self.rng.randrange(2**32),)

    def peek(self, id):
        return ()

    def look(self, id):
        return ()


def generate(seed):
    return Generator(seed).program()


# ------------------------------------------------------------------ running


class Skip(Exception):
    """The step names a value or a network the run does not hold."""


class Run:
    """One run of a program, its networks called on arrays or on lists of
    leaves; `trace` gathers what each step shows."""

    def __init__(self, on_arrays):
        self.on_arrays = on_arrays
        self.values = {}
        self.networks = {}
        self.arrays = {}
        self.trace = []

    def run(self, program):
        for step in program:
            try:
                shown = getattr(self, "do_" + step.kind)(step.id, *step.args)
            except Skip:
                shown = "skipped"
            except AssertionError:  # a look's own check failed
                raise
            except Exception as error:  # the same error is due on both paths
                shown = ("raised", type(error).__name__)
            self.trace.append((step.id, step.kind, shown))
        return self.trace

    def value(self, ref):
        if ref not in self.values:
            raise Skip
        return self.values[ref]

    def model(self, id):
        if id not in self.networks:
            raise Skip
        return self.networks[id]

    def keep(self, id, nodes):
        for k, node in enumerate(nodes):
            self.values[(id, k)] = node
        return len(nodes)

    def held(self):
        return [self.values[ref] for ref in sorted(self.values)]

    # Each kind of step; each returns what it shows.

    def do_network(self, id, nin, sizes, weights):
        model = MLP(nin, list(sizes))
        korvel.set_weights(model, np.array(weights, dtype=np.float32), allow_nonfinite=True)
        self.networks[id] = model
        return text(model)

    def do_call(self, id, network, inputs, layout):
        model = self.model(network)
        if not self.on_arrays:
            return self.keep(id, model([Node(v) for v in inputs]))
        values = np.array(inputs, dtype=np.float32)
        if layout == "strided":
            spread = np.zeros(2 * len(values), dtype=np.float32)
            spread[::2] = values
            values = spread[::2]
        elif layout == "reversed":
            values = values[::-1].copy()[::-1]
        self.arrays[id] = values
        return self.keep(id, model(values))

    def do_change_input(self, id, call, place, number):
        # A call reads its array when it is made; a list of leaves has
        # nothing to change.
        values = self.arrays.get(call)
        if values is not None and len(values) > 0:
            values[place % len(values)] = number

    def do_leaf(self, id, number):
        return self.keep(id, [Node(number)])

    def do_binary(self, id, op, a, b):
        return self.keep(id, [BINARY[op](self.value(a), self.value(b))])

    def do_with_number(self, id, op, a, number, reflected):
        x = self.value(a)
        return self.keep(id, [WITH_NUMBER[op](number, x) if reflected else WITH_NUMBER[op](x, number)])

    def do_unary(self, id, op, a):
        x = self.value(a)
        if op in FUNCTIONS:
            return self.keep(id, [FUNCTIONS[op](x)])
        return self.keep(id, [-x if op == "neg" else x.relu()])

    def do_loss(self, id, kind, refs, extra):
        values = [self.value(ref) for ref in refs]
        if kind == "softmax":
            return self.keep(id, korvel.softmax(values))
        if kind == "cross_entropy":
            return self.keep(id, [korvel.cross_entropy(values, extra)])
        targets = [self.value(t) if how == "ref" else t for how, t in extra]
        return self.keep(id, [korvel.mse(values, targets)])

    def do_total(self, id, refs):
        terms = [self.value(ref) for ref in refs]
        loss = terms[0]
        for term in terms[1:]:
            loss = loss + term
        return self.keep(id, [loss])

    def do_penalty(self, id, network, a):
        loss = self.value(a) if a is not None else Node(0.0)
        for p in self.model(network).parameters():
            loss = loss + p * p
        return self.keep(id, [loss])

    def do_parameters(self, id, network):
        return self.keep(id, self.model(network).parameters())

    def do_backward(self, id, a):
        self.value(a).backward()

    def do_prev(self, id, a):
        return self.keep(id, self.value(a).prev())

    def do_clear_prev(self, id, a):
        self.value(a).clear_prev()

    def do_step(self, id, network, rate):
        self.model(network).step(rate)

    def do_zero_grad(self, id, network):
        self.model(network).zero_grad()

    def do_set_weights(self, id, network, weights):
        korvel.set_weights(self.model(network), np.array(weights, dtype=np.float32), allow_nonfinite=True)

    def do_optimize(self, id, network, optimizer):
        OPTIMIZERS[optimizer](self.model(network)).step()

    def do_delete_network(self, id, network):
        self.model(network)
        del self.networks[network]

    def do_drop(self, id, a):
        self.value(a)
        del self.values[a]

    def do_read(self, id, a):
        # One value and its text alone, maybe the first of its call read.
        x = self.value(a)
        return (bits(x.data()), text(x))

    def do_everything(self, id, shuffle_seed):
        """A pass from the sum of every value held, in a shuffled order."""
        terms = self.held()
        if not terms:
            raise Skip
        random.Random(shuffle_seed).shuffle(terms)
        loss = terms[0]
        for term in terms[1:]:
            loss = loss + term
        loss.backward()
        return self.keep(id, [loss])

    def do_peek(self, id):
        # Values, gradients and labels, without asking any node for its
        # inputs, which would build a fused call's nodes.
        return [(bits(x.data()), bits(x.grad()), x.op()) for x in self.held()]

    def do_look(self, id):
        return observe([self.held(), [self.networks[n] for n in sorted(self.networks)]])


BINARY = {
    "+": lambda x, y: x + y,
    "*": lambda x, y: x * y,
    "-": lambda x, y: x - y,
    "/": lambda x, y: x / y,
    "**": lambda x, y: x**y,
}
FUNCTIONS = {"exp": korvel.exp, "log": korvel.log, "tanh": korvel.tanh, "sigmoid": korvel.sigmoid}
UNARY = ("neg", "relu", *FUNCTIONS)
WITH_NUMBER = {"+": lambda x, y: x + y, "*": lambda x, y: x * y, "**": lambda x, y: x**y}


def difference(program):
    """How the two runs of `program` first differ, or None."""
    on_arrays = Run(on_arrays=True).run(program)
    on_lists = Run(on_arrays=False).run(program)
    for a, b in zip(on_arrays, on_lists):
        if a != b:
            return describe(a, b)
    return None


def describe(a, b):
    id, kind, shown_a = a
    shown_b = b[2]
    where = f"step {id} ({kind})"
    if isinstance(shown_a, list) and isinstance(shown_b, list):
        for i, (ra, rb) in enumerate(zip(shown_a, shown_b)):
            if ra != rb:
                return f"{where}, record {i}: on arrays {ra}, on lists {rb}"
        return f"{where}: {len(shown_a)} records on arrays, {len(shown_b)} on lists"
    return f"{where}: on arrays {shown_a}, on lists {shown_b}"


def shrink(program, seconds=120.0):
    """A shorter program that still shows a difference: steps taken out one
    at a time, the last first, for as long as one can go."""
    deadline = time.monotonic() + seconds
    shorter = True
    while shorter and time.monotonic() < deadline:
        shorter = False
        for i in reversed(range(len(program))):
            candidate = program[:i] + program[i + 1 :]
            if difference(candidate) is not None:
                program, shorter = candidate, True
    return program


# ------------------------------------------------------------------ reporting


def name(ref):
    return f"v{ref[0]}[{ref[1]}]"


def render(step):
    """One step as a line of Python: network n<id>; the values a step makes
    are the list v<id>."""
    id, a = step.id, step.args
    lines = {
        "network": lambda: f"n{id} = MLP({a[0]}, {list(a[1])}); "
        f"set_weights(n{id}, np.array({list(a[2])}, np.float32), allow_nonfinite=True)",
        "call": lambda: f"v{id} = n{a[0]}(x{id} := {a[2]} float32 array, or list of Node, of {list(a[1])})",
        "change_input": lambda: f"x{a[0]}[{a[1]} % len(x{a[0]})] = {a[2]}  # on arrays",
        "leaf": lambda: f"v{id} = [Node({a[0]})]",
        "binary": lambda: f"v{id} = [{name(a[1])} {a[0]} {name(a[2])}]",
        "with_number": lambda: f"v{id} = [{a[2]} {a[0]} {name(a[1])}]"
        if a[3]
        else f"v{id} = [{name(a[1])} {a[0]} {a[2]}]",
        "unary": lambda: f"v{id} = [-{name(a[1])}]"
        if a[0] == "neg"
        else f"v{id} = [{name(a[1])}.relu()]"
        if a[0] == "relu"
        else f"v{id} = [korvel.{a[0]}({name(a[1])})]",
        "loss": lambda: render_loss(id, *a),
        "total": lambda: f"v{id} = [{' + '.join(name(r) for r in a[0])}]",
        "penalty": lambda: f"v{id} = [{name(a[1]) if a[1] else 'Node(0.0)'} + sum(p * p for p in n{a[0]}.parameters())]",
        "parameters": lambda: f"v{id} = n{a[0]}.parameters()",
        "backward": lambda: f"{name(a[0])}.backward()",
        "prev": lambda: f"v{id} = {name(a[0])}.prev()",
        "clear_prev": lambda: f"{name(a[0])}.clear_prev()",
        "step": lambda: f"n{a[0]}.step({a[1]})",
        "zero_grad": lambda: f"n{a[0]}.zero_grad()",
        "set_weights": lambda: f"set_weights(n{a[0]}, np.array({list(a[1])}, np.float32), allow_nonfinite=True)",
        "optimize": lambda: f"korvel.optim.{a[1].format(f'n{a[0]}')}.step()",
        "delete_network": lambda: f"del n{a[0]}",
        "drop": lambda: f"del {name(a[0])}",
        "read": lambda: f"{name(a[0])}.data(), repr({name(a[0])})",
        "peek": lambda: "peek: every value's data(), grad() and op()",
        "look": lambda: "look: everything reachable, through prev()",
        "everything": lambda: f"v{id} = [sum of every value held, shuffled by {a[0]}]; v{id}[0].backward()",
    }
    return lines[step.kind]()


def render_loss(id, kind, refs, extra):
    values = f"[{', '.join(name(r) for r in refs)}]"
    if kind == "softmax":
        return f"v{id} = korvel.softmax({values})"
    if kind == "cross_entropy":
        return f"v{id} = [korvel.cross_entropy({values}, {extra})]"
    targets = ", ".join(name(t) if how == "ref" else repr(t) for how, t in extra)
    return f"v{id} = [korvel.mse({values}, [{targets}])]"


def report(seed, program, found):
    """What a failing program shows, shrunk, as text."""
    shrunk = shrink(program)
    listing = "\n".join("    " + render(step) for step in shrunk)
    return (
        f"program {seed} runs differently on arrays and on lists of leaves: {found}\n"
        f"  shrunk to {len(shrunk)} of its {len(program)} steps ({difference(shrunk)}):\n{listing}"
    )


def fuzz(first_seed, count=None, seconds=None, progress=None):
    """Runs programs from `first_seed` on until one differs, `count` have
    run or `seconds` have passed; returns how many ran and the report of a
    difference, or None."""
    deadline = None if seconds is None else time.monotonic() + seconds
    ran = 0
    while (count is None or ran < count) and (deadline is None or time.monotonic() < deadline):
        seed = first_seed + ran
        program = generate(seed)
        ran += 1
        found = difference(program)
        if found is not None:
            return ran, report(seed, program, found)
        if progress is not None:
            progress(ran)
    return ran, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, help="run programs for this long (60 without --count)")
    parser.add_argument("--count", type=int, help="run this many programs")
    parser.add_argument("--seed", type=int, help="the first program's seed (drawn at random without it)")
    args = parser.parse_args()
    seconds = 60.0 if args.seconds is None and args.count is None else args.seconds
    first = random.SystemRandom().randrange(2**32) if args.seed is None else args.seed
    limit = f"{args.count} programs" if args.count is not None else f"{seconds:g} seconds"
    print(f"== random programs on arrays and on lists of leaves, from seed {first}, for {limit}", flush=True)
    started = time.monotonic()
    last_note = [started]

    def progress(ran):
        now = time.monotonic()
        if now - last_note[0] >= 30:
            last_note[0] = now
            print(f"   {ran} programs in {now - started:.0f} s, no difference", flush=True)

    ran, found = fuzz(first, args.count, seconds, progress)
    if found is not None:
        print(f"== after {ran} programs ({time.monotonic() - started:.0f} s): {found}")
        return 1
    print(f"== {ran} programs (seeds {first} to {first + ran - 1}) in {time.monotonic() - started:.0f} s: no difference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
