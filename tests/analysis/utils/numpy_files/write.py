"""Writes the result files that test_numpy_files.py reads: for each pickle protocol
0 to 5, one file holding a dict of numpy values, named after the numpy that wrote it
(numpy-VERSION-protocol-N.pkl). Run by hand with the numpy in question:

    python write.py OUTDIR

The values are those of NUMPY_VALUES in test_pkl_and_parameter_service.py, with
nothing random and fewer items, so that a file stays a few KB and writing again gives
the same bytes. numpy 1.26.4 and 2.4.6 make every one of them."""

import pickle
import sys
import warnings
from pathlib import Path

import numpy as np


def filled(dtype, items):
    """An array of dtype holding items, made from zeros and set item by item, so that
    the bytes no field covers stay zero."""
    array = np.zeros(len(items), dtype=dtype)
    for i, item in enumerate(items):
        array[i] = item
    return array


def long_doubles(items):
    """items as long doubles, the bytes the format leaves unused set to zero: numpy
    copies them from wherever it put the value first, so they change from run to run."""
    array = np.array(items, dtype=np.longdouble)
    if np.finfo(np.longdouble).nmant == 63:  # x87 extended precision: 10 bytes of 12 or 16
        array.view(np.uint8).reshape(len(items), -1)[:, 10:] = 0
    return array


def values():
    """The values a result file holds and those numpy pickles in its own ways."""
    objects = np.array([1, "x", None, [1, 2], {"a": 1}], dtype=object)
    of_arrays = np.empty(2, dtype=object)
    of_arrays[:] = [np.arange(3), np.arange(2.0)]
    with warnings.catch_warnings():
        # Dates without a unit: numpy 2.5 deprecates them, yet files hold them.
        warnings.simplefilter("ignore", DeprecationWarning)
        generic_dates = np.array(["NaT"], dtype="M8")
        generic_times = [np.array(["NaT"], dtype=code) for code in ("m8", ">M8", ">m8")]
    # An aligned struct's subarray of a struct, aligned (made from its description) or
    # not, and subarrays of an aligned struct: numpy 1 gives them the aligned flag, which
    # numpy 2 reads without.
    pair = [("a", "u1"), ("b", "f8")]
    aligned_pair = np.dtype(pair, align=True)
    of_aligned = np.dtype((aligned_pair, (3,)))
    return {
        "float64": np.linspace(0, 1, 5),
        "2-d": np.arange(12.0).reshape(3, 4),
        "transposed": np.arange(12.0).reshape(3, 4).T,
        "fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        "strided": np.arange(20.0)[::3],
        "strided-2-d": np.arange(24).reshape(4, 6)[::2, 1::2],
        "0-d": np.array(3.5),
        "0-d-object": np.array(None, dtype=object),
        "empty": np.zeros((0, 3)),
        "empty-object": np.empty((2, 0), dtype=object),
        "object": objects,
        "object-2-d": np.array([[1, "a"], [None, 2.5]], dtype=object),
        "object-strided": objects[::2],
        "object-of-arrays": of_arrays,
        # More items than pickle puts in one batch of appends (1000).
        "many-objects": np.array([None] * 1000 + list(range(10)), dtype=object),
        # More bytes than the short forms of bytes and strings hold (255).
        "large": np.linspace(-1, 1, 40),
        "byteswapped": np.arange(3, dtype=">f8"),
        "complex64": np.zeros(3, np.complex64) + 1j,
        "float16": np.arange(3, dtype=np.float16),
        "longdouble": long_doubles([0, 1.5, -2]),
        "texts": np.array(["Q1", "Q22"]),
        "byteswapped-texts": np.array(["ab"], dtype=">U3"),
        "bytes": np.array([b"ab", b"c"]),
        "dates": np.array(["2024-05-01", "NaT"], dtype="M8[D]"),
        "durations": np.array([3, 4], dtype=">m8[3ms]"),
        "generic-dates": generic_dates,
        "generic-times": generic_times,
        "generic-dates-field": np.array([("NaT", "NaT")], dtype=[("t", "M8"), ("d", ">m8")]),
        "structured": filled([("x", "f8"), ("n", "i4")], [(0.5, 1), (-1.0, 2)]),
        "aligned": filled(np.dtype([("x", "u1"), ("y", "f8")], align=True), [(1, 2.5), (3, 4.5)]),
        "aligned-subarray": filled(np.dtype([("x", "u1"), ("s", pair, (2,))], align=True),
                                   [(1, [(2, 0.5), (3, 1.5)]), (4, [(5, -1.0), (6, 2.0)])]),
        "aligned-packed-subarray": filled(np.dtype([("x", "u1"), ("s", np.dtype(pair), (2,))], align=True),
                                          [(1, [(2, 0.5), (3, 1.5)])]),
        "nested-aligned": filled(np.dtype([("x", "u1"), ("p", aligned_pair), ("s", of_aligned, (2,))], align=True),
                                 [(1, (2, 0.5), [[(3, 1.5)] * 3] * 2)]),
        "aligned-subarrays": [of_aligned, np.dtype((of_aligned, (2,))),
                              np.dtype(([("a", "u1"), ("o", "O")], (2,)), align=True)],
        "structured-object": np.array([(1, "a"), (2, None)], dtype=[("n", "i4"), ("o", "O")]),
        "nested": filled([("p", [("x", "f4"), ("y", ">i2")]), ("s", "f8", (2, 3))],
                         [((1.5, 2), np.arange(6.0).reshape(2, 3)), ((-1, 3), np.ones((2, 3)))]),
        "titles-offsets": filled({"names": ["a", "b"], "formats": ["f8", "u1"], "offsets": [8, 0],
                                  "titles": ["T", None], "itemsize": 24}, [(1.0, 2), (3.0, 4)]),
        "object-subarray": np.array([((1, "b"),)], dtype=[("a", "O", (2,))]),
        # numpy's getter gives a subarray of subarrays as one array of the shapes joined.
        "object-and-nested-subarray": filled([("o", "O"), ("x", np.dtype(("f8", (2,))), (3,)),
                                              ("y", ("O", (2,)), (2,))],
                                             [("a", np.ones((3, 2)), [[1, "b"], [None, 2.5]])]),
        "metadata": np.arange(2.0, dtype=np.dtype("f8", metadata={"unit": "Hz"})),
        "scalars": [np.float64(0.5), np.float32(2), np.int64(3), np.bool_(True), np.complex128(1j),
                    np.datetime64("2024-01-01"), np.str_("x"), np.bytes_(b"y")],
        "record": filled([("x", "f8"), ("y", "i4")], [(1.5, 7)])[0],
        "object-record": np.array([(1, "a")], dtype=[("n", "i4"), ("o", "O")])[0],
        "dtypes": [np.dtype("f8"), np.dtype([("a", "O")]), np.dtype(("f8", (2, 2))), np.dtype(">c16"),
                   np.dtype("M8[us]")],
    }


def main(outdir):
    out = Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    result = values()
    for protocol in range(6):
        path = out / f"numpy-{np.__version__}-protocol-{protocol}.pkl"
        path.write_bytes(pickle.dumps(result, protocol=protocol))
        print(f"{path}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python write.py OUTDIR")
    main(sys.argv[1])
