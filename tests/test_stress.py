"""Deep and wide graphs, long training, threads, finalisers and other
interpreters, each in a child process so that a crash fails one test and not
the run.

The chains are a million operations long and the wide neuron reads a million
inputs: far beyond any recursion the native stack could hold, in the reverse
pass and in the release of the graph alike. Their values and gradients are
exactly predictable in float32, so they are checked bit for bit.
"""
import sys
import textwrap
from pathlib import Path

import pytest

# Resident memory is read from /proc, and the address space capped with
# setrlimit's RLIMIT_AS, as Linux alone offers them (Windows has neither,
# macOS no /proc and no such limit); the hosted wheel builds run these tests
# on macOS and Windows too, and make check-windows under wine.
reads_proc = pytest.mark.skipif(
    sys.platform != "linux", reason="reads the process's resident memory from /proc, which Linux alone has"
)
caps_address_space = pytest.mark.skipif(
    sys.platform != "linux", reason="caps the address space with RLIMIT_AS, which Linux alone enforces"
)

# Replays a neuron chain in float32, one rounding per engine operation: the
# output of layer k is relu(b_k + w_k * y), and on the way back the gradient
# passes the rectifier (times the slope when the output is not positive), then
# the sum unchanged into the bias and the product, which hands g * y to the
# weight and g * w to the layer below.
CHAIN_REPLAY = """
import numpy as np

f32 = np.float32
SLOPE = f32(0.2)


def replay(x, weights, biases):
    ys, outs = [f32(x)], []
    for w, b in zip(weights, biases):
        s = b + w * ys[-1]
        outs.append(s)
        ys.append(s if s > 0 else s * SLOPE)
    g = f32(1)
    w_grads, b_grads = [], []
    for k in reversed(range(len(weights))):
        g_sum = g if ys[k + 1] > 0 else g * SLOPE
        b_grads.append(g_sum)
        w_grads.append(g_sum * ys[k])
        g = g_sum * weights[k]
    return ys[-1], g, w_grads[::-1], b_grads[::-1]
"""


@pytest.mark.slow
def test_python_chain_of_every_operation(run_python):
    # Every cycle keeps the value at exactly 1 and multiplies the gradient by
    # exactly 1, so the result is exact after a million operations; the
    # shared operands collect exact contributions, summed per cycle below.
    result = run_python(
        """
        from _korvel import Node
        x0, one, two, zero = Node(1.0), Node(1.0), Node(2.0), Node(0.0)
        x = x0
        cycles = 62_500  # 16 operations each
        for _ in range(cycles):
            x = (x * two) / two
            x = (-(-x)).relu() - zero
            x = (x ** 1.0) ** one
            x = 0.0 + 1.0 * x
            x = x.__rmul__(one).__radd__(zero)
            x = x.__rsub__(zero).__rsub__(zero)
            x = x.__rtruediv__(one).__rtruediv__(one)
        x.backward()
        print(x.data(), x0.grad(), zero.grad(), one.grad())
        x.clear_prev()
        del x
        print(cycles)
        """
    )
    assert result.returncode == 0, result.stderr
    value, x0_grad, zero_grad, one_grad, cycles = map(float, result.stdout.split())
    assert (value, x0_grad) == (1.0, 1.0)
    # zero: -1 from the subtraction, +1 from radd, -1 and +1 from the rsubs
    # (the first one's result is negated by the second)
    assert zero_grad == 0.0
    # one: 0 as an exponent (ln 1), +1 from rmul, -1 and +1 from the rtruedivs
    assert one_grad == cycles


