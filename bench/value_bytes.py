"""What each ordinary use of a result file's values needs in memory, per value, in units.

The result reader (src/analysis/result_file/) counts what the value it loads costs any
later use, in units: a unit is meant to print at most 8 characters, allocate at most 8
bytes and make at most one object in any ordinary use of the value. Its weights came
from times (bench/numpy_walk_costs.py); this bench measures bytes, characters and
objects, and sets them beside what the reader counts now.

For every kind of value a result file can hold, the bench builds a container (the
"place": list item, tuple item, dict value, dict key, set member) of n distinct values
of the kind, and one of 2n, writes each to a pickle file (protocol 5), reads it back
with the reader of the runtime test module (counted_read: the value, and the units the
reader counted of it) and runs every use on the value the reader gave back. Per
value = (figure at 2n - figure at n) / n, so fixed costs cancel. Some kinds scale one
value instead (an array by its data bytes, rows or dimensions, a dtype by its fields):
the "per" column says what the figures are divided by.

Uses, each on the loaded container C (its items: the values in the place):
    repr ascii/ucs2/ucs4  repr(C); ucs2 and ucs4 with '频' or '😀' added last (a list
                          item, a dict key, a set member), which makes CPython's writer
                          widen the whole output to 2 or 4 bytes a character
    str ascii/ucs2/ucs4   ' '.join([str(v) for v in items] (+ ['频'] or ['😀'])): each
                          value's str, all held until join ends (print(*items) holds
                          one at a time)
    deepcopy              copy.deepcopy(C)
    pickle 0 .. pickle 5  pickle.dumps(C, protocol)
    np.array              np.array(C), for lists and tuples
    hash                  hash(tuple(items)), for hashable values
    ==                    C == a deep copy of C made beforehand
    arr.copy, tolist,     for numpy arrays, over every array among the items:
    iterate, np.array([a])  a.copy(), a.tolist(), for row in a ... to the bottom,
                          np.array([a]); results kept until the use ends

Figures, per value (or per the unit in "per"):
    bytes   peak bytes of the use: tracemalloc's peak minus its current size before the
            use (gc.collect() first, which also empties CPython's free lists, so every
            new object is a traced allocation; gc disabled during the use; each use run
            once before, unmeasured, so first-use caches are warm). numpy's data
            allocations are traced too.
    out     what the use produced: characters (repr, str), bytes (pickle), values
            yielded at every level (iterate)
    objs    objects the use made that its result holds (or iteration yielded), not
            counting the values it shares with the input nor CPython's cached ones
            (None, bools, ints -5..256, 1-character latin-1 texts, 1-byte bytes)
    need    units the use needs: max(bytes / 8, characters / 8, objects, yielded)
    given   units the reader counts now: (units at 2n - units at n) / n
    ratio   need / given; above 1 the reader counts short of what the use takes
The row of each place's costliest use is marked "<- worst"; "(file)" gives the file's
bytes per value and the reader's units at both sizes.

Tables that uses build (pickle's memo, a deep copy's memo, a set or dict) grow in steps
of four or two times, so the per-value bytes of pickle and deepcopy depend on where n
falls: from n to 2n a table may not grow at all, or grow fourfold. Run again with
--scale 1.5 to see other steps; the "Table steps" section at the end sweeps n from 1000
to 32000 for a few such uses and gives the least and the most bytes per value.

Then, one line per kind: its place with the highest need/given and the costliest use
there, sorted by need/given, the worst shortfall first (and again against the second
reader, with --compare).

The reader is the runtime test module (tests/native/runtime_test.cpp), built by cmake
as the tests build it but in a folder of its own under the system's temporary folder,
from the working tree (--reader tree, the default) or from a git revision (--reader
HEAD: its files exported with git archive; the repository is not touched), and copied
aside so that the whole run uses one build. The first lines say which, with the
module's sha256. Each kind runs in a child process of its own. Run it on one core, e.g.

    OPENBLAS_NUM_THREADS=1 taskset -c 7 .venvs/dev/bin/python bench/value_bytes.py
    ... bench/value_bytes.py --reader HEAD --compare tree   # given of both readers
    ... bench/value_bytes.py --kinds float,'str 64'   # kinds whose names contain these
    ... bench/value_bytes.py --scale 1.5 --json out.json   # other sizes; figures as JSON
    ... bench/value_bytes.py --list                   # the kinds' names

It took 9 minutes on one core of a busy machine (12 with --scale 1.5).
"""

import argparse
import collections
import copy
import datetime as dt
import gc
import hashlib
import json
import math
import os
import pickle
import platform
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

try:
    from numpy._core import numeric as np_numeric  # noqa: E402
except ImportError:  # numpy 1
    from numpy.core import numeric as np_numeric  # noqa: E402

try:
    from numpy.dtypes import StringDType  # noqa: E402
except ImportError:  # numpy 1
    StringDType = None

ROOT = Path(__file__).resolve().parent.parent
perf = time.perf_counter

PLACES = ("list item", "tuple item", "dict value", "dict key", "set member")
WIDE = {"ucs2": "频", "ucs4": "😀"}
PROTOCOLS = range(6)


# ---------------------------------------------------------------- the kinds


