"""Draws one neuron's expression after a reverse pass, its nodes named and
its parameters marked, into korvel-graph.svg and korvel-graph.dot in the
current directory. The SVG is laid out by Graphviz's dot when it is
installed, else by the Python package grandalf."""
import korvel

x0, x1 = korvel.Node(0.5), korvel.Node(-1.5)
neuron = korvel.Neuron(2)
w0, w1, bias = neuron.parameters()
out = neuron([x0, x1])  # relu(bias + w0 * x0 + w1 * x1)
out.backward()

print(f"wrote {korvel.draw(out, 'korvel-graph.dot', names=locals(), params=neuron).resolve()}")
try:
    svg = korvel.draw(out, "korvel-graph.svg", names=locals(), params=neuron)
    print(f"wrote {svg.resolve()}")
except ImportError as missing:
    print(f"SVG skipped: {missing}")
