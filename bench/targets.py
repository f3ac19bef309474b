#!/usr/bin/env python3
"""Side-by-side measurements of the engine against its peers and its floor.

    python bench/targets.py --floor PATH [--probe-dir DIR] [--steps N] [--quick]

Measures, in one run on this machine (medians):
  train     one training step of MLP(2, [16, 16, 1]) on 100 points (array
            input, squared loss from node arithmetic, backward, step), beside
            the lean native floor, the pure-Python engine and PyTorch;
  expr      building and back-propagating a mixed expression, per operation,
            beside the pure-Python engine;
  operator  one binary operator from Python beside an empty pybind11 method
            with two arguments;
  memory    resident memory per binary result node over 1,000,000 nodes,
            and what a dropped chain of 2,000,000 nodes leaves resident;
  depth     reverse pass and release per node: a chain of 1,000,000 nodes
            beside a shallow graph of the same size.
Peers that are not installed are skipped with a message. --quick leaves
PyTorch out and takes fewer steps of pure Python. Each measurement prints a
line as it starts.
"""
import argparse
import gc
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


def target(what, value, limit, holds):
    TARGETS.append((what, value, limit, holds))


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

def train_ms(backend, steps, reps):
    """Median milliseconds per step over `reps` fresh networks of `steps` steps."""
    cfg = dict(workloads.FULL, train_steps=steps, reps=reps)
    rows = workloads.wl_train(workloads.make_backend(backend), cfg, budget=60)
    return median(rows[0]['times'])


def floor_ms(floor):
    out = subprocess.run([floor, 'quick'], capture_output=True, encoding='utf-8', check=True).stdout
    match = re.search(r'\| lean \| mlp [^:]*: ([0-9.]+) ms/step', out)
    return float(match.group(1))


# A step of the pure-Python engine or of PyTorch's 0-d tensors takes most of
# a second, far beyond the timer's grain: four steps a round give medians as
# steady as the machine allows, and the median sets aside the first step's
# warm-up. A step of the engine takes a millisecond or two, and is repeated.
SLOW_PEER_STEPS = 4
FAST_REPS = 3


def measure_train(floor, steps, quick, rounds=3):
    # Every peer takes its turn in every round, so that a busy spell of the
    # machine falls on all of them alike; the medians are compared.
    peers = [('pyref', 'pure-Python engine', 400), ('torch-scalar', 'PyTorch 0-d tensors', 300),
             ('torch-batched', 'PyTorch batched tensors', None)]
    if quick:
        peers = [peer for peer in peers if not peer[0].startswith('torch')]
        print('train: PyTorch left out (--quick)')
    present = []
    for peer in peers:
        try:
            workloads.make_backend(peer[0])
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
        for name, label, _ in peers:
            fast = name == 'torch-batched'
            how = f'{steps} steps x {FAST_REPS}' if fast else f'{slow_steps} steps'
            progress(f'train, round {round_} of {rounds}: {label}, {how}')
            times[name].append(train_ms(name, steps, FAST_REPS) if fast else train_ms(name, slow_steps, 1))
    ms = {name: median(values) for name, values in times.items()}
    # Each round's median beside the median of the rounds, which shows how
    # steady the figure compared is.
    rounds_of = {name: ' '.join(f'{v:.2f}' for v in values) for name, values in times.items()}
    korvel, lean = ms['korvel'], ms['floor']
    print(f'train: korvel {korvel:.2f} ms/step (rounds: {rounds_of["korvel"]})')
    print(f'train: lean native floor {lean:.2f} ms/step (rounds: {rounds_of["floor"]})')
    target('train step / lean floor', korvel / lean, '<= 1.2', korvel / lean <= 1.2)
    for name, label, least in peers:
        print(f'train: {label} {ms[name]:.2f} ms/step (rounds: {rounds_of[name]})')
        speed_up = ms[name] / korvel
        if least is None:
            target(f'speed-up over {label} (reported)', speed_up, 'none', True)
        else:
            target(f'speed-up over {label}', speed_up, f'>= {least}', speed_up >= least)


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
        target(f'expr {phase.split()[0]} speed-up over pure Python', p / k, f'>= {least}', p / k >= least)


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
    target('node + node / empty two-argument method', s / e, '<= 2', s / e <= 2)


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
    target('resident MiB kept after dropping the chain', after - before, '<= 64', after - before <= 64)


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
    target('deep chain / shallow graph, per node', ratio, '<= 3', ratio <= 3)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--floor', required=True, help='the native floor program')
    ap.add_argument('--probe-dir', help='directory holding the _korvel_probe module')
    ap.add_argument('--steps', type=int, default=20, help="the engine's training steps per repetition")
    ap.add_argument('--quick', action='store_true', help='no PyTorch, fewer steps of pure Python')
    args = ap.parse_args()
    # Each line goes out as it is printed, also into a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    print(f'Python {platform.python_version()}, {platform.machine()}, {platform.processor() or "cpu ?"}, '
          f'{os.cpu_count()} cpus')
    # NumPy's BLAS threads are there, as a user has them; they sleep while
    # the engine runs, but they share the machine with it.
    if os.path.isdir('/proc/self/task'):
        print(f'threads in this process: {len(os.listdir("/proc/self/task"))}')
    measure_train(args.floor, args.steps, args.quick)
    measure_expr()
    measure_operator(args.probe_dir)
    measure_memory()
    measure_memory_return()
    measure_depth()
    print()
    print('| target | measured | limit | holds |')
    print('|---|---:|---|---|')
    for what, value, limit, holds in TARGETS:
        print(f'| {what} | {value:.2f} | {limit} | {"yes" if holds else "NO"} |')


if __name__ == '__main__':
    main()