class Kind:
    """A kind of value: make(size) gives the values a place holds, distinct objects;
    per names what figures are divided by (measure(values) of it, or the count of
    values); keys: whether the values are distinct and hashable (dict key, set member);
    dump: a writer of the file other than pickle.dump."""

    def __init__(self, name, make, sizes, per="value", measure=None, keys=False,
                 places=None, dump=None, note=""):
        self.name, self.make, self.sizes, self.per = name, make, sizes, per
        self.measure = measure or len
        self.places = places or (PLACES if keys else ("list item", "tuple item", "dict value"))
        self.dump, self.note = dump, note


KINDS = []


def kind(*args, **kwargs):
    KINDS.append(Kind(*args, **kwargs))


def digits(i, alphabet, count):
    """i written in `count` digits of the alphabet."""
    out = []
    for _ in range(count):
        i, d = divmod(i, len(alphabet))
        out.append(alphabet[d])
    return out[::-1]


# Text of each width: the character it is made of, and an alphabet of its width that
# ends each value with its number so that the values are distinct.
TEXTS = {
    "ascii": ("a", [chr(c) for c in range(0x61, 0x7B)]),
    "latin-1 é": ("é", [chr(c) for c in range(0xC0, 0x100) if c not in (0xD7, 0xF7)]),
    "2-byte 频": ("频", [chr(c) for c in range(0x4E00, 0x4E00 + 8192)]),
    "4-byte 😀": ("😀", [chr(c) for c in range(0x20000, 0x20000 + 8192)]),
    "4-byte unprintable": ("\U000E0001", [chr(c) for c in range(0xF0000, 0xF0000 + 8192)]),
    "NUL": ("\x00", [chr(c) for c in range(32) if chr(c) not in "\t\n\r"]),
}
BYTES = {
    "ascii": (b"a", [bytes([c]) for c in range(0x61, 0x7B)]),
    "zeros": (b"\x00", [bytes([c]) for c in range(32) if c not in (9, 10, 13)]),
    "high": (b"\xff", [bytes([c]) for c in range(0x80, 0x100)]),
}


def text_of(fill, alphabet, length, i):
    if length == 1:
        return alphabet[i % len(alphabet)]
    d = min(length, 3)
    return fill * (length - d) + "".join(digits(i, alphabet, d))


def bytes_of(fill, alphabet, length, i):
    if length == 1:
        return alphabet[i % len(alphabet)]
    d = min(length, 3)
    return fill * (length - d) + b"".join(digits(i, alphabet, d))


def each(make):
    """A maker of n values from a maker of value i."""
    return lambda n: [make(i) for i in range(n)]


def long_float(i):
    return -math.pi * (i + 1) * 1e-300  # 23 characters of repr


# Plain values.
kind("None", lambda n: [None] * n, (2000, 4000), note="one object, reached n times")
kind("bool", each(lambda i: i % 2 == 0), (2000, 4000), note="two objects")
kind("int < 2**16", each(lambda i: 1000 + i), (2000, 4000), keys=True)
kind("int 32 bits", each(lambda i: -(2**31) - i), (2000, 4000), keys=True)
kind("int 64 bits", each(lambda i: -(2**63) - i), (2000, 4000), keys=True)
kind("int 200 bits", each(lambda i: -(2**199) - i), (2000, 4000), keys=True)
kind("int 2000 bits", each(lambda i: -(2**1999) - i), (500, 1000), keys=True)
kind("float", each(long_float), (2000, 4000), keys=True)
kind("complex", each(lambda i: complex(long_float(i), -math.e * (i + 1) * 1e300)), (2000, 4000),
     keys=True)

for width, (fill, alphabet) in TEXTS.items():
    for length in (1, 8, 64):
        distinct = length > 1 or len(alphabet) >= 8000
        kind(f"str {length} {width}",
             each(lambda i, f=fill, a=alphabet, k=length: text_of(f, a, k, i)),
             (2000, 4000) if length < 64 else (1000, 2000), keys=distinct,
             note="" if distinct else
             "few distinct values: CPython caches 1-character latin-1 texts")
kind("str 1 ascii, beside one of 64 😀",
     lambda n: [text_of("a", TEXTS["ascii"][1], 1, i) for i in range(n)] + ["😀" * 64],
     (2000, 4000), measure=lambda values: len(values) - 1,
     places=("list item", "tuple item"),
     note="n 1-character texts and one text of 64 4-byte characters")

for content, (fill, alphabet) in BYTES.items():
    for length in (1, 8, 64):
        distinct = length > 1
        kind(f"bytes {length} {content}",
             each(lambda i, f=fill, a=alphabet, k=length: bytes_of(f, a, k, i)),
             (2000, 4000) if length < 64 else (1000, 2000), keys=distinct,
             note="" if distinct else "CPython caches 1-byte bytes")
for length in (1, 8, 64):
    kind(f"bytearray {length} zeros",
         each(lambda i, k=length: bytearray(bytes_of(b"\x00", BYTES["zeros"][1], k, i))),
         (2000, 4000) if length < 64 else (1000, 2000))

# Containers.
kind("tuple ()", lambda n: [()] * n, (2000, 4000), note="one object, reached n times")
kind("tuple (int, int)", each(lambda i: (1000 + 2 * i, 1001 + 2 * i)), (2000, 4000), keys=True)
kind("list []", each(lambda i: []), (2000, 4000))
kind("list [int, int]", each(lambda i: [1000 + 2 * i, 1001 + 2 * i]), (2000, 4000))
kind("dict {}", each(lambda i: {}), (2000, 4000))
kind("dict {int: int}", each(lambda i: {1000 + 2 * i: 1001 + 2 * i}), (2000, 4000))
kind("set()", each(lambda i: set()), (2000, 4000))
kind("set {int, int}", each(lambda i: {1000 + 2 * i, 1001 + 2 * i}), (2000, 4000))
kind("frozenset()", each(lambda i: frozenset()), (2000, 4000))
kind("frozenset {int, int}", each(lambda i: frozenset((1000 + 2 * i, 1001 + 2 * i))), (2000, 4000),
     keys=True)
