#!/usr/bin/env python3
"""Side-by-side measurements of the engine against its peers and its floor.

    python bench/targets.py --floor PATH [--probe-dir DIR] [--baseline DIR] [--steps N] [--quick]
                            [--results FILE]

Measures, in one run on this machine (medians):
  train     one training step of MLP(2, [16, 16, 1]) on 100 points (array
            input, squared loss from node arithmetic, backward, step), beside
            the same step called on lists of nodes, batched PyTorch, the lean
            native floor, the pure-Python engine and PyTorch's 0-d tensors;
  networks  a training step of MLP(64, [32, 10]) on 100 of scikit-learn's
            8x8 digits and of MLP(784, [128, 10]) on 100 random MNIST-shaped
            inputs, squared error over the 10 outputs, beside batched PyTorch;
  classification  an Adam step of MLP(64, [32, 10]) beside a step of 100
            digits with cross-entropy, and cross-entropy over 10 outputs
            beside squared error, each built and back-propagated;
  taught    the classification step the docs teach (cross-entropy, Adam) on
            100 digits and on 100 MNIST-shaped samples, beside batched
            PyTorch with F.cross_entropy and torch.optim.Adam;
  optimizers  Adam's step per parameter of MLP(784, [128, 10]) beside
            torch.optim.Adam's; 100 batches of 32 MNIST-shaped samples
            stepped by korvel.optim.SGD beside MLP.step; init_weights beside
            making the network;
  expr      building and back-propagating a mixed expression, per operation,
            beside the pure-Python engine;
  baseline  the node-by-node paths (expression, chain, list-path step) beside
            the module built from the commit before fused calls (--baseline),
            the fastest repetitions of either;
  operator  one binary operator from Python beside an empty pybind11 method
            with two arguments; node + 3 and node + np.float32(3) beside
            node + 3.0;
  memory    resident memory per binary result node over 1,000,000 nodes,
            what a dropped chain of 2,000,000 nodes leaves resident, and the
            memory one demo step's graph holds on either path;
  depth     reverse pass and release per node: a chain of 1,000,000 nodes
            beside a shallow graph of the same size.
Peers that are not installed are skipped with a message. --quick leaves
PyTorch out and takes fewer steps of pure Python. Each measurement prints a
line as it starts.
It ends with a table of targets, which --results also writes into a Markdown
file under a line naming the date, the commit and the machine.
"""
import argparse
import gc
import json
import os
import platform
import re
import subprocess
import sys
import textwrap
import time
from statistics import median

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402

import _korvel  # noqa: E402

TARGETS = []  # (what, value, limit, holds)
START = time.perf_counter()


def progress(what):
    """Says what starts now, and when, so that a long run shows where it is."""
    print(f'[{time.perf_counter() - START:5.0f} s] {what}')


def target(what, value, limit, holds, source=''):
    """A row of the closing table: the figure, its limit, whether it holds,
    and what it was made from (source, e.g. "0.13 ms beside 0.50 ms")."""
    TARGETS.append((what, value, limit, holds, source))


def duration(seconds):
    """A time in the unit that gives it three significant digits or so."""
    for unit, scale in (('s', 1.0), ('ms', 1e-3), ('µs', 1e-6)):
        if seconds >= scale:
            return f'{seconds / scale:{".3g" if seconds / scale < 100 else ",.0f"}} {unit}'
    return f'{seconds * 1e9:{".3g" if seconds * 1e9 < 100 else ",.0f"}} ns'


def beside(mine, theirs, peer='', ours=''):
    """What a ratio of two timings (in seconds) is made of."""
    first = f'{ours} {duration(mine)}'.strip()
    return f'{first} beside {peer} {duration(theirs)}'.replace('  ', ' ')


def per_call_ns(fn, calls, reps=7):
    """Median nanoseconds per call of fn(calls), which runs `calls` calls."""
    times = []
    for _ in range(reps):
        gc.collect()
        t0 = time.perf_counter()
        fn(calls)
        times.append((time.perf_counter() - t0) / calls * 1e9)
    return median(times)


# ------------------------------------------------------------------ train

def backend_of(name):
    """A backend of workloads.py; 'korvel-list' is the engine called on lists
    of leaf nodes instead of arrays."""
    if name != 'korvel-list':
        return workloads.make_backend(name)
    backend = workloads.make_backend('korvel')
    backend.rows = lambda X: [[_korvel.Node(v) for v in row] for row in X]
    return backend


def train_ms(backend, steps, reps):
    """Median milliseconds per step over `reps` fresh networks of `steps` steps."""
    cfg = dict(workloads.FULL, train_steps=steps, reps=reps)
    rows = workloads.wl_train(backend_of(backend), cfg, budget=60)
    return median(rows[0]['times'])


