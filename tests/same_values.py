"""The deep comparison of a loaded result with what pickle.load gives, and numpy's own
rebuilders, shared by the result-file tests."""

import numpy as np

# numpy's rebuilders of arrays, scalars and arrays over bytes, as numpy's own reductions
# name them (numpy 2 keeps them under numpy._core, numpy 1 under numpy.core).
reconstruct = np.zeros(1).__reduce__()[0]
scalar = np.float64(0).__reduce__()[0]
frombuffer = np.zeros(1).__reduce_ex__(5)[0]


def same(got, want):
    """Equal values of the same types all the way down, arrays equal byte for byte
    (objects compared one by one) with dtypes of the same state (flags, alignment and
    metadata included, which dtype equality leaves out)."""
    if type(got) is not type(want):
        return False
    if isinstance(want, np.ndarray):
        if (got.shape, got.dtype.__reduce__()) != (want.shape, want.dtype.__reduce__()):
            return False
        return same(got.tolist(), want.tolist()) if want.dtype.hasobject else got.tobytes() == want.tobytes()
    if isinstance(want, np.dtype):
        return got.__reduce__() == want.__reduce__()
    if isinstance(want, np.void):
        return got.dtype.__reduce__() == want.dtype.__reduce__() and same(got.tolist(), want.tolist())
    if isinstance(want, (list, tuple)):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return list(got) == list(want) and all(same(got[k], want[k]) for k in want)
    return got == want