kind("OrderedDict()", each(lambda i: collections.OrderedDict()), (2000, 4000))
kind("OrderedDict {int: int}",
     each(lambda i: collections.OrderedDict([(1000 + 2 * i, 1001 + 2 * i)])), (2000, 4000))

# Dates and times.
NAMED = dt.timezone(dt.timedelta(hours=5, minutes=30), "Zone-Name")
NAMED_WIDE = dt.timezone(dt.timedelta(hours=-9, minutes=-45), "😀" * 8)
kind("date", each(lambda i: dt.date(1, 1, 1) + dt.timedelta(days=37 * i + 12345)), (2000, 4000),
     keys=True)
kind("time", each(lambda i: dt.time(23, 59, i % 60, 999999 - i)), (2000, 4000), keys=True)
kind("datetime naive", each(lambda i: dt.datetime(2020, 12, 31, 23, 59, 59, 999999 - i)),
     (2000, 4000), keys=True)
kind("datetime UTC",
     each(lambda i: dt.datetime(2020, 12, 31, 23, 59, 59, 999999 - i, tzinfo=dt.timezone.utc)),
     (2000, 4000), keys=True)
kind("datetime named zone",
     each(lambda i: dt.datetime(2020, 12, 31, 23, 59, 59, 999999 - i, tzinfo=NAMED)),
     (2000, 4000), keys=True, note="one zone timezone(+5:30, 'Zone-Name') for all")
kind("datetime zone named 😀*8",
     each(lambda i: dt.datetime(2020, 12, 31, 23, 59, 59, 999999 - i, tzinfo=NAMED_WIDE)),
     (2000, 4000), keys=True, note="one zone for all")
kind("timedelta",
     each(lambda i: dt.timedelta(days=-(10**6) - i, seconds=86399, microseconds=999999 - i)),
     (2000, 4000), keys=True)
kind("timezone",
     each(lambda i: dt.timezone(dt.timedelta(hours=-23, seconds=i, microseconds=999999))),
     (2000, 4000), keys=True)
kind("timezone named",
     each(lambda i: dt.timezone(dt.timedelta(hours=-23, seconds=i), f"Zone-{i:05d}")),
     (2000, 4000), keys=True)
kind("timezone named 4-byte",
     each(lambda i: dt.timezone(dt.timedelta(hours=-23, seconds=i),
                                text_of("😀", TEXTS["4-byte 😀"][1], 8, i))),
     (2000, 4000), keys=True)

# numpy's scalars.
RECORD = np.dtype([("a", "f8"), ("b", "U8")])


def records(n):
    arr = np.zeros(n, RECORD)
    arr["a"] = [long_float(i) for i in range(n)]
    arr["b"] = [text_of("\U000E0001", TEXTS["4-byte unprintable"][1], 8, i) for i in range(n)]
    return list(arr)


kind("np.float64", each(lambda i: np.float64(long_float(i))), (1000, 2000), keys=True)
kind("np.int64", each(lambda i: np.int64(-(2**62) - i)), (1000, 2000), keys=True)
kind("np.bool_", each(lambda i: np.bool_(i % 2)), (1000, 2000), note="two values")
kind("np.complex128",
     each(lambda i: np.complex128(complex(long_float(i), -math.e * (i + 1) * 1e300))),
     (1000, 2000), keys=True)
kind("np.longdouble", each(lambda i: np.longdouble(-math.pi * (i + 1)) * np.longdouble(1e-300)),
     (1000, 2000), keys=True)
kind("np.str_ 8 4-byte unprintable",
     each(lambda i: np.str_(text_of("\U000E0001", TEXTS["4-byte unprintable"][1], 8, i))),
     (1000, 2000), keys=True)
kind("np.str_ 64 4-byte unprintable",
     each(lambda i: np.str_(text_of("\U000E0001", TEXTS["4-byte unprintable"][1], 64, i))),
     (500, 1000), keys=True)
kind("np.bytes_ 8 zeros", each(lambda i: np.bytes_(bytes_of(b"\x00", BYTES["zeros"][1], 8, i))),
     (1000, 2000), keys=True)
kind("np.void 8 zeros", each(lambda i: np.void(bytes_of(b"\x00", BYTES["zeros"][1], 8, i))),
     (1000, 2000))
kind("np.datetime64 ns", each(lambda i: np.datetime64(-(10**18) - i, "ns")), (1000, 2000),
     keys=True)
kind("np.timedelta64 ns", each(lambda i: np.timedelta64(-(10**18) - i, "ns")), (1000, 2000),
     keys=True)
kind("np record (f8, U8)", records, (300, 600),
     note="records of one array: their dtype is one object")

# dtypes.
kind("dtype f8", lambda n: [np.dtype("f8")] * n, (1000, 2000), note="one object, reached n times")
kind("dtype U<i>", each(lambda i: np.dtype(f"U{i + 1}")), (1000, 2000), keys=True)
kind("dtype (f8, i4) fields named apart",
     each(lambda i: np.dtype([(f"a{i}", "f8"), (f"b{i}", "i4")])), (500, 1000), keys=True)