def floor_ms(floor):
    out = subprocess.run([floor, 'quick'], capture_output=True, encoding='utf-8', check=True).stdout
    match = re.search(r'\| lean \| mlp [^:]*: ([0-9.]+) ms/step', out)
    return float(match.group(1))


# A step of the pure-Python engine or of PyTorch's 0-d tensors takes most of
# a second, far beyond the timer's grain: four steps a round give medians as
# steady as the machine allows, and the median sets aside the first step's
# warm-up. The other steps take a millisecond or less, and are repeated.
SLOW_PEER_STEPS = 4
FAST_REPS = 3


def measure_train(floor, steps, quick, rounds=3):
    # Every peer takes its turn in every round, so that a busy spell of the
    # machine falls on all of them alike; the medians are compared.
    peers = [('korvel-list', 'the same step on lists of nodes', None, True),
             ('torch-batched', 'PyTorch batched tensors', None, True),
             ('pyref', 'pure-Python engine', 400, False), ('torch-scalar', 'PyTorch 0-d tensors', 300, False)]
    if quick:
        peers = [peer for peer in peers if not peer[0].startswith('torch')]
        print('train: PyTorch left out (--quick)')
    present = []
    for peer in peers:
        try:
            backend_of(peer[0])
            present.append(peer)
        except ImportError as e:
            print(f'train: {peer[1]} skipped ({e})')
    peers = present
    slow_steps = SLOW_PEER_STEPS // 2 if quick else SLOW_PEER_STEPS
    times = {name: [] for name in ['korvel', 'floor'] + [peer[0] for peer in peers]}
    for round_ in range(1, rounds + 1):
        progress(f'train, round {round_} of {rounds}: korvel, {steps} steps x {FAST_REPS}')
        times['korvel'].append(train_ms('korvel', steps, FAST_REPS))
        progress(f'train, round {round_} of {rounds}: lean native floor')
        times['floor'].append(floor_ms(floor))
        for name, label, _, fast in peers:
            how = f'{steps} steps x {FAST_REPS}' if fast else f'{slow_steps} steps'
            progress(f'train, round {round_} of {rounds}: {label}, {how}')
            times[name].append(train_ms(name, steps, FAST_REPS) if fast else train_ms(name, slow_steps, 1))
    ms = {name: median(values) for name, values in times.items()}
    # Each round's median beside the median of the rounds, which shows how
    # steady the figure compared is.
    rounds_of = {name: ' '.join(f'{v:.3f}' for v in values) for name, values in times.items()}
    korvel = ms['korvel']
    print(f'train: korvel {korvel:.3f} ms/step (rounds: {rounds_of["korvel"]})')
    print(f'train: lean native floor {ms["floor"]:.3f} ms/step (rounds: {rounds_of["floor"]})')
    for name, label, _, _ in peers:
        print(f'train: {label} {ms[name]:.3f} ms/step (rounds: {rounds_of[name]})')
    if 'torch-batched' in ms:
        ratio = korvel / ms['torch-batched']
        target('demo step, array path / batched PyTorch', ratio, '<= 0.5', ratio <= 0.5,
               beside(korvel / 1e3, ms['torch-batched'] / 1e3, 'batched PyTorch'))
    if 'korvel-list' in ms:
        ratio = korvel / ms['korvel-list']
        target('demo step, array path / list path', ratio, '<= 0.1', ratio <= 0.1,
               beside(korvel / 1e3, ms['korvel-list'] / 1e3, 'lists of nodes'))
    target('demo step, array path / lean native floor (reported)', korvel / ms['floor'], 'none', True,
           beside(korvel / 1e3, ms['floor'] / 1e3, 'the floor'))
    for name, label, least, _ in peers:
        if least is not None:
            speed_up = ms[name] / korvel
            target(f'demo step, speed-up over {label}', speed_up, f'>= {least}', speed_up >= least,
                   beside(korvel / 1e3, ms[name] / 1e3, label))


# ------------------------------------------------------------------ networks

NETWORK_SAMPLES = 100


def digits():
    """100 of scikit-learn's bundled 8x8 digits, scaled to [0, 1], and their
    classes."""
    from sklearn.datasets import load_digits

    data = load_digits()
    return data.data[:NETWORK_SAMPLES] / 16.0, data.target[:NETWORK_SAMPLES]


def mnist_shaped():
    """100 random 784-pixel inputs and random classes."""
    import numpy as np

    random = np.random.RandomState(0)
    return random.rand(NETWORK_SAMPLES, 784), random.randint(0, 10, NETWORK_SAMPLES)


