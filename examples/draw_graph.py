"""Draws a one-neuron expression after a reverse pass into korvel-graph.dot
and, when Graphviz's dot is installed, korvel-graph.svg, in the current
directory."""
import korvel

# relu(w0 * x0 + w1 * x1 + b)
x0, x1, w0, w1, b = (korvel.Node(v) for v in (0.5, -1.5, 2.0, 0.25, 0.1))
out = (w0 * x0 + w1 * x1 + b).relu()
out.backward()

written = korvel.draw(out, "korvel-graph.dot")
for path in written:
    print(f"wrote {path.resolve()}")
if len(written) == 1:
    print("SVG skipped: Graphviz's dot is not installed (Debian: apt-get install graphviz)")