kind("dtype (f8, U8) fields named apart",
     each(lambda i: np.dtype([(f"a{i}", "f8"), (f"b{i}", "U8")])), (500, 1000), keys=True)
kind("dtype ('f8', (2, 3))", each(lambda i: np.dtype(("f8", (2, 3)))), (1000, 2000))
kind("dtype f8 with metadata",
     each(lambda i: np.dtype("f8", metadata={"unit": text_of("a", TEXTS["ascii"][1], 64, i)})),
     (1000, 2000), note="metadata {'unit': a text of 64 characters}")
kind("dtype per field (f8)", lambda k: [np.dtype([(f"field{j}", "f8") for j in range(k)])],
     (100, 200), per="field", measure=lambda values: len(values[0].names), places=("list item",))
kind("dtype per field (U8)", lambda k: [np.dtype([(f"field{j}", "U8") for j in range(k)])],
     (100, 200), per="field", measure=lambda values: len(values[0].names), places=("list item",))


# numpy's arrays.
def unprintable(count, i=0):
    return [text_of("\U000E0001", TEXTS["4-byte unprintable"][1], 8, i + j) for j in range(count)]


def filled(dtype, count, i=0):
    """An array of `count` items of the dtype, each the costliest to print of its kind."""
    dtype = np.dtype(dtype) if not isinstance(dtype, str) or dtype != "T" else StringDType()
    idx = np.arange(i, i + count)
    if dtype.kind == "f":
        return (-math.pi * (idx + 1) * 1e-300).astype(dtype)
    if dtype.kind == "c":
        return (-math.pi * (idx + 1) * 1e-300 - 1j * math.e * (idx + 1) * 1e300).astype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return (info.min + idx % 7 if dtype.kind == "i" else info.max - idx % 7).astype(dtype)
    if dtype.kind == "b":
        return idx % 2 == 0
    if dtype.kind == "M":
        return np.array(-(10**18) - idx, dtype="M8[ns]")
    if dtype.kind == "U":
        return np.array(unprintable(count, i), dtype=dtype)
    if dtype.names:
        out = np.zeros(count, dtype)
        for name in dtype.names:
            out[name] = filled(dtype[name], count, i)
        return out
    if dtype.kind in "SV":
        return np.array([bytes_of(b"\x00", BYTES["zeros"][1], dtype.itemsize, i + j)
                         for j in range(count)], dtype="S%d" % dtype.itemsize).view(dtype)
    if dtype.kind == "O":
        out = np.empty(count, dtype=object)
        out[:] = [1000 + j for j in idx]
        return out
    if dtype.kind == "T":
        return np.array(unprintable(count, i), dtype=dtype)
    raise ValueError(dtype)


STRUCT = np.dtype([("a", "f8"), ("b", "i4")])
STRUCT_TEXT = np.dtype([("a", "f8"), ("b", "U8")])
ARRAY_DTYPES = {"f8": "f8", "i1": "i1", "u1": "u1", "b1": "b1", "c16": "c16",
                "U8 unprintable": "U8", "S8 zeros": "S8", "V8 zeros": "V8", "M8[ns]": "M8[ns]",
                "O of ints": "O", "struct (f8, i4)": STRUCT, "struct (f8, U8)": STRUCT_TEXT}
if StringDType is not None:
    ARRAY_DTYPES["StringDType 8 unprintable"] = "T"

for label, dtype in ARRAY_DTYPES.items():
    kind(f"array {label} [1 item]", each(lambda i, d=dtype: filled(d, 1, i)), (300, 600))
for label, dtype in ARRAY_DTYPES.items():
    kind(f"array {label} per data byte (<= 1000 items)", lambda m, d=dtype: [filled(d, m)],
         (250, 500), per="data byte", measure=lambda values: values[0].nbytes,
         places=("list item",), note="one array of m items, printed whole")
for label, dtype in ARRAY_DTYPES.items():
    kind(f"array {label} per data byte (> 1000 items)", lambda m, d=dtype: [filled(d, m)],
         (4000, 8000), per="data byte", measure=lambda values: values[0].nbytes,
         places=("list item",), note="one array of m items, printed summarised")
kind("array f8 zeros per data byte (> 1000 items)", lambda m: [np.zeros(m)], (4000, 8000),
     per="data byte", measure=lambda values: values[0].nbytes, places=("list item",))
kind("array u1 zeros per data byte (> 1000 items)", lambda m: [np.zeros(m, "u1")],
     (32000, 64000), per="data byte", measure=lambda values: values[0].nbytes,
     places=("list item",))

kind("array f8 shape (0,)", each(lambda i: np.zeros(0)), (300, 600))
kind("array U8 shape (0,)", each(lambda i: np.zeros(0, "U8")), (300, 600))
kind("array O shape (0,)", each(lambda i: np.zeros(0, "O")), (300, 600))
kind("array f8 shape (1,)*32", each(lambda i: filled("f8", 1, i).reshape((1,) * 32)), (200, 400))
kind("array f8 shape (2,)*10", each(lambda i: filled("f8", 1024, i).reshape((2,) * 10)), (8, 16),
     note="1024 items, printed summarised")