def network_step(nin, nouts, X, classes):
    """One step of each kind for a network, as functions of no arguments:
    squared error over the outputs, summed over the outputs and averaged
    over the samples, backward, step(0.01)."""
    import numpy as np

    targets = np.eye(nouts[-1], dtype=np.float32)[classes]
    rows = [np.ascontiguousarray(x, dtype=np.float32) for x in X]
    wanted = [[float(t) for t in row] for row in targets]
    model = _korvel.MLP(nin, nouts)

    def korvel_step():
        loss = None
        for x, row in zip(rows, wanted):
            for out, t in zip(model(x), row):
                d = out + (-t)
                loss = d * d if loss is None else loss + d * d
        loss = loss * (1.0 / len(rows))
        loss.backward()
        model.step(0.01)

    steps = {'korvel': korvel_step}
    try:
        torch = workloads.make_backend('torch-batched').torch
    except ImportError:
        return steps
    net = workloads.batched_mlp(torch, nin, nouts)
    optimiser = torch.optim.SGD(net.parameters(), lr=0.01)
    Xt, Tt = torch.tensor(np.asarray(X, dtype=np.float32)), torch.tensor(targets)

    def torch_step():
        loss = ((net(Xt) - Tt) ** 2).sum(1).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()

    steps['torch-batched'] = torch_step
    return steps


def measure_networks(quick, rounds=3):
    cases = [('8x8 digits, MLP(64, [32, 10])', 64, [32, 10], digits, 2),
             ('MNIST-shaped, MLP(784, [128, 10])', 784, [128, 10], mnist_shaped, 4)]
    for label, nin, nouts, data, most in cases:
        try:
            X, classes = data()
        except ImportError as e:
            print(f'networks: {label} skipped ({e})')
            continue
        steps = network_step(nin, nouts, X, classes)
        if quick:
            steps.pop('torch-batched', None)
        times = {name: [] for name in steps}
        repeats = 10 if nin < 100 else 3
        for round_ in range(1, rounds + 1):
            for name, step in steps.items():
                progress(f'networks, round {round_} of {rounds}: {label}, {name}, {repeats} steps x 3')
                step()
                times[name].append(median(per_call_us(step, repeats) for _ in range(3)) / NETWORK_SAMPLES)
        us = {name: median(values) for name, values in times.items()}
        for name in steps:
            print(f'networks: {label}: {name} {us[name]:.2f} us/sample '
                  f'(rounds: {" ".join(f"{v:.2f}" for v in times[name])})')
        if 'torch-batched' in us:
            ratio = us['korvel'] / us['torch-batched']
            target(f'{label}, array path / batched PyTorch, per sample', ratio, f'<= {most}', ratio <= most,
                   beside(us['korvel'] / 1e6, us['torch-batched'] / 1e6, 'batched PyTorch'))


def per_call_us(step, calls):
    gc.collect()
    t0 = time.perf_counter()
    for _ in range(calls):
        step()
    return (time.perf_counter() - t0) / calls * 1e6


# ------------------------------------------------------------------ classification

def classification_steps():
    """An Adam step of MLP(64, [32, 10]) with its gradients in place, a
    training step of the same network on 100 digits with cross-entropy
    (mean loss, backward, MLP.step), and cross-entropy and squared error over
    10 output nodes, each built and back-propagated: functions of no
    arguments."""
    import numpy as np

    import korvel

    X, classes = digits()
    rows = [np.ascontiguousarray(x, dtype=np.float32) for x in X]
    labels = [int(c) for c in classes]
    model = korvel.MLP(64, [32, 10])
    adam = korvel.optim.Adam(model, lr=1e-3)
    outputs = [_korvel.Node(v) for v in np.linspace(-1.0, 1.0, 10)]
    target = [float(t) for t in np.eye(10)[3]]

    def digits_step():
        loss = None
        for x, label in zip(rows, labels):
            term = korvel.cross_entropy(model(x), label)
            loss = term if loss is None else loss + term
        loss = loss * (1.0 / len(rows))
        loss.backward()
        model.step(0.001)

    first = model.parameters()[0]

    def adam_step():
        # The gradients of a reverse pass from a parameter; step() zeroes them.
        first.backward()
        adam.step()

    def cross_entropy():
        korvel.cross_entropy(outputs, 3).backward()

    def squared_error():
        loss = None
        for out, t in zip(outputs, target):
            d = out + (-t)
            loss = d * d if loss is None else loss + d * d
        loss.backward()

    return {'digits step': digits_step, 'Adam step': adam_step,
            'cross-entropy': cross_entropy, 'squared error': squared_error}


