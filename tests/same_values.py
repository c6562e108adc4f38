"""The deep comparison of a loaded result with what pickle.load gives, shared by the
result-file tests."""

import numpy as np


def same(got, want):
    """Equal values of the same types all the way down, arrays equal byte for byte
    (objects compared one by one) with equal dtypes."""
    if type(got) is not type(want):
        return False
    if isinstance(want, np.ndarray):
        if (got.dtype, got.shape, got.dtype.metadata) != (want.dtype, want.shape, want.dtype.metadata):
            return False
        return same(got.tolist(), want.tolist()) if want.dtype.hasobject else got.tobytes() == want.tobytes()
    if isinstance(want, np.void):
        return got.dtype == want.dtype and same(got.tolist(), want.tolist())
    if isinstance(want, (list, tuple)):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return list(got) == list(want) and all(same(got[k], want[k]) for k in want)
    return got == want
