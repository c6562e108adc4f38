"""Result files as pickle opcode programs: every kind of value the result reader makes, in
every place a result holds a value, at every protocol, written by pickle's own writer (and
numpy's own reductions, and reductions of the generator's own for the forms numpy's never
make), with hand-built files for the opcodes pickle's writer never writes; and families
of files that grow with one number, for finding the costliest file the reader still
accepts.

Each program is a file pickle.load reads safely, as pickle.load reads it with the
extension codes of EXTENSION_SETUP registered; but for the two that make an object with
NEWOBJ and NEWOBJ_EX, which the reader refuses by design, the reader's answer must be
what get_pkl_content's steps give with pickle.load.

    corpus()                 every program
    programs(group)          the programs of one value kind, of many items of one kind at
                             their widest, or of the hand-built opcodes
    FAMILIES                 the families of files near the budget
    search(family_id)        the largest parameter of a family the reader accepts
"""

from __future__ import annotations

import collections
import contextlib
import datetime
import io
import itertools
import json
import os
import pickle
import pickletools
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

import numpy as np

from hostile_files import MOST_DIMENSIONS
from support import child_environment, with_memory_cap

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
STRING_DTYPE = getattr(getattr(np, "dtypes", None), "StringDType", None)

# Extension codes for allowed globals, one for each width of EXT: the child registers them
# first (copyreg's registry is where the reader looks codes up).
EXTENSIONS = {0x7E: ("builtins", "complex"), 0x4242: ("datetime", "timedelta"),
              0x1F2E3D4C: ("collections", "OrderedDict")}
EXTENSION_SETUP = "import copyreg\n" + "".join(
    f"copyreg.add_extension({module!r}, {name!r}, {code:#x})\n" for code, (module, name) in EXTENSIONS.items())


@dataclass(frozen=True)
class Program:
    id: str
    data: bytes
    setup: str = EXTENSION_SETUP
    # Whether the reader answers as get_pkl_content's steps do with pickle.load: all but the
    # files that make an object with NEWOBJ or NEWOBJ_EX, which it refuses.
    as_pickle_loads_it: bool = True


# --- value kinds -------------------------------------------------------------------------------

UTC_PLUS_8 = datetime.timezone(datetime.timedelta(hours=8), "China Standard Time")