def measure_classification(rounds=3):
    try:
        steps = classification_steps()
    except ImportError as e:
        print(f'classification: skipped ({e})')
        return
    calls = {'digits step': 5, 'Adam step': 20, 'cross-entropy': 2000, 'squared error': 2000}
    times = {name: [] for name in steps}
    for round_ in range(1, rounds + 1):
        for name, step in steps.items():
            progress(f'classification, round {round_} of {rounds}: {name}, {calls[name]} calls x 3')
            step()
            times[name].append(median(per_call_us(step, calls[name]) for _ in range(3)))
    us = {name: median(values) for name, values in times.items()}
    for name in steps:
        print(f'classification: {name} {us[name]:,.1f} us (rounds: {" ".join(f"{v:,.1f}" for v in times[name])})')
    ratio = us['Adam step'] / us['digits step']
    target('Adam step of MLP(64, [32, 10]) / digits step of 100 samples with cross-entropy', ratio, '<= 0.5',
           ratio <= 0.5, beside(us['Adam step'] / 1e6, us['digits step'] / 1e6))
    ratio = us['cross-entropy'] / us['squared error']
    target('cross-entropy over 10 outputs / squared error, build + backward', ratio, '<= 1.2', ratio <= 1.2,
           beside(us['cross-entropy'] / 1e6, us['squared error'] / 1e6))


def taught_steps(nin, nouts, X, classes):
    """The classification step the docs teach, on 100 samples: the
    optimizer's zero_grad, cross-entropy of each sample's outputs, their
    mean, backward and Adam's step; beside batched PyTorch's F.cross_entropy
    and torch.optim.Adam. Functions of no arguments."""
    import numpy as np

    import korvel

    rows = [np.ascontiguousarray(x, dtype=np.float32) for x in X]
    labels = [int(c) for c in classes]
    model = korvel.MLP(nin, nouts)
    adam = korvel.optim.Adam(model, lr=1e-3)

    def korvel_step():
        adam.zero_grad()
        losses = [korvel.cross_entropy(model(x), label) for x, label in zip(rows, labels)]
        loss = sum(losses[1:], losses[0]) * (1 / len(rows))
        loss.backward()
        adam.step()

    steps = {'korvel': korvel_step}
    try:
        torch = workloads.make_backend('torch-batched').torch
    except ImportError:
        return steps
    net = workloads.batched_mlp(torch, nin, nouts)
    optimiser = torch.optim.Adam(net.parameters(), lr=1e-3)
    Xt, Yt = torch.tensor(np.asarray(X, dtype=np.float32)), torch.tensor(np.asarray(classes), dtype=torch.long)

    def torch_step():
        optimiser.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(Xt), Yt)
        loss.backward()
        optimiser.step()

    steps['torch-batched'] = torch_step
    return steps


def measure_taught_steps(rounds=3):
    cases = [('digits', 64, [32, 10], digits, 1.5, 10), ('MNIST-shaped', 784, [128, 10], mnist_shaped, 3, 3)]
    for label, nin, nouts, data, most, repeats in cases:
        try:
            X, classes = data()
        except ImportError as e:
            print(f'taught step: {label} skipped ({e})')
            continue
        steps = taught_steps(nin, nouts, X, classes)
        times = {name: [] for name in steps}
        for round_ in range(1, rounds + 1):
            for name, step in steps.items():
                progress(f'taught step, round {round_} of {rounds}: {label}, {name}, {repeats} steps x 3')
                step()
                times[name].append(median(per_call_us(step, repeats) for _ in range(3)))
        us = {name: median(values) for name, values in times.items()}
        for name in steps:
            print(f'taught step: {label}: {name} {us[name]:,.1f} us '
                  f'(rounds: {" ".join(f"{v:,.1f}" for v in times[name])})')
        if 'torch-batched' in us:
            ratio = us['korvel'] / us['torch-batched']
            target(f'{label} classification step of 100 samples (cross-entropy, Adam) / batched PyTorch', ratio,
                   f'<= {most}', ratio <= most, beside(us['korvel'] / 1e6, us['torch-batched'] / 1e6, 'PyTorch'))