kind("array f8 shape (64, 0)", each(lambda i: np.zeros((64, 0))), (200, 400))
kind("array f8 shape (0, 64)", each(lambda i: np.zeros((0, 64))), (200, 400))
kind("array f8 (3, 4) transposed", each(lambda i: filled("f8", 12, i).reshape(3, 4).T), (200, 400))
kind("array f8 [::2] of 24", each(lambda i: filled("f8", 24, i)[::2]), (200, 400))
kind("array f8 per dimension (1,)*d", lambda d: [filled("f8", 1).reshape((1,) * d)], (16, 32),
     per="dimension", measure=lambda values: values[0].ndim, places=("list item",))
kind("array f8 per row of shape (m, 0)", lambda m: [np.zeros((m, 0))], (2000, 4000),
     per="row", measure=lambda values: values[0].shape[0], places=("list item",))
kind("array u1 per row of shape (m, 1)", lambda m: [np.zeros((m, 1), "u1")], (2000, 4000),
     per="row", measure=lambda values: values[0].shape[0], places=("list item",))
kind("array struct per field (f8) [1 item]",
     lambda k: [np.zeros(1, [(f"field{j}", "f8") for j in range(k)])], (50, 100), per="field",
     measure=lambda values: len(values[0].dtype.names), places=("list item",))


SHARED = bytes(filled("f8", 128).tobytes())


def shared_views(n):
    return [np.frombuffer(SHARED, "f8") for _ in range(n)]


def dump_shared(value, file):
    """Each array over SHARED as _frombuffer(SHARED, ...): the file holds SHARED once
    and names it again by its memo for every array."""
    class Writer(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is np.ndarray and obj.base is SHARED:
                return np_numeric._frombuffer, (SHARED, obj.dtype, obj.shape, "C")
            return NotImplemented
    Writer(file, protocol=5).dump(value)


kind("array f8 views over one bytes (128 items each)", shared_views, (100, 200),
     dump=dump_shared, note="the file holds the 1024 bytes once; each array is _frombuffer of it")
kind("array f8 1024 bytes each (not shared)", each(lambda i: filled("f8", 128, i)), (100, 200),
     note="for comparison with the views over one bytes")


# ---------------------------------------------------------------- the uses


def cached(v):
    """Whether CPython hands out v without making it."""
    t = type(v)
    if v is None or t is bool or t is np.bool_:
        return True
    if t is int:
        return -5 <= v <= 256
    if t is str:
        return len(v) == 0 or (len(v) == 1 and ord(v) < 256)
    if t is bytes:
        return len(v) <= 1
    if t is tuple:
        return len(v) == 0
    return False


def reach(x):
    """The values x holds and they hold, x itself included, each once: (id, value)."""
    seen, stack = {}, [x]
    while stack:
        v = stack.pop()
        if id(v) in seen:
            continue
        seen[id(v)] = v
        t = type(v)
        if t in (list, tuple, set, frozenset):
            stack.extend(v)
        elif isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
        elif t is np.ndarray and v.dtype.hasobject and v.dtype.names is None:
            stack.extend(v.ravel().tolist())
    return seen


def made(result, known):
    return sum(1 for key, v in reach(result).items() if key not in known and not cached(v))


def walk(a):
    """for row in a ... to the bottom: the values yielded."""
    count = 0
    for v in a:
        count += 1
        if type(v) is np.ndarray:
            count += walk(v)
    return count


class Yielded(int):
    """What iteration gave: a count, not a value."""


def str_use(wide):
    def use(s):
        parts = [str(v) for v in s["items"]]
        if wide:
            parts.append(WIDE[wide])
        return parts, " ".join(parts)
    return use


def pickle_use(protocol):
    return lambda s: pickle.dumps(s["C"], protocol)


USES = {
    "repr ascii": lambda s: repr(s["C"]),
    "repr ucs2": lambda s: repr(s["ucs2"]),
    "repr ucs4": lambda s: repr(s["ucs4"]),
    "str ascii": str_use(None),
    "str ucs2": str_use("ucs2"),
    "str ucs4": str_use("ucs4"),
    "deepcopy": lambda s: copy.deepcopy(s["C"]),
    **{f"pickle {p}": pickle_use(p) for p in PROTOCOLS},
    "np.array": lambda s: np.array(s["C"]),
    "hash": lambda s: hash(s["tuple"]),
    "==": lambda s: s["C"] == s["copy"],
    "arr.copy": lambda s: [a.copy() for a in s["items"]],
    "tolist": lambda s: [a.tolist() for a in s["items"]],
    "iterate": lambda s: Yielded(sum(walk(a) for a in s["items"])),
    "np.array([a])": lambda s: [np.array([a]) for a in s["items"]],
}
TEXT_USES = {name for name in USES if name.startswith(("repr", "str"))}
ARRAY_USES = ("arr.copy", "tolist", "iterate", "np.array([a])")


def uses_for(place, items):
    names = [name for name in USES if name not in ARRAY_USES and name != "np.array"]
    if place in ("list item", "tuple item"):
        names.insert(names.index("hash"), "np.array")
    if items and all(type(v) is np.ndarray for v in items):
        names += ARRAY_USES
    return names


def contain(place, values):
    if place == "list item":
        return list(values)
    if place == "tuple item":
        return tuple(values)
    if place == "dict value":
        return {1000 + i: v for i, v in enumerate(values)}
    if place == "dict key":
        return dict.fromkeys(values)
    return set(values)


def items_of(place, c):
    if place == "dict value":
        return list(c.values())
    return list(c)


def widened(place, c, mark):
    """c with mark added last, where a repr meets it after the values."""
    if place == "list item":
        return c + [mark]
    if place == "tuple item":
        return c + (mark,)
    if place in ("dict value", "dict key"):
        d = dict(c)
        d[mark] = None
        return d
    s = set(c)
    s.add(mark)
    return s


def measure_use(fn, state, known):
    gc.collect()  # also empties the free lists: every new object is traced
    gc.disable()
    tracemalloc.reset_peak()
    start = tracemalloc.get_traced_memory()[0]
    try:
        result = fn(state)
    except Exception as error:  # noqa: BLE001 - a use that fails is reported as such
        gc.enable()
        return {"err": type(error).__name__}
    peak = tracemalloc.get_traced_memory()[1] - start
    gc.enable()
    out = None
    if isinstance(result, Yielded):
        out, objects = int(result), int(result)
    else:
        text = result[1] if isinstance(result, tuple) and len(result) == 2 and isinstance(
            result[1], str) else result
        if isinstance(text, (str, bytes)):
            out = len(text)
        objects = made(result, known)
    del result
    return {"bytes": peak, "out": out, "objects": objects}


def counted(path):
    import _tervane_runtime_test as runtime
    with open(path, "rb") as f:
        value, count = runtime.counted_read(f, os.path.getsize(path))
    return value, count["units"]


def run_place(k, place, folder, given_only=False):
    sides = []
    for size in k.sizes:
        values = k.make(size)
        c = contain(place, values)
        path = os.path.join(folder, f"{place.replace(' ', '_')}_{size}.pkl")
        with open(path, "wb") as f:
            (k.dump or (lambda v, f: pickle.dump(v, f, protocol=5)))(c, f)
        loaded, units = counted(path)
        if type(loaded) is not type(c) or len(loaded) != len(c):
            raise RuntimeError(f"{k.name} {place}: the reader gave back another value")
        items = items_of(place, loaded)
        state = {"C": loaded, "items": items, "tuple": tuple(items),
                 "copy": copy.deepcopy(loaded)}
        for wide, mark in WIDE.items():
            state[wide] = widened(place, loaded, mark)
        sides.append({"size": size, "denominator": k.measure(values), "units": units,
                      "file": os.path.getsize(path), "state": state,
                      "known": reach(state["ucs4"]).keys() | reach(state["ucs2"]).keys()})
        del values, c
    names = [] if given_only else uses_for(place, sides[0]["state"]["items"])
    tracemalloc.start()
    span = sides[1]["denominator"] - sides[0]["denominator"]
    result = {"place": place, "denominators": [s["denominator"] for s in sides],
              "given": (sides[1]["units"] - sides[0]["units"]) / span,
              "units": [s["units"] for s in sides],
              "file": (sides[1]["file"] - sides[0]["file"]) / span, "uses": {}}
    for name in names:
        fn = USES[name]
        measure_use(fn, sides[0]["state"], sides[0]["known"])  # warm first-use caches
        got = [measure_use(fn, s["state"], s["known"]) for s in sides]
        if any("err" in g for g in got):
            result["uses"][name] = {"err": next(g["err"] for g in got if "err" in g)}
            continue
        row = {"bytes": (got[1]["bytes"] - got[0]["bytes"]) / span,
               "objects": (got[1]["objects"] - got[0]["objects"]) / span,
               "raw": [(g["bytes"], g["out"], g["objects"]) for g in got]}
        row["out"] = None if got[0]["out"] is None else (got[1]["out"] - got[0]["out"]) / span
        row["need"] = max(0.0, row["bytes"] / 8, row["objects"],
                          row["out"] / 8 if name in TEXT_USES and row["out"] is not None else 0.0)
        result["uses"][name] = row
    tracemalloc.stop()
    return result


def child(name, module_dir, scale, given_only):
    sys.path.insert(0, module_dir)
    k = next(k for k in KINDS if k.name == name)
    k.sizes = scaled(k.sizes, scale)
    places = []
    with tempfile.TemporaryDirectory(prefix="value_bytes_") as folder:
        for place in k.places:
            places.append(run_place(k, place, folder, given_only))
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"kind": k.name, "per": k.per, "sizes": k.sizes, "note": k.note,
                      "places": places, "rss": rss}))