def _python_kinds():
    return {
        "none": lambda: None,
        "true": lambda: True,
        "false": lambda: False,
        "small-int": lambda: 7,
        "negative-int": lambda: -300,
        "int-of-four-bytes": lambda: 70000,
        "int-beyond-2**64": lambda: 2**64 + 1,
        "negative-int-beyond-2**64": lambda: -(2**70) - 5,
        "int-of-300-bytes": lambda: 2**2400 + 3,
        "float": lambda: 1.5,
        "float-tiny": lambda: -1.2345678901234567e-300,
        "float-infinite": lambda: float("inf"),
        "complex": lambda: complex(1.5, -2.0),
        "str-ascii": lambda: "Q1 frequency",
        "str-empty": lambda: "",
        "str-non-ascii": lambda: "频率 é",
        "str-astral": lambda: "𝔮 \U0001F600 \U000E0001",
        "str-long": lambda: "x" * 300,
        "bytes": lambda: b"\x00\xffab",
        "bytes-long": lambda: bytes(range(256)) * 2,
        "bytearray": lambda: bytearray(b"ab\x00"),
        "tuple": lambda: (1, "a", None),
        "empty-tuple": lambda: (),
        "tuple-of-four": lambda: (1, 2.5, "c", b"d"),
        "list": lambda: [1, [2.5, "x"], None],
        "empty-list": lambda: [],
        "dict": lambda: {"a": 1, 2: [3], (4, 5): "six"},
        "empty-dict": lambda: {},
        "set": lambda: {1, "a", (2, 3)},
        "empty-set": lambda: set(),
        "frozenset": lambda: frozenset({1, 2, "three"}),
        "ordered-dict": lambda: collections.OrderedDict([("b", 1), ("a", [2])]),
        "date": lambda: datetime.date(2024, 2, 29),
        "time": lambda: datetime.time(13, 5, 7, 123456),
        "time-aware": lambda: datetime.time(1, 2, 3, tzinfo=datetime.timezone.utc),
        "datetime-naive": lambda: datetime.datetime(2024, 1, 2, 3, 4, 5, 678901),
        "datetime-fixed-offset": lambda: datetime.datetime(2024, 1, 2, 3, 4, 5,
                                                           tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
        "datetime-named-zone": lambda: datetime.datetime(1999, 12, 31, 23, 59, tzinfo=UTC_PLUS_8),
        "datetime-folded": lambda: datetime.datetime(2024, 11, 3, 1, 30, fold=1),
        "timedelta": lambda: datetime.timedelta(days=-2, seconds=5, microseconds=7),
        "timezone": lambda: datetime.timezone(datetime.timedelta(hours=3)),
        "timezone-named": lambda: UTC_PLUS_8,
        "timezone-utc": lambda: datetime.timezone.utc,
    }


STRUCTURED = [("freq", "f8"), ("n", "i4"), ("name", "U4")]
ALIGNED = np.dtype([("a", "i1"), ("b", "f8"), ("c", "i2")], align=True)
TITLED = [(("Frequency in Hz", "freq"), "f8"), ("n", "i4")]
NESTED = [("a", [("b", "f8"), ("c", "i2")]), ("d", "u1")]
SUBARRAY = [("iq", "f4", (2, 3)), ("n", "i4")]
OBJECT_FIELD = [("freq", "f8"), ("label", "O")]
OBJECT_AND_TEXT = [("label", "O"), ("name", "U3"), ("x", "f8")]
PADDED = {"names": ["freq", "n"], "formats": ["f8", "i4"], "offsets": [0, 12], "itemsize": 24}
POINT = [("x", "f4"), ("y", "i2")]
ALIGNED_POINT = np.dtype([("x", "i1"), ("y", "f8")], align=True)
STRUCT_SUBARRAY = [("s", POINT, (2,)), ("n", "i4")]
TEXT_STRUCT_SUBARRAY = [("s", [("name", "U3"), ("x", "f8")], (2, 2)), ("n", "u1")]
ALIGNED_SUBARRAY = np.dtype([("a", "i1"), ("iq", "f4", (2, 3)), ("n", "i2")], align=True)
ALIGNED_STRUCT_SUBARRAY = np.dtype([("a", "i1"), ("s", POINT, (2,)), ("n", "i8")], align=True)
ALIGNED_SUBARRAY_OF_ALIGNED = np.dtype([("a", "i1"), ("s", ALIGNED_POINT, (2,)), ("n", "i2")], align=True)


def _dtypes():
    """The dtypes of the corpus, each with a few items of it for an array."""
    kinds = {
        "f8": ("f8", [0.5, -1.25, 3e-300]),
        "i4": ("i4", [1, -2, 2**31 - 1]),
        "b1": ("b1", [True, False]),
        "c16": ("c16", [1 + 2j, -0.5j]),
        "U8": ("U8", ["Q1", "频率", "𝔮"]),
        "S8": ("S8", [b"ab", b"\x00c"]),
        "V8": ("V8", [b"abcdefgh", b"01234567"]),
        "M8[D]": ("M8[D]", ["2024-01-02", "NaT"]),
        "m8[s]": ("m8[s]", [5, -3]),
        "O": ("O", ["a", None, 1.5, [1, 2]]),
        "longdouble": (np.longdouble, [1.5, -2]),
        "byte-swapped": (">f8", [1.5, 2.5]),
        "structured": (STRUCTURED, [(1.5, 2, "q1"), (-0.5, 3, "频")]),
        "aligned": (ALIGNED, [(1, 2.5, 3), (-1, 0.0, 7)]),
        "titles": (TITLED, [(6.1e9, 1), (5.9e9, 2)]),
        "nested": (NESTED, [((1.5, 2), 3), ((0.0, -1), 255)]),
        "subarray": (SUBARRAY, [(np.arange(6).reshape(2, 3), 1), (np.ones((2, 3)), 2)]),
        "object-field": (OBJECT_FIELD, [(1.5, "Q1"), (2.5, None)]),
        "object-and-text": (OBJECT_AND_TEXT, [([1, "x"], "abc", 0.5), (None, "", 1.0)]),
        "padded": (PADDED, [(0.25, 7), (0.5, 9)]),
        "metadata": (np.dtype("f8", metadata={"unit": "Hz"}), [1.0, 2.0]),
    }
    if STRING_DTYPE is not None:
        kinds["string"] = (STRING_DTYPE(), ["a", "bcd", "a text longer than sixteen bytes"])
        kinds["string-missing"] = (STRING_DTYPE(na_object=None), ["Q1", None, ""])
    return kinds


def _struct_subarray_dtypes():
    """Subarrays of structs, and aligned structs holding subarrays of either kind, each with a
    few items of it."""
    return {
        "struct-subarray": (STRUCT_SUBARRAY, [([(1.5, 2), (-0.5, 3)], 7), ([(0.0, -1), (2.5, 4)], 8)]),
        "text-struct-subarray": (TEXT_STRUCT_SUBARRAY,
                                 [([[("Q1", 1.5), ("频", 2.0)], [("𝔮", 0.0), ("", -1.0)]], 3)]),
        "aligned-subarray": (ALIGNED_SUBARRAY, [(1, np.arange(6).reshape(2, 3), 2), (-1, np.ones((2, 3)), 3)]),
        "aligned-struct-subarray": (ALIGNED_STRUCT_SUBARRAY, [(1, [(1.5, 2), (-0.5, 3)], 2**40),
                                                             (2, [(0, 0), (1, 1)], -1)]),
        "aligned-subarray-of-aligned-struct": (ALIGNED_SUBARRAY_OF_ALIGNED, [(1, [(1, 1.5), (-2, 2.5)], 9),
                                                                           (0, [(0, 0.0), (3, -1e300)], -9)]),
    }


# x86's long double: 80 bits of value in 16 bytes, the rest padding numpy leaves as it finds it.
LONGDOUBLE_PADDING = slice(10, None) if np.finfo(np.longdouble).nmant == 63 else slice(0, 0)


def _array(dtype, items):
    # Zeros first, and a long double's padding zeroed after its value: the padding of
    # aligned, padded and long double items then holds the same bytes in every run.
    array = np.zeros(len(items), dtype)
    for i, item in enumerate(items):
        array[i] = item
    if array.dtype == np.longdouble:
        array.view(np.uint8).reshape(len(items), -1)[:, LONGDOUBLE_PADDING] = 0
    return array


def _object_array(*items, shape=None):
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    return array if shape is None else array.reshape(shape)


class Rewritten:
    """A value that pickle's writer writes with the reduction given: for the forms of numpy's
    rebuilders that numpy's own reductions never make. pickle.load makes what the reduction
    makes; the objects it holds are memoized as pickle's writer memoizes any object, so that
    one of them held by several reductions is written once and fetched through the memo
    after."""

    def __init__(self, *reduction):
        self.reduction = reduction

    def __reduce__(self):
        return self.reduction


RECONSTRUCT = np.zeros(1).__reduce__()[0]
FROMBUFFER = np.zeros(1).__reduce_ex__(5)[0]
PERMUTATIONS_OF_3 = list(itertools.permutations(range(3)))
EMPTY_3_D = [(0, 2, 3), (2, 0, 3), (2, 3, 0)]


def _name(numbers):
    return "-".join(map(str, numbers))


def _block():
    return np.arange(24.0).reshape(2, 3, 4)


def _views_of_one_array():
    """Views of one array, each a slice, a reshape or a transpose of it: numpy writes each
    with a buffer of its own."""
    array = np.arange(12.0).reshape(3, 4)
    return {"whole": array, "rows": array[1:], "column": array[:, 1], "reshaped": array.reshape(2, 6),
            "transposed": array.T, "strided": array[::2, ::2], "3-d": array.reshape(2, 2, 3).transpose(2, 0, 1),
            "flat": array.ravel()}


BYTES_OF_48 = bytes(range(48))
TEXT_OF_6 = "aé频𝔮Q1".encode("utf-32-le")


def _views_of_one_bytes():
    """Arrays over one bytes object at different offsets, read-only as np.frombuffer makes
    them: numpy writes each with bytes of its own."""
    return [np.frombuffer(BYTES_OF_48, "f8", count=2, offset=0), np.frombuffer(BYTES_OF_48, "f8", count=2, offset=16),
            np.frombuffer(BYTES_OF_48, "<i4", offset=4), np.frombuffer(BYTES_OF_48, "u1", count=6, offset=40),
            np.frombuffer(BYTES_OF_48, "u1").reshape(4, 12)[:, ::5], np.frombuffer(TEXT_OF_6, "U2", offset=0),
            np.frombuffer(TEXT_OF_6, "U1", count=3, offset=12)]


def _over_one_buffer(buffer, layouts):
    """Arrays over one buffer as _frombuffer rebuilds them, the buffer written once and each
    array after the first fetching it through the memo (numpy's writer gives each array a
    buffer of its own): one for each (dtype, shape, order[, axis order]) of layouts."""
    return [Rewritten(FROMBUFFER, (buffer, np.dtype(dtype), *rest)) for dtype, *rest in layouts]


# Shapes, orders and axis orders over 48 bytes.
LAYOUTS_OF_48 = [("f8", (6,), "C"), ("<i4", (3, 4), "F"), ("u1", (2, 3, 8), "K", (2, 0, 1)),
                 ("<i2", (24,), "C"), ("u1", (4, 12), "K", (1, 0)), ("c16", (3,), "C")]
LAYOUTS_OF_TEXT = [("<U2", (3,), "C"), ("<U3", (2,), "C"), ("<U1", (2, 3), "K", (1, 0)), ("<U1", (3, 2), "F"),
                   ("<u4", (6,), "C")]


def _empty_over_frombuffer():
    """Arrays with an empty axis rebuilt by _frombuffer in Fortran order and with each axis
    order: numpy writes every empty array in C order, which the file need not keep to."""
    made = []
    for shape in EMPTY_3_D:
        made += _over_one_buffer(bytearray(), [("f8", shape, "F"), *(("f8", shape, "K", p) for p in PERMUTATIONS_OF_3)])
    return made


# One dtype's state, with metadata, built into several fresh dtypes: each dtype's BUILD
# takes the state fetched through the memo.
METADATA_STATE = np.dtype("f8", metadata={"unit": "Hz", "scale": (1, 2.5)}).__reduce__()[2]
STRUCTURED_METADATA = np.dtype(STRUCTURED, metadata={"source": "Q1"})
STRUCTURED_METADATA_STATE = STRUCTURED_METADATA.__reduce__()[2]


def _dtypes_of_one_state(state=METADATA_STATE, kind="f8", times=3):
    return tuple(Rewritten(np.dtype, (kind, False, True), state) for _ in range(times))


def _arrays_of_one_dtype_state():
    """Arrays, each with a fresh dtype built from one state with metadata."""
    return [Rewritten(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (2,), dtype, False, np.arange(2.0).tobytes()))
            for dtype in _dtypes_of_one_state()]