def measure_optimizers(rounds=3):
    """Adam's step per parameter of MLP(784, [128, 10]) beside
    torch.optim.Adam's; 100 batches of 32 MNIST-shaped samples with
    cross-entropy, stepped by korvel.optim.SGD beside MLP.step; and
    init_weights beside making the network."""
    import numpy as np

    import korvel

    model = korvel.MLP(784, [128, 10])
    count = len(model.parameters())
    adam = korvel.optim.Adam(model, lr=1e-3)
    first = model.parameters()[0]

    def korvel_adam():
        first.backward()  # a gradient in place; step() zeroes them
        adam.step()

    steps = {'korvel': korvel_adam}
    try:
        torch = workloads.make_backend('torch-batched').torch
        net = workloads.batched_mlp(torch, 784, [128, 10])
        for p in net.parameters():
            p.grad = torch.randn_like(p)
        torch_adam = torch.optim.Adam(net.parameters(), lr=1e-3)
        steps['torch'] = torch_adam.step
    except ImportError as e:
        print(f'optimizers: PyTorch skipped ({e})')
    times = {name: [] for name in steps}
    for round_ in range(1, rounds + 1):
        for name, step in steps.items():
            progress(f'optimizers, round {round_} of {rounds}: Adam step, {name}, 20 calls x 3')
            step()
            times[name].append(median(per_call_us(step, 20) for _ in range(3)) * 1e3 / count)
    ns = {name: median(values) for name, values in times.items()}
    for name in steps:
        print(f'optimizers: Adam step, {name} {ns[name]:.2f} ns a parameter '
              f'(rounds: {" ".join(f"{v:.2f}" for v in times[name])})')
    if 'torch' in ns:
        ratio = ns['korvel'] / ns['torch']
        target('Adam.step / torch.optim.Adam.step, per parameter, MLP(784, [128, 10])', ratio, '<= 2', ratio <= 2,
               beside(ns['korvel'] / 1e9, ns['torch'] / 1e9, 'PyTorch'))

    X, classes = mnist_shaped()
    rows = [np.ascontiguousarray(x, dtype=np.float32) for x in X[:32]]
    labels = [int(c) for c in classes[:32]]
    sgd = korvel.optim.SGD(model, lr=0.01)

    def batches(update):
        for _ in range(100):
            losses = [korvel.cross_entropy(model(x), label) for x, label in zip(rows, labels)]
            (sum(losses[1:], losses[0]) * (1 / len(rows))).backward()
            update()

    loops = {'SGD': lambda: batches(sgd.step), 'MLP.step': lambda: batches(lambda: model.step(0.01))}
    times = {name: [] for name in loops}
    for round_ in range(1, rounds + 1):
        for name, loop in loops.items():
            progress(f'optimizers, round {round_} of {rounds}: 100 batches of 32, {name}')
            times[name].append(per_call_us(loop, 1) / 1e3)
    ms = {name: median(values) for name, values in times.items()}
    print(f'optimizers: 100 batches of 32 MNIST-shaped samples: SGD {ms["SGD"]:,.0f} ms, '
          f'MLP.step {ms["MLP.step"]:,.0f} ms')
    ratio = ms['SGD'] / ms['MLP.step']
    target('100 batches of 32 MNIST-shaped samples: korvel.optim.SGD / MLP.step', ratio, '<= 1.1', ratio <= 1.1,
           beside(ms['SGD'] / 1e3, ms['MLP.step'] / 1e3))

    made = []
    seeded = []
    for round_ in range(1, rounds + 1):
        progress(f'optimizers, round {round_} of {rounds}: making MLP(784, [128, 10]), and init_weights on it')
        made.append(median(per_call_us(lambda: korvel.MLP(784, [128, 10]), 3) for _ in range(3)))
        seeded.append(median(per_call_us(lambda: korvel.init_weights(model, 1), 3) for _ in range(3)))
    print(f'optimizers: making MLP(784, [128, 10]) {median(made) / 1e3:.2f} ms, '
          f'init_weights on it {median(seeded) / 1e3:.2f} ms')
    ratio = median(seeded) / median(made)
    target('init_weights(MLP(784, [128, 10])) / making that network', ratio, '<= 2', ratio <= 2,
           beside(median(seeded) / 1e6, median(made) / 1e6))


# ------------------------------------------------------------------ expr

def measure_expr(rounds=3):
    # The engine and the pure-Python engine take turns, as in measure_train.
    cfg = {'korvel': dict(workloads.FULL, expr=[100_000], reps=3),
           'pyref': dict(workloads.FULL, expr=[100_000], reps=1)}
    phases = {}
    for round_ in range(1, rounds + 1):
        for backend in ('korvel', 'pyref'):
            progress(f'expr, round {round_} of {rounds}: {backend}, 100,000 operations x {cfg[backend]["reps"]}')
            rows = workloads.wl_expr(workloads.make_backend(backend), cfg[backend], budget=60)
            for row in rows:
                phases.setdefault((backend, row['metric']), []).extend(row['times'])
    for phase, least in (('build ns/op', 4), ('backward ns/op', 20)):
        k, p = median(phases[('korvel', phase)]), median(phases[('pyref', phase)])
        print(f'expr {phase}: korvel {k:.0f}, pure Python {p:.0f}')
        target(f'expression {phase.split()[0]}, speed-up over pure Python, per operation', p / k, f'>= {least}',
               p / k >= least, beside(k / 1e9, p / 1e9, 'pure Python'))


