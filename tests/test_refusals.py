"""The package's refusals of arguments of the wrong kind or out of range: a
TypeError or ValueError that says what the argument takes, raised before
anything is drawn, built or changed."""
import numpy as np
import pytest

import korvel
from korvel import MLP, Node

X = Node(1.5)

# (call, exception, words of its message)
REFUSALS = {
    "to_dot of a number": (lambda: korvel.to_dot(1.0), TypeError, "to_dot takes the Node .* not float"),
    "draw of None": (lambda: korvel.draw(None), TypeError, "draw takes the Node .* not NoneType"),
    "names as a list": (lambda: korvel.to_dot(X, names=[1, 2]), TypeError, "names is a mapping .* not list"),
    "max_nodes as text": (lambda: korvel.draw(X, max_nodes="5"), TypeError, "max_nodes is an int, not str"),
    "max_nodes as a bool": (lambda: korvel.draw(X, max_nodes=True), TypeError, "max_nodes is an int, not bool"),
    "gradcheck at a subnormal": (lambda: korvel.gradcheck(lambda a: a * a, [1e-45]), ValueError,
                                 r"input 0 is 1\.4\d*e-45: a step .* rounds back to it"),
    "a seed of True": (lambda: korvel.init_weights(MLP(1, [1]), True), TypeError, "seed as an int, not bool"),
    "Adam with eps 0": (lambda: korvel.optim.Adam(MLP(1, [1]), eps=0.0), ValueError, "eps must be above 0"),
    "AdamW with eps 0": (lambda: korvel.optim.AdamW(MLP(1, [1]), eps=0.0), ValueError, "eps must be above 0"),
}


@pytest.mark.parametrize("call, error, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_with_what_the_argument_takes(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_state_of_either_byte_order_is_loaded():
    model = MLP(1, [2])
    korvel.init_weights(model, 3)
    sgd = korvel.optim.SGD(model, lr=0.1, momentum=0.9)
    buffer = np.array([0.5, -1.0, 2.0, 0.25], dtype=">f4")
    sgd.load_state_dict({"momentum_buffer": buffer})
    assert sgd.state_dict()["momentum_buffer"].tolist() == buffer.tolist()