def _array_forms():
    """The dtypes of subarrays of structs, and the forms numpy writes for an array: C and
    Fortran order, each axis order of a 3-d array, strided views, empty axes at every place,
    0-d; several arrays over one buffer; one dtype state built again and again."""
    kinds = {
        "array-c-order-3-d": _block,
        "array-fortran-order-3-d": lambda: np.asfortranarray(_block()),
        "array-strided-1-d-reversed": lambda: np.arange(10.0)[::-2],
        "array-strided-2-d-rows": lambda: np.arange(30.0).reshape(5, 6)[::2],
        "array-strided-2-d-columns": lambda: np.arange(30.0).reshape(5, 6)[:, ::2],
        "array-strided-2-d-both": lambda: np.arange(30.0).reshape(5, 6)[::2, 1::3],
        "array-strided-2-d-transposed": lambda: np.arange(30.0).reshape(5, 6)[::2].T,
        "array-strided-text-2-d": lambda: np.array([["Q1", "频率", "𝔮", ""]] * 3, "U2")[:, ::2],
        "array-strided-structured": lambda: _array(STRUCTURED, [(1.5, 2, "q1"), (-0.5, 3, "频"), (0, 0, "")])[::2],
        "array-transposed-text": lambda: np.array([["Q1", "频率", "𝔮"], ["a", "", "bc"]], "U2").T,
        "array-transposed-structured-3-d": lambda: np.zeros((2, 1, 3), STRUCTURED).transpose(2, 0, 1),
        "array-0-d-structured": lambda: np.array((1.5, 2, "q1"), STRUCTURED),
        "array-0-d-text": lambda: np.array("频率", "U2"),
        "array-0-d-fortran-flag": lambda: np.asfortranarray(np.array(1.5)),
    }
    for name, (dtype, items) in _struct_subarray_dtypes().items():
        kinds[f"dtype-{name}"] = (lambda dtype=dtype: np.dtype(dtype))
        kinds[f"array-{name}"] = (lambda dtype=dtype, items=items: _array(dtype, items))
    kinds["scalar-struct-subarray"] = lambda: _array(STRUCT_SUBARRAY, [([(1.5, 2), (-0.5, 3)], 7)])[0]
    kinds["scalar-aligned-subarray-of-aligned-struct"] = lambda: _array(ALIGNED_SUBARRAY_OF_ALIGNED,
                                                                        [(1, [(1, 1.5), (-2, 2.5)], 9)])[0]
    for permutation in PERMUTATIONS_OF_3:
        kinds[f"array-transposed-{_name(permutation)}"] = (
            lambda permutation=permutation: np.transpose(_block(), permutation))
    for shape in EMPTY_3_D:
        kinds[f"array-empty-{_name(shape)}-c"] = lambda shape=shape: np.zeros(shape)
        kinds[f"array-empty-{_name(shape)}-fortran"] = lambda shape=shape: np.zeros(shape, order="F")
        kinds[f"array-empty-{_name(shape)}-transposed"] = lambda shape=shape: np.zeros(shape).transpose(1, 2, 0)
    kinds.update({
        # Several arrays over one buffer.
        "array-views-of-one-array": _views_of_one_array,
        "array-views-of-one-bytes": _views_of_one_bytes,
        "array-sharing-one-bytearray": lambda: _over_one_buffer(bytearray(BYTES_OF_48), LAYOUTS_OF_48),
        "array-sharing-one-bytes": lambda: _over_one_buffer(BYTES_OF_48, LAYOUTS_OF_48),
        "array-sharing-one-bytearray-held-too": lambda: (
            lambda buffer: {"buffer": buffer, "arrays": _over_one_buffer(buffer, LAYOUTS_OF_48)})(
            bytearray(BYTES_OF_48)),
        "array-of-text-sharing-one-bytes": lambda: _over_one_buffer(TEXT_OF_6, LAYOUTS_OF_TEXT),
        "array-of-text-sharing-one-bytearray": lambda: _over_one_buffer(bytearray(TEXT_OF_6), LAYOUTS_OF_TEXT),
        "array-empty-frombuffer-orders": _empty_over_frombuffer,
        # One dtype state with metadata, built again and again.
        "dtype-metadata-state-again": _dtypes_of_one_state,
        "dtype-structured-metadata-state-again": lambda: _dtypes_of_one_state(
            STRUCTURED_METADATA_STATE, STRUCTURED_METADATA.__reduce__()[1][0]),
        "array-metadata-state-again": _arrays_of_one_dtype_state,
    })
    return kinds