def short_texts(n):
    return [text_of("a", TEXTS["ascii"][1], 8, i) for i in range(n)]


# Uses whose per-value bytes move with n: the tables they build (pickle's memo, a deep
# copy's memo, a set) grow in steps of four or two times, so the per-value bytes of a
# place depend on where n falls. Each is swept over n.
STEPS = [
    ("pickle 0 of a list of 8-character texts", short_texts, lambda v: pickle.dumps(v, 0)),
    ("pickle 4 of a list of 8-character texts", short_texts, lambda v: pickle.dumps(v, 4)),
    ("pickle 5 of a list of empty lists", lambda n: [[] for _ in range(n)],
     lambda v: pickle.dumps(v, 5)),
    ("deepcopy of a list of empty lists", lambda n: [[] for _ in range(n)], copy.deepcopy),
    ("deepcopy of a set of 8-character texts", lambda n: set(short_texts(n)), copy.deepcopy),
    ("deepcopy of a dict of int: 8-character text",
     lambda n: dict(zip(range(1000, 1000 + n), short_texts(n))), copy.deepcopy),
]
STEP_BASE = 256


def steps():
    """Per-value bytes, (peak(n) - peak(256)) / (n - 256), for n from 1000 to 32000 in
    steps of 1.19 times: the least and the most of each use."""
    tracemalloc.start()
    out = []
    for name, make, use in STEPS:
        def peak_of(n):
            value = make(n)
            use(value)  # warm
            return measure_use(lambda state: use(state), value, reach(value).keys())["bytes"]
        base = peak_of(STEP_BASE)
        figures, n = [], 1000
        while n <= 32000:
            figures.append(((peak_of(n) - base) / (n - STEP_BASE), n))
            n = int(n * 1.19)
        out.append({"use": name, "least": min(figures), "most": max(figures)})
    tracemalloc.stop()
    print(json.dumps(out))


