"""The 32-bit Mersenne Twister, MT19937, as each neuron's own generator
draws its weights: 624 words of state seeded from one 32-bit value, and the
standard tempering of each output."""
from __future__ import annotations

WORDS = 624
SHIFT = 397  # the word each twist mixes in, this many ahead
MASK = 0xFFFFFFFF


class MT19937:
    def __init__(self, seed: int) -> None:
        state = [seed & MASK]
        for i in range(1, WORDS):
            state.append((1812433253 * (state[-1] ^ (state[-1] >> 30)) + i) & MASK)
        self.state = state
        self.index = WORDS  # the first output twists the seeded state

    def outputs(self, count: int) -> list[int]:
        """The next count 32-bit outputs."""
        return [self.next_output() for _ in range(count)]

    def next_output(self) -> int:
        if self.index == WORDS:
            self.twist()
        y = self.state[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def twist(self) -> None:
        state = self.state
        for i in range(WORDS):
            # The top bit of this word and the low 31 bits of the next.
            y = (state[i] & 0x80000000) | (state[(i + 1) % WORDS] & 0x7FFFFFFF)
            state[i] = state[(i + SHIFT) % WORDS] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0