def _numpy_kinds():
    kinds = {}
    for name, (dtype, items) in _dtypes().items():
        kinds[f"dtype-{name}"] = (lambda dtype=dtype: np.dtype(dtype))
        kinds[f"array-{name}"] = (lambda dtype=dtype, items=items: _array(dtype, items))
    kinds.update({
        "array-2-d": lambda: np.arange(6.0).reshape(2, 3),
        "array-0-d": lambda: np.array(2.5),
        "array-0-d-object": lambda: np.array("held", dtype=object),
        "array-empty": lambda: np.zeros(0),
        "array-empty-object": lambda: np.empty(0, dtype=object),
        "array-fortran-order": lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        "array-non-contiguous": lambda: np.arange(10.0)[::3],
        "array-read-only": lambda: np.frombuffer(b"\x01\x02\x03\x04\x05\x06\x07\x08" * 2, "f8"),
        "array-object-2-d": lambda: _object_array("a", 1, None, (2, 3), shape=(2, 2)),
        "array-object-holding-an-array": lambda: _object_array(np.arange(3), "x"),
        "array-zero-length-axis": lambda: np.zeros((3, 0)),
        "array-many-dimensions": lambda: np.zeros((2,) + (1,) * (MOST_DIMENSIONS - 1)),
        "array-V0": lambda: np.zeros(4, "V0"),
        "scalar-float64": lambda: np.float64(2.5),
        "scalar-float32": lambda: np.float32(0.1),
        "scalar-int64": lambda: np.int64(-7),
        "scalar-uint8": lambda: np.uint8(200),
        "scalar-bool": lambda: np.bool_(True),
        "scalar-complex128": lambda: np.complex128(1 - 1j),
        "scalar-longdouble": lambda: _array(np.longdouble, [1.5])[0],
        "scalar-str": lambda: np.str_("频率"),
        "scalar-bytes": lambda: np.bytes_(b"ab"),
        "scalar-void": lambda: np.void(b"\x00\x01"),
        "scalar-record": lambda: _array(STRUCTURED, [(1.5, 2, "q1")])[0],
        "scalar-object-record": lambda: _array(OBJECT_FIELD, [(1.5, "Q1")])[0],
        "scalar-datetime64": lambda: np.datetime64("2024-01-02T03:04"),
        "scalar-timedelta64": lambda: np.timedelta64(5, "s"),
    })
    kinds.update(_array_forms())
    return kinds


KINDS = {**_python_kinds(), **_numpy_kinds()}


def hashable(value):
    """Whether the value pickle.load makes of value is hashable (a value of Rewritten's is
    what it makes)."""
    try:
        hash(pickle.loads(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)))
    except TypeError:
        return False
    return True


# --- many items at their widest ----------------------------------------------------------------

# Each value holds many items of one kind, each at its widest (the longest text, the most
# bytes, the most objects a use makes of it), so that what the reader counts for each such
# item outweighs all it counts besides: an item under-counted shows as a use beyond the
# file's count. Arrays hold 1000 items, the most numpy prints without summarising. Long
# texts and bytes are of characters and bytes that print as four (\x01), which no wider
# character scales.
MANY = 1000
LONG = 256
# Floats of 17 significant digits and a three-digit exponent, each one apart.
WIDE_FLOATS = [-1.2345678901234567e-300 * (1 + i / 2**40) for i in range(MANY)]
EARLIEST_OFFSET = datetime.timezone(-datetime.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999))


def _widest_array(dtype, item):
    return _array(dtype, [item] * MANY)