# ---------------------------------------------------------------- the report


def scaled(sizes, scale):
    return tuple(max(1, round(size * scale)) for size in sizes)


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True,
                          check=True).stdout


def build_reader(source):
    """The folder of a private copy of the runtime test module built from `source`: "tree"
    (the working tree, as the tests build it) or a git revision (its files exported with
    git archive, the repository untouched). The copy keeps the run on one reader while
    the tree or the tests' build changes. Answers (folder, provenance)."""
    tag = sysconfig.get_config_var("SOABI") or f"py{sys.version_info[0]}{sys.version_info[1]}"
    work = Path(tempfile.gettempdir()) / "tervane-value-bytes"
    head = git("rev-parse", "HEAD").strip()
    if source == "tree":
        src, label = ROOT, "tree"
        changed = [line[3:] for line in git("status", "--porcelain", "--", "src", "tests/native",
                                            "CMakeLists.txt").splitlines()]
        provenance = (f"the working tree at HEAD {head[:12]}"
                      + (f", with uncommitted changes to {', '.join(changed)}" if changed else
                         ", no uncommitted changes to the reader"))
    else:
        rev = git("rev-parse", "--verify", f"{source}^{{commit}}").strip()
        src, label = work / f"src-{rev[:12]}", rev[:12]
        if not (src / "CMakeLists.txt").exists():
            src.mkdir(parents=True, exist_ok=True)
            archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev], capture_output=True,
                                     check=True).stdout
            subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
        provenance = f"commit {rev[:12]} ({git('log', '-1', '--format=%s', rev).strip()[:70]})"
    build = work / f"build-{label}-{tag}"
    configure = ["cmake", "-S", str(src), "-B", str(build), "-DTERVANE_RUNTIME_TESTS=ON",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    compile_it = ["cmake", "--build", str(build), "--target", "_tervane_runtime_test"]
    for command in (configure, compile_it):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"building the runtime test module failed:\n{done.stdout}\n{done.stderr}")
    module = next(build.glob("_tervane_runtime_test*.so"), None) or next(
        build.glob("_tervane_runtime_test*.pyd"))
    copy_dir = Path(tempfile.mkdtemp(prefix="value_bytes_reader_"))
    shutil.copy2(module, copy_dir / module.name)
    digest = hashlib.sha256(module.read_bytes()).hexdigest()[:12]
    return str(copy_dir), f"{provenance}; module sha256 {digest}"


def run_kind(k, module_dir, scale, given_only):
    command = [sys.executable, __file__, "--child", k.name, "--module-dir", module_dir,
               "--scale", str(scale)] + (["--given-only"] if given_only else [])
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        return {"kind": k.name, "per": k.per, "sizes": scaled(k.sizes, scale), "note": k.note,
                "error": (run.stderr.strip().splitlines() or ["no output"])[-1]}
    return json.loads(run.stdout.strip().splitlines()[-1])


def num(x, width, digits=1):
    if x is None:
        return f"{'-':>{width}}"
    if isinstance(x, float) and math.isinf(x):
        return f"{'inf':>{width}}"
    return f"{x:>{width}.{digits}f}"


def ratio(need, given):
    if given > 0:
        return need / given
    return math.inf if need > 0 else 0.0


def compared_given(other, res):
    """The other reader's given per place of a kind, if it measured it."""
    if other is None or "error" in other:
        return {}
    return {pl["place"]: pl for pl in other["places"]}