@pytest.mark.slow
def test_neuron_of_a_million_inputs(run_python):
    # The call builds ((b + w0*x0) + w1*x1) + ...: a native chain a million
    # sums deep, with the gradient 1 all the way down.
    result = run_python(
        """
        import numpy as np
        from _korvel import Neuron, Node
        n = 1_000_000
        xs_values = np.random.default_rng(7).uniform(-2, 2, n).astype(np.float32)
        xs = [Node(v) for v in xs_values]
        neuron = Neuron(n, nonlin=False)
        out = neuron(xs)
        out.backward()
        params = neuron.parameters()
        w = np.array([p.data() for p in params[:-1]], dtype=np.float32)
        products = w * xs_values
        # sequential float32 sums, starting from the bias (0 + p0 == p0)
        assert out.data() == np.cumsum(products, dtype=np.float32)[-1]
        assert params[-1].grad() == 1.0
        assert np.array_equal([p.grad() for p in params[:-1]], xs_values)
        assert np.array_equal([x.grad() for x in xs], w)
        neuron.zero_grad()
        del out, params, neuron, xs
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


@pytest.mark.slow
def test_native_chain_of_layers(run_python):
    # MLP(1, [1] * n) builds one neuron per layer; each neuron reads the
    # platform's random device, which makes a million layers slow to build,
    # so the chain is 100,000 layers (300,000 nodes) deep. Random weights
    # would drive the signal to 0 within a few hundred layers; one step on
    # sum((w - 1)^2 / 2) first brings every weight to 1 (within rounding).
    result = run_python(
        CHAIN_REPLAY
        + """
from _korvel import MLP, Node
n = 100_000
mlp = MLP(1, [1] * n)
params = mlp.parameters()
loss = sum((w + -1.0) * (w + -1.0) * 0.5 for w in params[0::2])
loss.backward()
mlp.step(1.0)
del loss
weights = [f32(p.data()) for p in params[0::2]]
biases = [f32(p.data()) for p in params[1::2]]
assert all(abs(w - 1) < 1e-6 for w in weights) and all(b == 0 for b in biases)

x = Node(0.75)
out = mlp([x])[0]
out.backward()
value, x_grad, w_grads, b_grads = replay(0.75, weights, biases)
assert out.data() == value and x.grad() == x_grad
assert [p.grad() for p in params[0::2]] == w_grads
assert [p.grad() for p in params[1::2]] == b_grads
assert abs(value - 0.75) < 0.1 and abs(x_grad - 1) < 0.1  # the signal went all the way

mlp.step(0.5)
assert [p.data() for p in params[0::2]] == [w - f32(f32(0.5) * g) for w, g in zip(weights, w_grads)]
assert all(p.grad() == 0.0 for p in params)
del out, params, mlp
print("ok")
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


def with_resident(program):
    """The child's program with resident(), its resident memory in bytes."""
    helper = (
        "import os\n"
        "def resident():\n"
        "    with open('/proc/self/statm') as statm:\n"
        "        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
    )
    return helper + textwrap.dedent(program)


@reads_proc
def test_training_keeps_resident_memory_flat(run_python):
    # 9,000 steps of the demo network on four points, after 3,000 to warm
    # up: once, Python 3.15 was seen still settling 0.5 MB after 1,000. A
    # graph kept alive by mistake would grow the process by about 300 KB a
    # step; a single node a step, by about 1 MB over the run.
    if under_address_sanitizer(run_python):
        pytest.skip("AddressSanitizer holds freed memory in quarantine; its leak checker covers this")
    result = run_python(
        with_resident(
            """
        import numpy as np
        from _korvel import MLP

        points = np.array([[0.5, -1.0], [1.0, 0.25], [-0.75, 0.5], [0.0, 1.0]], dtype=np.float32)
        labels = [1.0, -1.0, 1.0, -1.0]
        model = MLP(2, [16, 16, 1])
        for step in range(12_000):
            outs = [model(p)[0] for p in points]
            loss = sum((o + -y) * (o + -y) for o, y in zip(outs, labels))
            loss.backward()
            model.step(0.01)
            if step == 2_999:
                after_warm_up = resident()
        print(after_warm_up, resident())
        """
        )
    )
    assert result.returncode == 0, result.stderr
    after_warm_up, at_end = map(int, result.stdout.split())
    assert at_end - after_warm_up < 512 * 1024, (after_warm_up, at_end)


def under_address_sanitizer(run_python):
    probe = run_python("print('libasan' in open('/proc/self/maps').read())")
    return probe.stdout.strip() == "True"


@pytest.mark.slow
@reads_proc
def test_dropped_graph_gives_its_memory_back(run_python):
    # A chain of two million nodes, walked backward and dropped, twice: what
    # it took goes back to the system but for a small reserve, and the
    # second chain grows the process no further than the first.
    if under_address_sanitizer(run_python):
        pytest.skip("AddressSanitizer holds freed memory in quarantine")
    result = run_python(
        with_resident(
            """
        import gc
        from _korvel import Node

        def chain():
            c, x = Node(1.0), Node(0.0)
            for _ in range(2_000_000):
                x = x + c
            x.backward()
            return resident()

        before = resident()
        peaks, after = [], []
        for _ in range(2):
            peaks.append(chain())
            gc.collect()
            after.append(resident())
        print(before, *peaks, *after)
        """
        )
    )
    assert result.returncode == 0, result.stderr
    before, peak, second_peak, after, second_after = map(int, result.stdout.split())
    taken = peak - before
    assert taken > 50 * 2**20, "the chain should take tens of megabytes"
    assert after - before < taken / 3, (before, peak, after)
    assert second_peak <= peak + 4 * 2**20 and second_after <= after + 4 * 2**20


@pytest.mark.slow
@caps_address_space
def test_running_out_of_memory_is_a_memory_error(run_python):
    # With the address space capped, nodes run out first: the chain's Python
    # objects are freed as it grows. The error must leave the engine whole.
    if under_address_sanitizer(run_python):
        pytest.skip("AddressSanitizer reserves more address space than the cap allows")
    result = run_python(
        """
        import resource
        from _korvel import MLP, Node

        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        cap = in_use + 256 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        a = Node(1.0)
        c = a * 1.0
        x = Node(0.0)
        length = 0
        try:
            while True:
                x = c + x  # c first, so that a pass marks it before going down
                length += 1
        except MemoryError:
            pass
        # The pass needs memory of its own, so it may fail too; then it must
        # leave no node marked as visited, or a later pass would skip c's rule.
        try:
            x.backward()
        except MemoryError:
            pass
        walked = a.grad()
        print(length, x.data(), walked)
        x = None
        c.backward()
        print(a.grad() - walked)
        model = MLP(2, [4, 1])
        out = model([Node(1.0), Node(2.0)])[0]
        out.backward()
        print(out.op(), len(model.parameters()))
        """
    )
    assert result.returncode == 0, result.stderr
    chain, from_c, network = result.stdout.splitlines()
    length, value, walked = chain.split()
    assert int(length) > 1_000_000
    assert float(value) == float(int(length))
    assert float(walked) in (0.0, float(value))
    assert float(from_c) == 1.0
    assert network.split() == ["LeakyReLU", "17"]


@pytest.mark.slow
@caps_address_space
@pytest.mark.parametrize("make", ["Node(0.5)", "a * 1.0"], ids=["Node(value)", "an operation's result"])
def test_objects_refused_for_want_of_memory_leave_the_others_whole(run_python, make):
    # The address space is let out 3 MiB at a time, as each MemoryError
    # comes, so that every allocation a new object needs fails in turn: a
    # block of nodes, the list, and the map from nodes to their objects as it
    # doubles past 3 MiB, and the interpreter's own memory for the objects.
    if under_address_sanitizer(run_python):
        pytest.skip("AddressSanitizer reserves more address space than the cap allows")
    result = run_python(
        f"""
        import resource
        from _korvel import Node

        a = Node(0.5)
        kept, refusals = [], 0
        with open("/proc/self/statm") as statm:
            limit = int(statm.read().split()[0]) * resource.getpagesize() + 2**20
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        while len(kept) < 1_200_000:
            try:
                kept.append({make})
            except MemoryError:
                refusals += 1
                limit += 3 * 2**20
                resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        assert all(node.data() == 0.5 for node in kept)
        assert all((node * 1.0).prev()[0] is node for node in kept[::7])
        print(refusals)
        """
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 0


@pytest.mark.parametrize(
    "make",
    ["Node(1.5)", "Node.__new__(Node)", "Sub(1.5)", "MLP(3, [4, 2])", "model(x)", "a + a", "model(x)[0].prev()"],
)
def test_interpreter_out_of_memory_is_a_memory_error(run_python, make):
    # The interpreter's n-th allocation fails, for n = 0, 1, 2, ... until the
    # expression gets through: each first use (a class's first object) is
    # met by a failure at every point. NumPy's first use runs NumPy's own
    # Python code, which the interpreter (3.13) does not always run to a
    # MemoryError then: it is made before, and its failure tested below.
    pytest.importorskip("_testcapi")
    result = run_python(
        f"""
        import _testcapi
        import numpy as np
        from _korvel import MLP, Node

        class Sub(Node):
            pass

        a, model, x = Node(2.0), MLP(3, [4, 2]), np.ones(3, np.float32)
        MLP(3, [1])(x)
        refusals = 0
        while True:
            _testcapi.set_nomemory(refusals, 0)
            try:
                made = {make}
                break
            except MemoryError:
                refusals += 1
            finally:
                _testcapi.remove_mem_hooks()
        out = model(x)
        (out[0] * a + Sub(1.0)).backward()
        print(refusals, a.grad() == out[0].data(), type(Sub(3.0) + 1.0).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    refusals, grad_right, sum_type = result.stdout.split()
    assert int(refusals) > 0
    assert (grad_right, sum_type) == ("True", "Node")


def test_first_array_call_with_numpy_failing_raises_its_error(run_python):
    # The first call on an array loads NumPy's C interface, which runs NumPy's
    # Python code; an error there is the call's error, and the next call loads it.
    result = run_python(
        """
        import numpy as np
        from _korvel import MLP

        model, x = MLP(3, [2]), np.ones(3, np.float32)
        version, np.__version__ = np.__version__, None
        try:
            model(x)
        except Exception as error:
            print(type(error).__name__)
        np.__version__ = version
        print(len(model(x)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[1] == "2" and result.stdout.split()[0].endswith("Error"), result.stdout


@pytest.mark.slow
@caps_address_space
def test_demo_runs_in_a_4_gib_address_space(run_python, run_program, tmp_path):
    if under_address_sanitizer(run_python):
        pytest.skip("AddressSanitizer reserves more address space than the cap allows")
    demo = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
    limit = 4 * 2**30

    def cap_address_space():
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    result = run_program([sys.executable, str(demo)], cwd=tmp_path, timeout=600, preexec_fn=cap_address_space)
    assert result.returncode == 0, result.stderr


def test_threads_training_their_own_networks(run_python):
    # The result lists of the network classes are shared by the whole process
    # and rely on the interpreter lock; switching threads as often as
    # possible must not mix one network's results into another's.
    result = run_python(
        """
        import sys
        import threading
        import numpy as np
        from _korvel import MLP

        f32 = np.float32
        sys.setswitchinterval(1e-6)
        errors = []

        def forward(params, nin, sizes, xs):
            acts, pos = [f32(v) for v in xs], 0
            for size in sizes:
                outs = []
                for _ in range(size):
                    acc = f32(params[pos + len(acts)])
                    for w, a in zip(params[pos:pos + len(acts)], acts):
                        acc = acc + f32(w) * a
                    outs.append(acc if acc > 0 else acc * f32(0.2))
                    pos += len(acts) + 1
                acts = outs
            return acts

        def train(seed, nin, sizes):
            try:
                rng = np.random.default_rng(seed)
                mlp = MLP(nin, sizes)
                params = mlp.parameters()
                for _ in range(300):
                    xs = rng.uniform(-1, 1, nin).astype(np.float32)
                    outs = mlp(xs)
                    assert [o.data() for o in outs] == forward([p.data() for p in params], nin, sizes, xs)
                    sum(o * o for o in outs).backward()
                    before = [(f32(p.data()), f32(p.grad())) for p in params]
                    mlp.step(0.01)
                    assert [p.data() for p in params] == [d - f32(f32(0.01) * g) for d, g in before]
                    assert all(a is b for a, b in zip(mlp.parameters(), params))
            except Exception as e:
                errors.append(repr(e))

        shapes = [(2, [4, 1]), (3, [2, 2]), (1, [5]), (4, [3, 3, 2])]
        threads = [threading.Thread(target=train, args=(i, nin, sizes)) for i, (nin, sizes) in enumerate(shapes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(errors)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# The sub-interpreter reports the outcome of its import on the shared
# standard output, since nothing but text crosses between interpreters.
# Each module's import in a sub-interpreter: _korvel's, and korvel._native's
# from the same file, as the package loads it.
SUB_INTERPRETER_IMPORTS = {
    "_korvel": "import _korvel",
    "korvel._native": """
import importlib.machinery, importlib.util
origin = importlib.util.find_spec("_korvel").origin
loader = importlib.machinery.ExtensionFileLoader("korvel._native", origin)
where = importlib.util.spec_from_file_location("korvel._native", origin, loader=loader)
loader.exec_module(importlib.util.module_from_spec(where))
""",
}


def sub_interpreter_import(module):
    return f"""
import sys
try:
{textwrap.indent(SUB_INTERPRETER_IMPORTS[module].strip(), "    ")}
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported")
sys.stdout.flush()
"""


@pytest.mark.parametrize("module", SUB_INTERPRETER_IMPORTS)
@pytest.mark.parametrize("kind", ["isolated", "legacy"])
@pytest.mark.parametrize("main_first", [False, True], ids=["sub first", "main first"])
def test_sub_interpreter_import_is_refused_at_once(run_python, module, kind, main_first):
    # Each module refuses every sub-interpreter itself (and from 3.12 on,
    # Python refuses it in an isolated one too, from pybind11's mark). In a
    # legacy sub-interpreter, the only kind before 3.12, the import without
    # the module's checks waited for the interpreter lock forever on 3.10 and
    # 3.11, and went through on 3.13. The main interpreter imports and uses
    # the module before or after.
    result = run_python(
        f"""
        try:
            import _interpreters as interpreters  # 3.13 and later
            sub = interpreters.create({kind!r})
        except ImportError:
            import _xxsubinterpreters as interpreters
            sub = interpreters.create(isolated={kind == "isolated"})
        if {main_first}:
            import korvel
        interpreters.run_string(sub, {sub_interpreter_import(module)!r})
        interpreters.destroy(sub)
        import korvel
        print(korvel.weights(korvel.Neuron(0)))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"ImportError: module {module} does not support loading in subinterpreters",
                                          "[0.]"]


@pytest.mark.parametrize("module", SUB_INTERPRETER_IMPORTS)
def test_import_without_the_interpreter_lock_is_refused(run_python, module):
    # A free-threaded interpreter told to keep its lock off answers False
    # here; any other interpreter answers True or lacks the function. The
    # refused import leaves nothing behind: with the lock on, it goes through.
    result = run_python(
        f"""
        import sys
        sys._is_gil_enabled = lambda: False
        exec({sub_interpreter_import(module)!r})
        sys._is_gil_enabled = lambda: True
        exec({sub_interpreter_import(module)!r})
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"ImportError: module {module} needs the global interpreter lock, and this interpreter runs without it; "
        "run Python with the lock on (PYTHON_GIL=1 or python -X gil=1)",
        "imported",
    ]


# A finaliser of cyclic garbage runs inside whichever allocation starts a
# collection, and so can run while a list of nodes is being turned into a
# Python list. The j-th allocation after the set-up starts it; j goes over
# the first few, the list's own among them.
FINALISER_DURING_RESULT = """
import gc
from _korvel import Layer, Node

a, b = Node(2.0), Node(3.0)
big, small = Layer(1, 3), Layer(1, 40)
state = {{}}

class Trap:
    def __del__(self):
        {finaliser}

gc.set_threshold(1000)
for j in range(8):
    n = state["n"] = a * b
    params = Layer.parameters(big)
    pad = []
    gc.collect()
    t = Trap(); t.me = t; del t
    while gc.get_count()[0] < 1000 - j:
        pad.append([])
    out = {call}
    assert {check}, (j, len(out))
print("ok")
"""


@pytest.mark.parametrize(
    "finaliser, call, check",
    [
        # the finaliser cuts the node loose: the result is the inputs before or after
        ('state["n"].clear_prev()', "Node.prev(n)", "out == [] or (len(out) == 2 and out[0] is a and out[1] is b)"),
        # the finaliser lists another layer's parameters into the shared list
        ("Layer.parameters(small)", "Layer.parameters(big)", "len(out) == 6 and all(x is y for x, y in zip(out, params))"),
    ],
    ids=["prev", "parameters"],
)
def test_finaliser_during_result_conversion(run_python, finaliser, call, check):
    result = run_python(FINALISER_DURING_RESULT.format(finaliser=finaliser, call=call, check=check))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
