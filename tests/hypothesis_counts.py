"""Example counts for the property-based tests. They are modest so that the
suite stays quick; KORVEL_HYPOTHESIS_SCALE=N multiplies every count by N for a
longer search."""
import os

from hypothesis import settings

SCALE = int(os.environ.get("KORVEL_HYPOTHESIS_SCALE", "1"))


def examples(count, **options):
    """Settings for `count` examples (times the scale). No deadline: under the
    sanitizers every example runs several times slower."""
    return settings(max_examples=count * SCALE, deadline=None, print_blob=True, **options)
