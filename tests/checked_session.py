"""A short session for memcheck: every operation, a few training steps of
the demo network on lists and arrays, calls on arrays built on demand, two
threads training at once, the error paths, a long chain, and the package's
native layer (functions, losses, weights, zero_grad, optimizers), with
everything dropped before exit."""
import gc
import threading

import numpy as np

import _korvel as K


def expressions():
    a, b = K.Node(1.5), K.Node(-0.5)
    e = (a + b) * (a - b) / (b ** 2.0) + a ** K.Node(2.0) + (-a).relu() + 2.0 * a + 3.0 + b * 4.0
    e = e + a.__radd__(b) + a.__rmul__(b) + a.__rsub__(b) + a.__rtruediv__(b)
    e = e + 3 + 2 * a + a ** 2 + True + np.float32(0.5) * a + a * np.float64(0.25) + a ** np.float32(2)
    e.backward()
    e.backward()
    e.clear_prev()
    e.backward()


def chain(length):
    x = K.Node(0.5)
    for _ in range(length):
        x = (x * 1.0 + 0.0).relu()
    x.backward()


def training(steps):
    model = K.MLP(2, [16, 16, 1])
    points = np.array([[0.5, -1.0], [1.0, 0.25], [-0.75, 0.5], [0.0, 1.0]], dtype=np.float32)
    labels = [1.0, -1.0, 1.0, -1.0]
    for step in range(steps):
        outs = [model(p)[0] if step % 2 else model([K.Node(v) for v in p])[0] for p in points]
        loss = sum((o + -y) * (o + -y) for o, y in zip(outs, labels))
        loss.backward()
        model.step(0.05)
    model.zero_grad()
    repr(model)


def fused_calls():
    # Built by prev(), by a second pass, after clear_prev on an output, and
    # walked beside a penalty over the parameters; one network dropped
    # before its calls.
    model = K.MLP(3, [4, 2])
    x = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    a, b, c = model(x), model(x * 2.0), model(x * -1.0)
    a[1].clear_prev()
    loss = a[0] * b[1] + c[0] + sum(p * p for p in model.parameters())
    loss.backward()
    b[0].prev()
    loss.backward()
    c[1].backward()
    model.step(0.1)
    other = K.MLP(3, [2, 2, 1])
    d = other(x)
    del other
    d[0].backward()
    d[0].prev()


def networks():
    neuron, layer = K.Neuron(3, nonlin=False), K.Layer(3, 2)
    xs = [K.Node(1.0), K.Node(2.0), K.Node(3.0)]
    neuron(xs).backward()
    sum(layer(xs)).backward()
    neuron.clear_weights()
    layer.clear_neurons()
    layer.input_size(1)
    repr(neuron), repr(layer), neuron.parameters(), layer.parameters()


def errors():
    model = K.MLP(2, [3])
    for bad in ([K.Node(1.0)], [K.Node(1.0), None], np.zeros((2, 2), np.float32), [1.0, 2.0, 3.0], "x"):
        try:
            model(bad)
        except (TypeError, ValueError):
            pass
    # Operands the registered overloads decide on, a result or an error.
    a = K.Node(1.0)
    for other in (10**400, "x", None, np.float16(1)):
        for operation in (lambda: a + other, lambda: other * a, lambda: a ** other, lambda: a - other):
            try:
                operation()
            except TypeError:
                pass
    for make in (lambda: K.Neuron(-1), lambda: K.Layer(2, -2), lambda: K.MLP(2, []), lambda: K.Layer(1, 1).input_size(5)):
        try:
            make()
        except (ValueError, IndexError):
            pass


def native_layer():
    import korvel

    model = korvel.MLP(3, [4, 3])
    korvel.init_weights(model, 3)
    x = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    for make in (korvel.optim.SGD(model, lr=0.05), korvel.optim.SGD(model, lr=0.05, momentum=0.9, nesterov=True,
                                                                      weight_decay=0.01),
                 korvel.optim.Adam(model, lr=0.01, weight_decay=0.01), korvel.optim.AdamW(model, lr=0.01)):
        for step in range(3):
            make.zero_grad()
            outputs = model(x) if step % 2 else model([K.Node(float(v)) for v in x])
            loss = korvel.cross_entropy(outputs, 1) + korvel.mse(outputs, [0.5, K.Node(-0.5), 1])
            loss = loss + sum(f(o) for f, o in zip((korvel.exp, korvel.tanh, korvel.sigmoid), outputs))
            loss = loss + korvel.log(korvel.softmax(outputs)[2])
            loss.backward()
            korvel.zero_grad(loss)
            loss.backward()
            make.step()
    korvel.set_weights(model, korvel.weights(model) * 0.5)
    korvel.gradients(model)
    # Refused steps put back every parameter they had set.
    finite = korvel.weights(model)
    for refused in (korvel.optim.SGD(model, lr=0.05), korvel.optim.Adam(model)):
        korvel.cross_entropy(model(x), 1).backward()
        korvel.set_weights(model, np.where(np.arange(finite.size) == 7, np.inf, finite).astype(np.float32),
                           allow_nonfinite=True)
        try:
            refused.step()
        except ValueError:
            pass
    korvel.set_weights(model, finite)
    for bad in (np.zeros(3, np.float32), np.zeros(31, np.float64)):
        try:
            korvel.set_weights(model, bad)
        except (TypeError, ValueError):
            pass


expressions()
chain(10000)
training(20)
fused_calls()
threads = [threading.Thread(target=training, args=(5,)) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
networks()
errors()
native_layer()
gc.collect()
print("memcheck session done")