# ------------------------------------------------------------------ baseline

def scalar_paths(pythonpath):
    """The node-by-node paths timed in a child process whose _korvel comes
    from `pythonpath` (None: this environment's own)."""
    env = {k: v for k, v in os.environ.items() if k != 'PYTHONPATH'}
    if pythonpath is not None:
        env['PYTHONPATH'] = pythonpath
    script = os.path.join(HERE, 'scalar_paths.py')
    out = subprocess.run([sys.executable, script], env=env, capture_output=True, encoding='utf-8', check=True).stdout
    return json.loads(out)


def measure_baseline(baseline, rounds=3):
    if baseline is None:
        print('baseline: skipped (no --baseline with the module built before fused calls)')
        return
    runs = {'baseline': [], 'korvel': []}
    for round_ in range(1, rounds + 1):
        for name, path in (('baseline', baseline), ('korvel', None)):
            progress(f'baseline, round {round_} of {rounds}: node-by-node paths of {name}, in a child process')
            runs[name].append(scalar_paths(path))
    assert all(run['module'].startswith(os.path.abspath(baseline)) for run in runs['baseline']), runs['baseline']
    # The fastest of every repetition of every round, on either side.
    fastest = {name: {key: min(run[key] for run in values) for key in values[0] if key != 'module'}
               for name, values in runs.items()}
    for key in fastest['korvel']:
        print(f'baseline: {key}: korvel {fastest["korvel"][key]:,.1f} ns, before fused calls '
              f'{fastest["baseline"][key]:,.1f} ns (fastest repetitions)')
    for what, keys in (('expression build', ['expr build']), ('expression backward', ['expr backward']),
                       ('chain build, backward and release', ['chain build', 'chain backward', 'chain release']),
                       ('demo step on lists of nodes', ['list-path step'])):
        now, before = (sum(fastest[name][k] for k in keys) for name in ('korvel', 'baseline'))
        target(f'{what}, now / before fused calls (fastest repetitions)', now / before, '<= 1.03',
               now / before <= 1.03, beside(now / 1e9, before / 1e9, 'before'))


# ------------------------------------------------------------------ operator

def measure_operator(probe_dir):
    if probe_dir is None:
        print('operator: skipped (no --probe-dir with the empty-method module)')
        return
    progress('operator: node + node, node * float and an empty method, 200,000 calls x 7')
    sys.path.insert(0, probe_dir)
    import _korvel_probe

    p, q = _korvel_probe.Probe(), _korvel_probe.Probe()
    a, b = _korvel.Node(1.5), _korvel.Node(2.5)

    def empty(n):
        for _ in range(n):
            p.empty(q)

    def add(n):
        for _ in range(n):
            a + b

    def mul_float(n):
        for _ in range(n):
            a * 0.5

    def loop(n):
        for _ in range(n):
            pass

    base = per_call_ns(loop, 200_000)
    e = per_call_ns(empty, 200_000) - base
    s = per_call_ns(add, 200_000) - base
    m = per_call_ns(mul_float, 200_000) - base
    print(f'operator: empty method {e:.0f} ns, node + node {s:.0f} ns, node * float {m:.0f} ns')
    target('node + node / empty two-argument method', s / e, '<= 2', s / e <= 2,
           beside(s / 1e9, e / 1e9, 'the empty method'))


def measure_number_operands():
    import numpy as np

    progress('operator: node + 3.0, node + 3 and node + np.float32(3), 200,000 calls x 7 each, 3 rounds')
    a = _korvel.Node(1.5)

    def adding(y):
        def add(n):
            for _ in range(n):
                a + y
        return add

    def loop(n):
        for _ in range(n):
            pass

    operands = {'3.0': 3.0, '3': 3, 'np.float32(3)': np.float32(3)}
    ns = {what: [] for what in operands}
    for _ in range(3):
        base = per_call_ns(loop, 200_000)
        for what, y in operands.items():
            ns[what].append(per_call_ns(adding(y), 200_000) - base)
    ns = {what: median(times) for what, times in ns.items()}
    print('operator: ' + ', '.join(f'node + {what} {t:.0f} ns' for what, t in ns.items()))
    for what in ('3', 'np.float32(3)'):
        ratio = ns[what] / ns['3.0']
        target(f'node + {what} / node + 3.0', ratio, '<= 1.5', ratio <= 1.5)


# ------------------------------------------------------------------ memory, depth

def child(code):
    result = subprocess.run([sys.executable, '-c', textwrap.dedent(code)], capture_output=True, encoding='utf-8')
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    return result.stdout