def _widest_kinds():
    kinds = {
        "nones": lambda: [None] * MANY,
        "bools": lambda: [False] * MANY,
        "machine-ints": lambda: [-(2**63) + i for i in range(MANY)],
        "ints-of-300-bytes": lambda: [-(2**2400) - i for i in range(MANY // 10)],
        "floats": lambda: list(WIDE_FLOATS),
        "complexes": lambda: [complex(x, x) for x in WIDE_FLOATS],
        "texts-unprintable-astral": lambda: ["\U000E0001" * 16 + str(i) for i in range(MANY)],
        "texts-escaped": lambda: ["\x01" * LONG + str(i) for i in range(MANY)],
        "bytes": lambda: [b"\x01" * LONG + i.to_bytes(2, "big") for i in range(MANY)],
        "bytearrays": lambda: [bytearray(b"\x01" * LONG + i.to_bytes(2, "big")) for i in range(MANY)],
        "tuples": lambda: [(i,) for i in range(MANY)],
        "lists": lambda: [[i] for i in range(MANY)],
        "empty-lists": lambda: [[] for _ in range(MANY)],
        # Containers of the cheapest values (the empty tuple is one object, reached again
        # and again; a deep copy copies a tuple only where it holds a value it copies, and
        # copies both tuples of a tuple that holds one): what the reader counts of the
        # container itself outweighs the rest.
        "empty-tuples": lambda: [()] * MANY,
        "tuples-of-tuples-of-empty-lists": lambda: [(([],),) for _ in range(MANY)],
        "dicts": lambda: [{i: None} for i in range(MANY)],
        "empty-dicts": lambda: [{} for _ in range(MANY)],
        "dicts-of-words": lambda: [{None: None, False: None, True: None} for _ in range(MANY)],
        "sets": lambda: [{i} for i in range(MANY)],
        "empty-sets": lambda: [set() for _ in range(MANY)],
        "sets-of-words": lambda: [{None, False, True} for _ in range(MANY)],
        "frozensets": lambda: [frozenset({i}) for i in range(MANY)],
        "empty-frozensets": lambda: [frozenset() for _ in range(MANY)],
        "ordered-dicts": lambda: [collections.OrderedDict([(i, None)]) for i in range(MANY)],
        "ordered-dicts-of-words": lambda: [collections.OrderedDict.fromkeys([None, False, True])
                                           for _ in range(MANY)],
        "datetimes": lambda: [datetime.datetime(9999, 12, 31, 23, 59, 59, i, fold=1, tzinfo=EARLIEST_OFFSET)
                              for i in range(MANY)],
        "timedeltas": lambda: [datetime.timedelta(days=-999999999, seconds=i, microseconds=999999)
                               for i in range(MANY)],
        "numpy-float64-scalars": lambda: [np.float64(x) for x in WIDE_FLOATS],
        "numpy-complex128-scalars": lambda: [np.complex128(complex(x, x)) for x in WIDE_FLOATS],
        "numpy-datetime64-scalars": lambda: [np.datetime64(-(2**63) + 1 + i, "ns") for i in range(MANY)],
        "numpy-record-scalars": lambda: [_array(STRUCTURED, [(x, -(2**31), "频频频频")])[0] for x in WIDE_FLOATS],
        "numpy-str-scalars": lambda: [np.str_("\U000E0001" * 16 + str(i)) for i in range(MANY)],
        "dtypes-of-many-fields": lambda: [_many_fields(100 + i) for i in range(10)],
        "arrays-of-one-item": lambda: [np.full(1, x) for x in WIDE_FLOATS],
        "array-b1": lambda: _widest_array("b1", False),
        "array-i8": lambda: _widest_array("i8", -(2**63)),
        "array-u8": lambda: _widest_array("u8", 2**64 - 1),
        "array-f2": lambda: _widest_array("f2", -6.104e-05),
        "array-f4": lambda: _widest_array("f4", -1.1754944e-38),
        "array-f8": lambda: np.array(WIDE_FLOATS),
        "array-c16": lambda: np.array([complex(x, x) for x in WIDE_FLOATS]),
        "array-longdouble": lambda: _widest_array(np.longdouble, np.finfo(np.longdouble).min),
        "array-clongdouble": lambda: _widest_array(np.clongdouble, complex(np.finfo(np.longdouble).min)),
        "array-U16-astral": lambda: _widest_array("U16", "\U000E0001" * 16),
        "array-U-escaped": lambda: _widest_array(f"U{LONG}", "\x01" * LONG),
        "array-S": lambda: _widest_array(f"S{LONG}", b"\x01" * LONG),
        "array-V": lambda: _widest_array(f"V{LONG}", b"\x01" * LONG),
        "array-M8": lambda: _widest_array("M8[ns]", np.datetime64(-(2**63) + 1, "ns")),
        "array-m8": lambda: _widest_array("m8[ns]", np.timedelta64(-(2**63) + 1, "ns")),
        "array-O": lambda: _object_array(*range(MANY)),
        "array-O-of-none": lambda: _object_array(*[None] * MANY),
        "array-structured": lambda: _widest_array(STRUCTURED, (WIDE_FLOATS[0], -(2**31), "频频频频")),
        "array-nested": lambda: _widest_array(NESTED, ((WIDE_FLOATS[0], -(2**15)), 255)),
        "array-subarray": lambda: _widest_array(SUBARRAY, (np.full((2, 3), -3.4028235e38), -(2**31))),
        "array-object-field": lambda: _array(OBJECT_FIELD, [(x, i) for i, x in enumerate(WIDE_FLOATS)]),
        "array-rows-of-one": lambda: np.array(WIDE_FLOATS).reshape(MANY, 1),
        "array-rows-of-one-in-ten-dimensions": lambda: np.array(WIDE_FLOATS).reshape((MANY,) + (1,) * 9),
    }
    if STRING_DTYPE is not None:
        kinds["array-string"] = lambda: _array(STRING_DTYPE(), ["\U000E0001" * 16 + str(i) for i in range(MANY)])
    # An array reached again and again: what each reach costs outweighs what the reader
    # counts once for it (its data written by a pickle, a copy).
    kinds.update({f"{name}-reached-8-times": (lambda make=make: [make()] * 8)
                  for name, make in list(kinds.items()) if name.startswith("array-")})
    return {f"widest-{name}": make for name, make in kinds.items()}


WIDEST = _widest_kinds()
WIDEST_PROTOCOLS = (0, 2, 5)


# --- places --------------------------------------------------------------------------------------

def _cycle_list(value):
    items = [value]
    items.append(items)
    return {"v": items}


def _cycle_dict(value):
    inner = {"value": value}
    inner["self"] = inner
    return {"v": inner}


# Each place: whether it needs a hashable value, and the file's top value for value. The
# places but "top" hold the value in a dict, so that a file that loads prints its success
# line.
PLACES = {
    "top": (False, lambda v: v),
    "dict-value": (False, lambda v: {"v": v}),
    "list-item": (False, lambda v: {"v": [v]}),
    "tuple-item": (False, lambda v: {"v": (v,)}),
    "ordered-dict-value": (False, lambda v: {"v": collections.OrderedDict(v=v)}),
    "dict-key": (True, lambda v: {v: "k"}),
    "set-member": (True, lambda v: {"v": {v}}),
    "frozenset-member": (True, lambda v: {"v": frozenset({v})}),
    "again": (False, lambda v: {"v": [v, v], "w": v}),
    "cycle-list": (False, _cycle_list),
    "cycle-dict": (False, _cycle_dict),
    # A key of four bytes a character, which widens the text of repr to as many.
    "beside-wide-text": (False, lambda v: {"😀": 0, "v": v}),
}


# --- opcodes -------------------------------------------------------------------------------------

def body(data):
    """The opcodes of a pickle without its PROTO, FRAME and STOP: a piece to splice into a
    file of one's own that uses no memo of its own."""
    pieces, ops = [], list(pickletools.genops(data))
    for (op, _, start), (_, _, end) in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name not in ("PROTO", "FRAME", "STOP"):
            pieces.append(data[start:end])
    return b"".join(pieces)


def proto(protocol):
    return b"\x80" + bytes([protocol]) if protocol >= 2 else b""


def with_dup(value, protocol):
    """{"v": (value, value)}, the value's opcodes written once and pushed again by DUP."""
    return (proto(protocol) + b"(dVv\n(" + body(pickle.dumps(value, protocol=protocol)) + pickle.DUP
            + pickle.TUPLE + pickle.SETITEM + pickle.STOP)


def _text(value):
    raw = value.encode()
    return pickle.SHORT_BINUNICODE + bytes([len(raw)]) + raw if len(raw) < 256 else \
        pickle.BINUNICODE + struct.pack("<I", len(raw)) + raw


def with_numpy_1_names(data):
    """data with numpy's module names as numpy 1 writes them (numpy.core for numpy._core);
    the file's frames are dropped, as their lengths change."""
    out, ops = [], list(pickletools.genops(data))
    for (op, arg, start), (_, _, end) in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name == "FRAME":
            continue
        if op.name == "GLOBAL" and arg.startswith("numpy._core"):
            module, name = arg.split(" ")
            out.append(b"c" + module.replace("numpy._core", "numpy.core").encode() + b"\n" + name.encode() + b"\n")
        elif op.name in ("SHORT_BINUNICODE", "BINUNICODE", "UNICODE") and arg.startswith("numpy._core"):
            out.append(_text(arg.replace("numpy._core", "numpy.core")))
        else:
            out.append(data[start:end])
    return b"".join(out)


def in_a_dict(opcodes, protocol=2):
    """A file whose dict holds under "v" what the opcodes push."""
    return proto(protocol) + b"}X\x01\x00\x00\x00v" + opcodes + b"s."


def _long4(value):
    raw = value.to_bytes(value.bit_length() // 8 + 1, "little", signed=True)
    return pickle.LONG4 + struct.pack("<i", len(raw)) + raw


# Hand-built files, for the opcodes and forms pickle's writer never writes.
OPCODE_FILES = {
    "int-and-bool-lines": (b"(dp0\nVa\np1\nI12\nsVb\nI01\nsVc\nI00\nsVd\nI-4\ns.", True),
    "long-lines": (in_a_dict(b"(L12L\nL-5\nL" + b"7" * 40 + b"\nL99\nt"), True),
    "float-line": (in_a_dict(b"F-2.5e-3\n", 0), True),
    "python-2-strings": (in_a_dict(b"(S'a\\x41\\n'\nS\"q\"\nT\x02\x00\x00\x00abU\x01ct"), True),
    "unicode-line": (b"(dVk\nV\\u00e9\\U0001f600\ns.", True),
    "eight-byte-lengths": (in_a_dict(b"(\x8d\x02" + b"\x00" * 7 + b"ab\x8e\x01" + b"\x00" * 7 + b"c\x96\x01"
                                     + b"\x00" * 7 + b"dt", 5), True),
    "binary-numbers": (in_a_dict(b"(J\xff\xff\xff\xffK\xffM\xff\xff\x8a\x00\x8a\x01\xff" + _long4(2**2100 + 1)
                                 + b"G?\xf8\x00\x00\x00\x00\x00\x00t"), True),
    "dup": (in_a_dict(b"]K\x01a2\x86"), True),
    "pop-and-pop-mark": (in_a_dict(b"(N0N(NN1K\x01t"), True),
    "text-memo": (b"(dp0\nVk\np1\n(lp2\nI1\nag2\nag1\nas.", True),
    "long-memo": (in_a_dict(b"]r\x00\x01\x00\x00j\x00\x01\x00\x00\x86"), True),
    "memoize": (in_a_dict(b"]\x94h\x00\x86", 4), True),
    "stack-global": (in_a_dict(b"\x8c\x08datetime\x8c\ttimedelta\x93K\x01K\x00K\x00\x87R", 4), True),
    "inst-and-obj": (in_a_dict(b"((c__builtin__\ncomplex\nK\x01K\x02o(K\x00K\x01K\x02idatetime\ntimedelta\nt"),
                     True),
    "extensions": (in_a_dict(b"(\x82\x7eK\x01K\x02\x86R\x83\x42\x42K\x01K\x00K\x00\x87R\x84"
                             + struct.pack("<i", 0x1F2E3D4C) + b")Rt"), True),
    "readonly-buffer": (in_a_dict(b"C\x02ab\x98", 5), True),
    "bytearray8": (in_a_dict(b"\x96\x02" + b"\x00" * 7 + b"ab", 5), True),
    "sets": (in_a_dict(b"(\x8f(K\x01K\x02\x90(K\x03\x91t", 4), True),
    "frames": (b"\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00}\x8c\x01kNs\x95\x01\x00\x00\x00\x00\x00\x00\x00.",
               True),
    "list-and-dict-lines": (b"(dVa\n(lI1\naI2\nasVb\n(Vc\nI3\ndVd\n(I1\nI2\ntsVe\n(I3\nl(I4\nlts.", True),
    "persistent-id": (in_a_dict(b"Pabc\n"), True),
    "binary-persistent-id": (in_a_dict(b"N\x51"), True),
    "out-of-band-buffer": (in_a_dict(b"\x97", 5), True),
    # An OrderedDict made without a call: pickle.load makes it, the reader refuses it.
    "newobj": (in_a_dict(b"ccollections\nOrderedDict\n)\x81"), False),
    "newobj-ex": (in_a_dict(b"\x8c\x0bcollections\x8c\x0bOrderedDict\x93)}\x92", 4), False),
}


# --- the corpus ----------------------------------------------------------------------------------

def _written(value, protocol):
    return pickle.dumps(value, protocol=protocol)


def programs(group):
    """The programs of a value kind (a key of KINDS), of many items of one kind at their
    widest (a key of WIDEST), or of the hand-built files ("opcodes")."""
    if group == "opcodes":
        return [Program(f"opcodes-{name}", data, as_pickle_loads_it=alike)
                for name, (data, alike) in OPCODE_FILES.items()]
    if group in WIDEST:
        return [Program(f"{group}-p{protocol}", _written({"v": WIDEST[group]()}, protocol))
                for protocol in WIDEST_PROTOCOLS]
    make = KINDS[group]
    made = []
    for place, (needs_hash, wrap) in PLACES.items():
        if needs_hash and not hashable(make()):
            continue
        for protocol in PROTOCOLS:
            made.append(Program(f"{group}-{place}-p{protocol}", _written(wrap(make()), protocol)))
    for protocol in PROTOCOLS:
        made.append(Program(f"{group}-dup-p{protocol}", with_dup(make(), protocol)))
        # numpy 1 writes no StringDType.
        if group.startswith(("dtype-", "array-", "scalar-")) and not group.endswith(("-string", "-string-missing")):
            made.append(Program(f"{group}-numpy-1-names-p{protocol}",
                                with_numpy_1_names(_written({"v": make()}, protocol))))
    return made


GROUPS = [*KINDS, *WIDEST, "opcodes"]


def corpus():
    return [program for group in GROUPS for program in programs(group)]


# --- families near the budget ---------------------------------------------------------------------

FANOUT = 64


def reaching(value, reaches, protocol=4):
    """(n, file): {"v": a list that reaches value n times}, n at most reaches and within a
    sixteenth of it: L0 = [value] * 64, L1 = [L0] * 64, ... and on top c copies of the
    deepest, each list written once and referred to by the memo after, as pickle writes a
    list it meets again; the file is a few hundred bytes however large n is."""
    depth, unit = 0, 1
    while reaches // (unit * FANOUT) >= 16:
        depth, unit = depth + 1, unit * FANOUT
    copies = max(1, reaches // unit)
    inner = value
    for _ in range(depth):
        inner = [inner] * FANOUT
    return copies * unit, pickle.dumps({"v": [inner] * copies}, protocol=protocol)


@dataclass(frozen=True)
class Family:
    """Files that grow with one number: file(p) answers (the parameter it made, the file's
    bytes). small: three parameters at which the uses are cheap and grow as they do near the
    budget (each a line through the first two; the third checks it), for CI."""
    id: str
    file: Callable[[int], tuple]
    small: tuple
    start: int = 1
    most: int = 1 << 62  # no larger parameter is tried


def reached_family(id, make, small=(200, 400, 800), protocol=4):
    return Family(id, lambda n: reaching(make(), n, protocol), small)


def sized_family(id, make, small, most=1 << 62):
    return Family(id, lambda n: (n, pickle.dumps({"v": make(n)}, protocol=4)), small, start=small[0], most=most)


def _rng_floats(count):
    return np.random.default_rng(7).random(count)


def _object_array_holding_a_list():
    return _object_array([1, 2, 3])


def _many_fields(count):
    """A structured dtype of count float64 fields, their names of one width (so that its text
    grows as count does)."""
    return np.dtype({"names": [f"f{i:08d}" for i in range(count)], "formats": ["f8"] * count})


FAMILIES = [
    reached_family("small-list", lambda: [1, 2, 3]),
    # Protocols 0 to 3 make a frozenset from a list, here of frozensets made before it.
    reached_family("frozensets-3-deep-protocol-2", lambda: frozenset({frozenset({frozenset({1, 2, "three"})})}),
                   protocol=2),
    reached_family("small-int", lambda: 1),
    reached_family("str-ascii", lambda: "abcdefghijklmnop"),
    reached_family("str-escaped", lambda: "\x00" * 16),
    reached_family("str-astral-unprintable", lambda: "\U000E0001" * 16),
    reached_family("float", lambda: -1.2345678901234567e-300),
    reached_family("datetime", lambda: datetime.datetime(2024, 1, 2, 3, 4, 5, 678901)),
    reached_family("timezone-named", lambda: UTC_PLUS_8),
    reached_family("array-1000-floats", lambda: _rng_floats(1000), small=(2, 4, 8)),
    reached_family("array-3-floats", lambda: _rng_floats(3), small=(50, 100, 200)),
    reached_family("array-1000x1^63", lambda: np.zeros((1000,) + (1,) * (MOST_DIMENSIONS - 1)), small=(1, 2, 4)),
    reached_family("void-scalar-4096", lambda: np.void(b"\x00" * 4096), small=(2, 4, 8)),
    reached_family("dtype-title-4096", lambda: np.dtype([(("T" * 4096, "a"), "f8")]), small=(2, 4, 8)),
    reached_family("dtype-64-fields", lambda: _many_fields(64), small=(8, 16, 32)),
    reached_family("object-array-holding-a-list", _object_array_holding_a_list, small=(50, 100, 200)),
    reached_family("object-record", lambda: _array(OBJECT_FIELD, [(1.5, "Q1")])[0], small=(50, 100, 200)),
    reached_family("string-dtype-array", lambda: _array(STRING_DTYPE(), ["a", "bcd", "efghijklmnopqrstuvwxyz"]),
                   small=(50, 100, 200)),
    # numpy summarises an array of more than 1000 items in its repr: the small files are
    # larger than that, so that their repr grows as the largest one's does.
    sized_family("V0-(n,)", lambda n: np.zeros(n, "V0"), small=(2000, 4000, 8000)),
    sized_family("V0-(n,0)", lambda n: np.zeros((n, 0), "V0"), small=(2000, 4000, 8000)),
    sized_family("V0-(n,1000,0)", lambda n: np.zeros((n, 1000, 0), "V0"), small=(2, 4, 8)),
    # A subarray's dimensions must fit a C int.
    sized_family("subarray-field-(n,1000,0)", lambda n: np.zeros(4, [("a", "f8", (n, 1000, 0))]), small=(1, 2, 4),
                 most=(1 << 31) - 1),
    # The void scalar and the title in the file themselves, at their size.
    sized_family("void-scalar-of-n-bytes", lambda n: np.void(b"\x00" * n), small=(4096, 8192, 16384), most=1 << 24),
    sized_family("dtype-title-of-n-characters", lambda n: np.dtype([(("T" * n, "a"), "f8")]),
                 small=(4096, 8192, 16384), most=1 << 24),
    # Past 256 entries in the memo, where pickle's references to it take their longer form.
    sized_family("dtype-n-fields", _many_fields, small=(256, 512, 1024), most=1 << 18),
]

FAMILY = {family.id: family for family in FAMILIES}


def _answer(utils, path):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = utils.get_pkl_content(path)
    lines = printed.getvalue().splitlines()
    return result is not None, lines[-1] if lines else ""


def search(family_id, folder=None, progress=None):
    """The largest parameter of the family whose file the reader accepts, found by doubling
    from the family's start and then by bisection to within a tenth: a dict of the
    parameter ("largest", None when even the start is refused), the size of its file, the
    smallest refused parameter met and its failure line, and every step as [parameter,
    accepted]; progress, given, is called with each parameter before its file is made. Runs
    the reader in this process: run it in a child."""
    import tervane.analysis.utils as utils

    family = FAMILY[family_id]
    folder = folder or tempfile.mkdtemp(prefix="near-budget-")
    path = os.path.join(folder, f"{family_id.replace('/', '_')}.pkl")
    steps, largest, size, refused, line = [], None, None, None, None

    def attempt(p):
        if progress is not None:
            progress(p)
        made, data = family.file(p)
        with open(path, "wb") as file:
            file.write(data)
        accepted, said = _answer(utils, path)
        steps.append([made, accepted])
        return made, len(data), accepted, said

    p = family.start
    while True:
        try:
            made, length, accepted, said = attempt(p)
        except (ValueError, MemoryError) as error:  # numpy makes no larger one
            steps.append([p, f"not made: {error}"])
            break
        if not accepted:
            refused, line = made, said
            break
        largest, size = made, length
        if p >= family.most:
            break
        p = min(p * 2, family.most)
    while largest is not None and refused is not None and refused > largest * 1.1:
        made, length, accepted, said = attempt((largest + refused) // 2)
        if made in (largest, refused):
            break
        if accepted:
            largest, size = made, length
        else:
            refused, line = made, said
    return {"family": family_id, "largest": largest, "size": size, "refused": refused, "line": line,
            "steps": steps}



SEARCH_LIMIT = 6 << 30  # bytes of address space for the child that searches a family
SEARCH_TIMEOUT = 600  # seconds


class SearchFailed(Exception):
    """A search that hung, crashed or answered nothing."""


def search_in_a_child(family_id, folder):
    """search(family_id) in a child process under an address-space cap: the largest
    parameter the reader accepts, with the size of its file and the first refusal above it."""
    code = with_memory_cap(SEARCH_LIMIT, (
        "import json, result_file_programs as g\n"
        "found = g.search(sys.argv[1], sys.argv[2], progress=lambda p: print('trying', p, flush=True))\n"
        "print('found', json.dumps(found))\n"))
    try:
        done = subprocess.run([sys.executable, "-c", code, family_id, str(folder)], capture_output=True, text=True,
                              env=child_environment(OPENBLAS_NUM_THREADS="1"), timeout=SEARCH_TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        raise SearchFailed(f"the search hung: {(expired.stdout or b'')[-500:]}") from None
    lines = done.stdout.splitlines()
    found = [line for line in lines if line.startswith("found ")]
    if done.returncode != 0 or not found:
        raise SearchFailed(f"the search ended with exit {done.returncode} at {lines[-1:]}: {done.stderr[-2000:]}")
    return json.loads(found[0][len("found "):])