def report(done, others, swept, elapsed):
    """done: each kind's figures; others: the second reader's given of each kind, or None."""
    second = any(other is not None for other in others)
    header = (f"{'place':<11} {'use':<14} {'bytes':>10} {'out':>9} {'objs':>7} {'need':>9}"
              f" {'given':>9} {'need/given':>10}")
    worst_rows = []
    for res, other in zip(done, others):
        print(f"\n== {res['kind']}  (per {res['per']}; sizes {res['sizes'][0]} and"
              f" {res['sizes'][1]}){'  ' + res['note'] if res['note'] else ''}")
        if "error" in res:
            print(f"   failed: {res['error']}")
            continue
        print(header)
        second_places = compared_given(other, res)
        for pl in res["places"]:
            rows = {name: row for name, row in pl["uses"].items() if "err" not in row}
            worst = max(rows, key=lambda name: rows[name]["need"]) if rows else None
            for name, row in pl["uses"].items():
                if "err" in row:
                    print(f"{pl['place']:<11} {name:<14} raises {row['err']}")
                    continue
                mark = "  <- worst" if name == worst else ""
                print(f"{pl['place']:<11} {name:<14} {num(row['bytes'], 10)} {num(row['out'], 9)}"
                      f" {num(row['objects'], 7)} {num(row['need'], 9)} {num(pl['given'], 9)}"
                      f" {num(ratio(row['need'], pl['given']), 10, 2)}{mark}")
            line = (f"{pl['place']:<11} {'(file)':<14} {num(pl['file'], 10)}  bytes of the file"
                    f" per {res['per']}; reader's units {pl['units'][0]} and {pl['units'][1]}")
            b = second_places.get(pl["place"])
            if b is not None:
                line += f"; second reader: {b['given']:.1f} per {res['per']}"
            print(line)
            if worst is not None:
                need = rows[worst]["need"]
                for reader, given in ((0, pl["given"]), (1, None if b is None else b["given"])):
                    if given is not None:
                        worst_rows.append({"reader": reader, "ratio": ratio(need, given),
                                           "kind": res["kind"], "per": res["per"],
                                           "place": pl["place"], "use": worst, "need": need,
                                           "given": given, "file": pl["file"]})
    for reader in (0, 1) if second else (0,):
        print(f"\n\nKinds by shortfall{' against the second reader' if reader else ''}: each"
              " kind's place with the highest need/given, its costliest use there,\nthe units that"
              " use needs per value (or per the unit named), the units the reader gives, and the"
              " file's bytes.")
        print(f"{'kind':<46} {'per':<9} {'place':<11} {'worst use':<14} {'need':>9} {'given':>9}"
              f" {'need/given':>10} {'file B':>8}")
        best = {}
        for row in worst_rows:
            if row["reader"] == reader and (row["kind"] not in best
                                            or row["ratio"] > best[row["kind"]]["ratio"]):
                best[row["kind"]] = row
        for row in sorted(best.values(), key=lambda row: -row["ratio"]):
            print(f"{row['kind']:<46} {row['per']:<9} {row['place']:<11} {row['use']:<14}"
                  f" {num(row['need'], 9)} {num(row['given'], 9)} {num(row['ratio'], 10, 2)}"
                  f" {num(row['file'], 8)}")
    for res in done:
        if "error" in res:
            print(f"{res['kind']:<46} failed: {res['error']}")
    if swept:
        print("\n\nTable steps: per-value bytes of uses that build tables,"
              " (peak(n) - peak(256)) / (n - 256),\nover n from 1000 to 32000 in steps of 1.19"
              " times: the least and the most, and where.")
        print(f"{'use':<46} {'least B':>9} {'at n':>7} {'most B':>9} {'at n':>7}")
        for row in swept:
            print(f"{row['use']:<46} {num(row['least'][0], 9)} {row['least'][1]:>7}"
                  f" {num(row['most'][0], 9)} {row['most'][1]:>7}")
    rss = max((res.get("rss", 0) for res in done), default=0)
    print(f"\nmeasuring took {elapsed:.0f} s; largest peak RSS of a kind's process"
          f" {rss / 1024:.0f} MiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kinds", default="",
                    help="comma-separated parts of kind names: only kinds whose names hold one")
    ap.add_argument("--list", action="store_true", help="print the kinds' names and stop")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="sizes times this (default 1): per-value figures of uses that grow"
                         " tables in steps move with it")
    ap.add_argument("--reader", default="tree",
                    help="the reader's source: 'tree' (the working tree, default) or a git"
                         " revision such as HEAD")
    ap.add_argument("--compare", default=None,
                    help="a second reader's source ('tree' or a revision): its given per value"
                         " is shown beside the first's")
    ap.add_argument("--json", help="also write the figures, as measured, to this file")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    ap.add_argument("--given-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--steps", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.steps:
        steps()
        return
    if args.child:
        child(args.child, args.module_dir, args.scale, args.given_only)
        return
    if args.list:
        for k in KINDS:
            print(k.name)
        return
    wanted = [part.strip() for part in args.kinds.split(",") if part.strip()]
    kinds = [k for k in KINDS if not wanted or any(part in k.name for part in wanted)]
    module_dir, provenance = build_reader(args.reader)
    second_dir, second_provenance = (build_reader(args.compare) if args.compare else (None, None))
    start = perf()
    done, others = [], []
    for k in kinds:
        t0 = perf()
        done.append(run_kind(k, module_dir, args.scale, False))
        others.append(run_kind(k, second_dir, args.scale, True) if second_dir else None)
        print(f"{k.name}: {perf() - t0:.1f} s", file=sys.stderr, flush=True)
    swept = None
    if not wanted:
        run = subprocess.run([sys.executable, __file__, "--steps"], capture_output=True, text=True)
        swept = json.loads(run.stdout.strip().splitlines()[-1]) if run.returncode == 0 else None
        print(f"table steps: {perf() - start:.1f} s", file=sys.stderr, flush=True)
    elapsed = perf() - start
    for folder in filter(None, (module_dir, second_dir)):
        shutil.rmtree(folder, ignore_errors=True)
    affinity = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?"
    print(f"python {platform.python_version()}  numpy {np.__version__}  {platform.machine()}  "
          f"cpu_count {os.cpu_count()}  affinity {affinity}  "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}  sizes x{args.scale:g}")
    print(f"reader: {provenance}")
    if second_provenance:
        print(f"second reader: {second_provenance}")
    print("bytes: tracemalloc peak per value; out: characters (repr, str), bytes (pickle),"
          " values yielded (iterate);\nobjs: objects made and held per value; need:"
          " max(bytes/8, characters/8, objects, yielded); given: the reader's units per value")
    report(done, others, swept, elapsed)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"reader": provenance, "second reader": second_provenance,
                       "scale": args.scale, "kinds": done, "second": others, "steps": swept}, f)


if __name__ == "__main__":
    main()