def measure_memory():
    progress('memory: 1,000,000 binary result nodes, in a child process')
    out = child("""
        import gc, os
        from _korvel import Node
        def rss():
            with open('/proc/self/statm', encoding='utf-8') as f:
                return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
        c, x = Node(1), Node(0)
        for _ in range(1000):          # warm the allocator
            x = x + c
        gc.collect()
        before = rss()
        for _ in range(1_000_000):
            x = x + c
        print((rss() - before) / 1_000_000)
    """)
    per_node = float(out)
    print(f'memory: {per_node:.1f} bytes per binary result node')
    target('resident bytes per binary node', per_node, '<= 64', per_node <= 64)


def measure_memory_return():
    progress('memory: a chain of 2,000,000 nodes built, walked and dropped, in a child process')
    out = child("""
        import gc, os
        from _korvel import Node
        def rss():
            with open('/proc/self/statm', encoding='utf-8') as f:
                return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
        gc.collect()
        before = rss()
        c, x = Node(1), Node(0)
        for _ in range(2_000_000):
            x = x + c
        x.backward()
        peak = rss()
        del x
        gc.collect()
        print(before, peak, rss())
    """)
    before, peak, after = (int(v) / 2**20 for v in out.split())
    print(f'memory: 2,000,000-node chain: {before:.0f} MiB before, {peak:.0f} MiB built and walked, '
          f'{after:.0f} MiB after the drop')
    target('resident MiB kept after dropping the chain', after - before, '<= 64', after - before <= 64,
           f'{before:.0f} MiB before, {peak:.0f} MiB built and walked, {after:.0f} MiB after')


def measure_step_memory():
    progress('memory: graphs of the demo step kept, 200 on the array path and 20 on the list path, '
             'in a child process')
    out = child(f"""
        import gc, os, sys
        sys.path.insert(0, {HERE!r})
        import numpy as np
        import workloads
        from _korvel import MLP, Node
        def rss():
            with open('/proc/self/statm', encoding='utf-8') as f:
                return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
        X, Y = workloads.two_moons(100)
        # Enough steps that the memory they hold outgrows what the allocator
        # had free before.
        paths = [('array', [np.asarray(r, dtype=np.float32) for r in X], 200),
                 ('list', [[Node(float(v)) for v in r] for r in X], 20)]
        def step_graph(model, rows):
            loss = None
            for x, y in zip(rows, Y):
                d = model(x)[0] + (-y)
                loss = d * d if loss is None else loss + d * d
            loss = loss * 0.01
            loss.backward()
            return loss
        for name, rows, steps in paths:
            model = MLP(2, [16, 16, 1])
            step_graph(model, rows)
            gc.collect()
            before = rss()
            kept = [step_graph(model, rows) for _ in range(steps)]
            gc.collect()
            print(name, (rss() - before) / steps)
            del kept
    """)
    per_step = {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}
    print(f'memory: one demo step holds {per_step["array"] / 1024:.0f} KiB on the array path, '
          f'{per_step["list"] / 1024:.0f} KiB on the list path')
    target('resident KiB per demo step, array path (reported)', per_step['array'] / 1024, 'none', True)
    target('resident KiB per demo step, list path (reported)', per_step['list'] / 1024, 'none', True)


def measure_depth():
    progress('depth: a chain and a shallow graph of 1,000,000 nodes each, x 3, in a child process')
    out = child("""
        import time
        from _korvel import Node
        N = 1_000_000

        def deep():
            c, x = Node(1), Node(0)
            for _ in range(N):
                x = x + c
            return x

        def shallow():
            level = [Node(1) for _ in range(N // 2)]
            while len(level) > 1:
                pairs = [level[i] + level[i + 1] for i in range(0, len(level) - 1, 2)]
                level = pairs + level[len(pairs) * 2:]
            return level[0]

        def cost(build):
            best = None
            for _ in range(3):
                root = build()
                t0 = time.perf_counter()
                root.backward()
                t1 = time.perf_counter()
                del root
                t2 = time.perf_counter()
                if best is None or t2 - t0 < best[0] + best[1]:
                    best = (t1 - t0, t2 - t1)
            return best

        for name, build in (('deep', deep), ('shallow', shallow)):
            back, free = cost(build)
            print(name, back / N * 1e9, free / N * 1e9)
    """)
    costs = {line.split()[0]: tuple(map(float, line.split()[1:])) for line in out.splitlines()}
    for name, (back, free) in costs.items():
        print(f'depth: {name} backward {back:.1f} ns/node, release {free:.1f} ns/node')
    ratio = sum(costs['deep']) / sum(costs['shallow'])
    target('deep chain / shallow graph, per node', ratio, '<= 3', ratio <= 3,
           beside(sum(costs['deep']) / 1e9, sum(costs['shallow']) / 1e9, 'shallow'))


