"""The rectifier's slope: what every neuron of a network multiplies a sum
that is not positive by (src/engine/rules.h), as the float32 it computes in."""
import numpy as np

SLOPE = np.float32(0.2)
