#!/usr/bin/env python3
"""Times the engine's node-by-node paths, for targets.py to set one build of
the module beside another: run once with each build first on PYTHONPATH.

    python bench/scalar_paths.py

Prints one JSON object, in nanoseconds, the fastest of several repetitions:
the mixed-operator expression of workloads.py (build and backward, per
operation), a chain of additions (build, backward and release, per node),
and the training step of the demo called on lists of nodes (per step). The
fastest repetition is the one a slow spell of the machine touched least, so
two builds compare more steadily by it than by the median.
"""
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402

import _korvel  # noqa: E402

CHAIN = 200_000


def expression():
    cfg = dict(workloads.FULL, expr=[100_000], reps=5)
    rows = workloads.wl_expr(workloads.make_backend('korvel'), cfg, budget=60)
    return {f"expr {row['metric'].split()[0]}": min(row['times']) for row in rows}


def chain():
    phases = {'chain build': [], 'chain backward': [], 'chain release': []}
    for _ in range(5):
        gc.collect()
        c, x = _korvel.Node(1.0), _korvel.Node(0.0)
        t0 = time.perf_counter()
        for _ in range(CHAIN):
            x = x + c
        t1 = time.perf_counter()
        x.backward()
        t2 = time.perf_counter()
        del x
        t3 = time.perf_counter()
        for phase, seconds in zip(phases, (t1 - t0, t2 - t1, t3 - t2)):
            phases[phase].append(seconds / CHAIN * 1e9)
    return {phase: min(times) for phase, times in phases.items()}


def list_step():
    backend = workloads.make_backend('korvel')
    backend.rows = lambda X: [[_korvel.Node(v) for v in row] for row in X]
    cfg = dict(workloads.FULL, train_steps=10, reps=3)
    rows = workloads.wl_train(backend, cfg, budget=60)
    return {'list-path step': min(rows[0]['times']) * 1e6}


def main():
    result = {'module': _korvel.__file__}
    for measure in (expression, chain, list_step):
        result.update(measure())
    print(json.dumps(result))


if __name__ == '__main__':
    main()