def figure(value):
    return f'{value:,.0f}' if value >= 100 else f'{value:.1f}' if value >= 10 else f'{value:.2f}'


def table():
    """The targets as a Markdown table: the figure, its limit, whether it
    holds in this run, and the measurements it was made from."""
    lines = ['| target | figure | limit | holds | from |', '|---|---:|---|---|---|']
    for what, value, limit, holds, source in TARGETS:
        lines.append(f'| {what} | {figure(value)} | {limit} | {"yes" if holds else "NO"} | {source} |')
    return '\n'.join(lines)


ROOT = os.path.dirname(HERE)
RESULTS = 'bench/results.md'


def commit():
    """The checkout's commit, and whether files it tracks have changed (the
    results file aside, which each run rewrites)."""
    def git(*args):
        return subprocess.run(['git', '-C', ROOT, *args], capture_output=True, encoding='utf-8').stdout.strip()

    head = git('rev-parse', '--short', 'HEAD') or 'unknown'
    changed = git('status', '--porcelain', '--untracked-files=no', '--', '.', f':!{RESULTS}')
    return f'{head}, with uncommitted changes' if changed else head


def machine():
    """The processor, as the kernel names it, and the cores."""
    name = platform.processor() or platform.machine()
    try:
        with open('/proc/cpuinfo', encoding='utf-8') as f:
            name = next(line.split(':', 1)[1].strip() for line in f if line.startswith('model name'))
    except (OSError, StopIteration):
        pass
    return f'{name}, {os.cpu_count()} cores, {platform.system()} {platform.release()}'


def versions(quick):
    import numpy

    found = [f'Python {platform.python_version()}', f'NumPy {numpy.__version__}']
    if not quick:
        try:
            import torch

            found.append(f'PyTorch {torch.__version__} (one thread)')
        except ImportError:
            found.append('no PyTorch')
    return ', '.join(found)


def compiler(build):
    if build is None:
        return 'compiler unknown'
    tool = os.path.join(ROOT, 'tools', 'compiler-identity')
    return subprocess.run([tool, build], capture_output=True, encoding='utf-8').stdout.strip()


def results_page(run, build, quick):
    """The table as the Performance page includes it, under one line that
    names the run: the date, the commit, the machine and its load."""
    return (
        f'<!-- Written by bench/targets.py --results: make bench rewrites this file. -->\n'
        f'One run of `make bench{"-quick" if quick else ""}` on {run["date"]} at commit `{run["commit"]}`: '
        f'{machine()}, load average {run["load"]:.1f} as it began; {versions(quick)}; {compiler(build)}.\n\n'
        f'{table()}\n'
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--floor', required=True, help='the native floor program')
    ap.add_argument('--probe-dir', help='directory holding the _korvel_probe module')
    ap.add_argument('--baseline', help='directory holding the module built before fused calls')
    ap.add_argument('--steps', type=int, default=20, help="the engine's training steps per repetition")
    ap.add_argument('--quick', action='store_true', help='no PyTorch, fewer steps of pure Python')
    ap.add_argument('--results', help='also write the table, with the date, machine and commit, into this '
                    'Markdown file (make bench: bench/results.md, which the Performance page includes)')
    args = ap.parse_args()
    # Each line goes out as it is printed, also into a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    # Said before anything is measured: the commit, and how busy the machine
    # was as the run began.
    run = {'date': time.strftime('%Y-%m-%d'), 'commit': commit(), 'load': os.getloadavg()[0]}
    print(f'Python {platform.python_version()}, {platform.machine()}, {platform.processor() or "cpu ?"}, '
          f'{os.cpu_count()} cpus')
    # NumPy's BLAS threads are there, as a user has them; they sleep while
    # the engine runs, but they share the machine with it.
    if os.path.isdir('/proc/self/task'):
        print(f'threads in this process: {len(os.listdir("/proc/self/task"))}')
    measure_train(args.floor, args.steps, args.quick)
    measure_networks(args.quick)
    measure_classification()
    measure_taught_steps()
    measure_optimizers()
    measure_expr()
    measure_baseline(args.baseline)
    measure_operator(args.probe_dir)
    measure_number_operands()
    measure_memory()
    measure_memory_return()
    measure_step_memory()
    measure_depth()
    print()
    print(table())
    if args.results:
        with open(args.results, 'w', encoding='utf-8') as f:
            f.write(results_page(run, args.probe_dir, args.quick))
        print(f'wrote the table to {args.results}')


if __name__ == '__main__':
    main()
