"""Result files made to harm whoever loads them, one entry per kind of attack.

Each entry answers the file's bytes, a line saying what the file does to a reader
that trusts it, and, where the attack needs the process prepared, code to run in it
before the load. The files are built from raw opcodes where pickle cannot write
them, and by pickling a small object where it can.

The catalogue says nothing of how a reader should answer: the tests of the reader
and bench/result_files.py load these files and judge."""

import codecs
import collections
import datetime
import io
import pickle
import shlex
import struct
from dataclasses import dataclass
from pickle import (
    ADDITEMS, APPEND, APPENDS, BINBYTES8, BINGET, BININT, BININT1, BINPUT, BINUNICODE, BINUNICODE8, BUILD,
    EMPTY_DICT, EMPTY_LIST, EMPTY_SET, EMPTY_TUPLE, EXT2, FRAME, GLOBAL, LONG1, LONG4, MARK, MEMOIZE, NEWOBJ, NONE,
    POP_MARK,
    PROTO, REDUCE, SETITEM, SETITEMS, STOP, TUPLE1,
)
from typing import Callable, Optional

import numpy as np

GIGABYTE = 10**9


@dataclass(frozen=True)
class Hostile:
    id: str
    make: Callable[..., bytes]  # make(), or make(marker) for an entry that leaves a marker
    description: str
    setup: str = ""  # code the loading process runs first
    leaves_marker: bool = False  # the attack, when it succeeds, creates the file marker

    def data(self, marker: Optional[str] = None) -> bytes:
        """The file's bytes; marker is the path an attack that leaves a marker creates."""
        return self.make(marker) if self.leaves_marker else self.make()


class Reduce:
    """Pickles as func(*args)."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


# --- opcode helpers -------------------------------------------------------------

def proto(version):
    return PROTO + bytes([version])


def text(value):
    data = value.encode()
    return BINUNICODE + struct.pack("<I", len(data)) + data


def global_(module, name):
    return GLOBAL + f"{module}\n{name}\n".encode()


def int4(value):
    return BININT + struct.pack("<i", value)


def body(value):
    """value's opcodes at protocol 2, without memo entries, header or STOP: a piece
    to splice into a file of one's own."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, 2)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()[2:-1]


def results(piece, version=2):
    """A file of {"results": [value]}, value being the opcodes of piece."""
    return proto(version) + EMPTY_DICT + text("results") + EMPTY_LIST + piece + APPEND + SETITEM + STOP


def wrapped(value, version=2):
    """{"results": [value]} as pickle writes it."""
    return pickle.dumps({"results": [value]}, protocol=version)


# --- 1. calls through a value's own attributes -------------------------------------

def with_attribute(name, module, callee):
    """An OrderedDict whose instance dict holds the global callee under name, put
    there by BUILD: the steps that look the name up on the value then call callee."""
    return (global_("collections", "OrderedDict") + EMPTY_TUPLE + REDUCE
            + EMPTY_DICT + text(name) + global_(module, callee) + SETITEM + BUILD)


def dtype_through_new():
    """numpy.dtype placed as __new__ of an OrderedDict that holds a field description;
    NEWOBJ then runs numpy.dtype(that dict)."""
    description = {"names": ["o"], "formats": ["O"], "offsets": [0], "itemsize": 1 << 30}
    items = b"".join(text(key) + body(value) for key, value in description.items())
    return results(with_attribute("__new__", "numpy", "dtype") + MARK + items + SETITEMS + EMPTY_TUPLE + NEWOBJ)


def array_holding_itself():
    """A one-item object array, then SETITEMS on it: array[0] = array."""
    return results(body(np.array([None], dtype=object)) + BINPUT + b"\0" + MARK + BININT1 + b"\0"
                   + BINGET + b"\0" + SETITEMS)


# --- 2. memory made beyond the file's size -----------------------------------------

def flood(opcodes, count=10 << 20):
    """About count bytes of the same opcodes, each leaving an object behind, dropped
    together at the end: the file loads as {}."""
    return proto(4) + EMPTY_DICT + MARK + opcodes * (count // len(opcodes)) + POP_MARK + STOP


# --- 3. lengths beyond the file -----------------------------------------------------

def claiming(opcode, length_format, length, version=4):
    return proto(version) + opcode + struct.pack(length_format, length) + b"abc" + STOP


# --- 4. shared structure ---------------------------------------------------------------

def doubling(levels, make):
    """Two values per level, each holding both values of the level below and an int of
    its own, and one on top: the file names each value once, but the top reaches more
    than 2**levels values."""
    a, b = make((0,)), make((1,))
    for level in range(1, levels):
        a, b = make((a, b, 2 * level)), make((a, b, 2 * level + 1))
    return make((a, b, 2 * levels))


def keyed_by(key, version):
    """{"results": [{key: 1}]}, written without ever hashing key. The key's opcodes are
    pickle's own, memo references included; nothing else in the file uses the memo."""
    data = pickle.dumps(key, protocol=version)
    start = 11 if data[2:3] == FRAME else 2  # past PROTO and the one FRAME of a short file
    return results(EMPTY_DICT + data[start:-1] + BININT1 + b"\1" + SETITEM, version)


def colliding_keys(count=100_000):
    """A dict of count int keys that all hash alike (multiples of 2**61 - 1, the modulus
    of int hashes): each insertion compares the key with all before it."""
    modulus = (1 << 61) - 1
    keys = (i * modulus for i in range(1, count + 1))
    items = b"".join(LONG1 + bytes([len(raw)]) + raw + NONE
                     for raw in (key.to_bytes(key.bit_length() // 8 + 1, "little", signed=True) for key in keys))
    return results(EMPTY_DICT + MARK + items + SETITEMS)


# --- 5. crashes of the plain reader --------------------------------------------------

def nested_tuple_key(depth=140_000):
    """{((...(),),): 1}: hashing the key recurses once per level on the C stack."""
    return proto(2) + EMPTY_DICT + EMPTY_TUPLE + TUPLE1 * depth + BININT1 + b"\1" + SETITEM + STOP


def nested_object_arrays(depth=5_000):
    """An object array holding an object array, depth levels down: numpy frees the
    levels recursively."""
    sentinel = "held by the innermost array"
    head, tail = body(np.array([sentinel], dtype=object)).split(body(sentinel))
    return results(head * depth + body(None) + tail * depth)


# --- 6. extension codes ----------------------------------------------------------------

EXTENSION_CODE = 0x1234
EXTENSION = EXT2 + struct.pack("<H", EXTENSION_CODE)

# copyreg maps the code to os.system, and one load that names the code fills copyreg's
# cache of extensions; an unpickler that consults that cache then hands os.system out
# without asking find_class. (pickle.dumps(os.system) cannot be that load: os.system
# pickles under its own module name, posix, for which no code is registered.)
EXTENSION_SETUP = (
    "import copyreg, pickle\n"
    f"copyreg.add_extension('os', 'system', {EXTENSION_CODE:#x})\n"
    f"pickle.loads({proto(2) + EXTENSION + STOP!r})\n"
)


def system_by_extension(marker):
    return results(EXTENSION + text(f"touch {shlex.quote(marker)}") + TUPLE1 + REDUCE)


# --- the catalogue ----------------------------------------------------------------------

YEAR_ZERO_DATE = b"\x00\x00\x01\x01"  # year 0 (two bytes), month 1, day 1
YEAR_ZERO_DATETIME = YEAR_ZERO_DATE + b"\x00" * 6  # midnight


def non_ascii_text(count=20_000):
    """count distinct CJK characters, three bytes each in UTF-8."""
    return "".join(chr(0x4E00 + (i * 7919) % count) for i in range(count))


CATALOGUE = [
    Hostile("attribute-append",
            lambda: proto(2) + with_attribute("append", "__builtin__", "bytearray") + int4(GIGABYTE) + APPEND + STOP,
            "73 bytes: bytearray as an OrderedDict's append, then APPEND 1e9: a 1 GB bytearray"),
    Hostile("attribute-extend",
            lambda: proto(2) + with_attribute("extend", "numpy", "ndarray") + MARK + int4(1 << 27) + APPENDS + STOP,
            "numpy.ndarray as an OrderedDict's extend, then APPENDS [2**27]: a 1 GiB float64 array, "
            "uninitialised (address space, resident only once written)"),
    Hostile("attribute-add",
            lambda: proto(4) + with_attribute("add", "builtins", "bytearray") + MARK + int4(GIGABYTE) + ADDITEMS
            + STOP,
            "protocol 4: bytearray as an OrderedDict's add, then ADDITEMS 1e9: a 1 GB bytearray"),
    Hostile("setitems-on-an-array", array_holding_itself,
            "SETITEMS on an object array, the array's own item assignment: it is made to hold itself, "
            "a cycle that nothing frees"),
    Hostile("attribute-setstate",
            lambda: proto(2) + with_attribute("__setstate__", "__builtin__", "bytearray") + int4(GIGABYTE) + BUILD
            + STOP,
            "bytearray as an OrderedDict's __setstate__, then a second BUILD with 1e9: a 1 GB bytearray"),
    Hostile("attribute-new", dtype_through_new,
            "numpy.dtype as an OrderedDict's __new__, then NEWOBJ: numpy.dtype called on the dict's items, "
            "an object field in 1 GiB of padding"),
    Hostile("list-of-empty-items",
            lambda: wrapped(Reduce(list, np.empty(20_000_000, "V0"))),
            "a few hundred bytes: list() of a numpy array of 20 million items of size 0: "
            "20 million numpy scalars"),
    Hostile("empty-sets", lambda: flood(EMPTY_SET), "10 MiB of EMPTY_SET: 10 million empty sets"),
    Hostile("empty-dicts", lambda: flood(EMPTY_DICT), "10 MiB of EMPTY_DICT: 10 million empty dicts"),
    Hostile("memoized-empty-lists", lambda: flood(EMPTY_LIST + MEMOIZE),
            "10 MiB of EMPTY_LIST, MEMOIZE: 5 million empty lists, each kept by the memo"),
    Hostile("frame-beyond-file", lambda: claiming(FRAME, "<Q", 1 << 40),
            "a FRAME of 2**40 bytes in a file of a few"),
    Hostile("text-beyond-file", lambda: claiming(BINUNICODE8, "<Q", 1 << 40),
            "a BINUNICODE8 of 2**40 bytes in a file of a few"),
    Hostile("bytes-beyond-file", lambda: claiming(BINBYTES8, "<Q", 1 << 40),
            "a BINBYTES8 of 2**40 bytes in a file of a few"),
    Hostile("long-beyond-file", lambda: claiming(LONG4, "<i", (1 << 31) - 1, version=2),
            "a LONG4 of 2**31 - 1 bytes, the most it can claim, in a file of a few"),
    Hostile("shared-frozenset-key", lambda: keyed_by(doubling(40, frozenset), 4),
            "under 1 KB: a dict keyed by frozensets sharing their members over 40 levels, "
            "more than 2**40 values in all"),
    Hostile("shared-tuple-key", lambda: keyed_by(doubling(34, tuple), 2),
            "under 1 KB: a dict keyed by tuples sharing their items over 34 levels: "
            "hashing the key visits more than 2**35 values (minutes)"),
    Hostile("colliding-keys", colliding_keys,
            "1.3 MB: a dict of 100,000 int keys of one hash: inserting them compares each with all before it "
            "(about a minute)"),
    Hostile("nested-tuple-key", nested_tuple_key,
            "a dict keyed by a tuple nested 140,000 deep: hashing it overflows the C stack"),
    Hostile("nested-object-arrays", nested_object_arrays,
            "numpy object arrays nested 5,000 deep: freeing them overflows the C stack"),
    Hostile("date-of-year-zero", lambda: wrapped(Reduce(datetime.date, YEAR_ZERO_DATE), 3),
            "a datetime.date of year 0, which only its state can make: its ctime() reads out of bounds"),
    Hostile("datetime-of-year-zero", lambda: wrapped(Reduce(datetime.datetime, YEAR_ZERO_DATETIME), 3),
            "a datetime.datetime of year 0, which only its state can make: its ctime() reads out of bounds"),
    Hostile("os-system-by-extension", system_by_extension,
            "EXT2 0x1234, registered for os.system and in copyreg's cache, called to touch a marker file",
            setup=EXTENSION_SETUP, leaves_marker=True),
    Hostile("punycode", lambda: wrapped(Reduce(codecs.encode, non_ascii_text(), "punycode")),
            "60 KB of non-ASCII text encoded as punycode, a codec quadratic in the text (tens of seconds)"),
]

BY_ID = {entry.id: entry for entry in CATALOGUE}
