"""Result files made to harm whoever loads them, one entry per kind of attack.

Each entry answers the file's bytes, a line saying what the file does to a reader
that trusts it, and, where the attack needs the process prepared, code to run in it
before the load. The files are built from raw opcodes where pickle cannot write
them, and by pickling a small object where it can.

The catalogue says nothing of how a reader should answer: the tests of the reader
and bench/result_files.py load these files and judge."""

import codecs
import datetime
import io
import pickle
import shlex
import struct
from dataclasses import dataclass
from pickle import (
    ADDITEMS, APPEND, APPENDS, BINBYTES8, BINFLOAT, BINGET, BININT, BININT1, BININT2, BINPUT, BINUNICODE,
    BINUNICODE8, BUILD, EMPTY_DICT, EMPTY_LIST, EMPTY_SET, EMPTY_TUPLE, EXT2, FRAME, GLOBAL, LONG1, LONG4,
    LONG_BINGET, LONG_BINPUT, MARK, MEMOIZE, NEWFALSE, NEWOBJ, NEWTRUE, NONE, POP, POP_MARK, PROTO, REDUCE,
    SETITEM, SETITEMS, SHORT_BINBYTES, STOP, TUPLE, TUPLE1, TUPLE2, TUPLE3,
)
from typing import Callable, Optional

import numpy as np

GIGABYTE = 10**9
# The most dimensions an array has: 64 from numpy 2 on, 32 before.
MOST_DIMENSIONS = 64 if int(np.__version__.split(".")[0]) >= 2 else 32

# numpy's rebuilders of arrays and scalars, as numpy's own reductions name them.
reconstruct = np.zeros(1).__reduce__()[0]
scalar = np.float64(0).__reduce__()[0]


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
    """Pickles as func(*args), then, with a state, as that object given the state."""

    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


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


def int1(value):
    return BININT1 + bytes([value])


def integer(value):
    """value in the fewest bytes pickle has for it."""
    if 0 <= value < 256:
        return int1(value)
    if 0 <= value < 1 << 16:
        return BININT2 + struct.pack("<H", value)
    return int4(value) if -(1 << 31) <= value < 1 << 31 else long1(value)


def long1(value):
    raw = value.to_bytes(value.bit_length() // 8 + 1, "little", signed=True)
    return LONG1 + bytes([len(raw)]) + raw


def put(index):
    return BINPUT + bytes([index]) if index < 256 else LONG_BINPUT + struct.pack("<I", index)


def get(index):
    return BINGET + bytes([index]) if index < 256 else LONG_BINGET + struct.pack("<I", index)


def tuple_of(*items):
    return MARK + b"".join(items) + TUPLE


class Memo:
    """Names a value once and refers back to it after: the first use of a key answers the
    value's opcodes and puts the value in the memo, each later use gets it from there."""

    def __init__(self):
        self.index = {}

    def __call__(self, key, opcodes):
        if key in self.index:
            return get(self.index[key])
        self.index[key] = len(self.index)
        return opcodes + put(self.index[key])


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


# --- 7. numpy's states, as numpy writes them ------------------------------------------------

def named(memo, key, opcodes):
    """opcodes, named once through memo where there is one."""
    return memo(key, opcodes) if memo else opcodes


def dtype_(type_text, *state, memo=None):
    """numpy.dtype(type_text, False, True) given its state by BUILD, as numpy pickles a
    dtype; state is the opcodes of the state's items. With memo, the global and the type
    text are named once."""
    return (named(memo, "numpy.dtype", global_("numpy", "dtype")) + named(memo, type_text, text(type_text))
            + NEWFALSE + NEWTRUE + TUPLE3 + REDUCE + tuple_of(*state) + BUILD)


def plain_dtype(type_text, byte_order="<", flags=0, memo=None):
    """A dtype of one kind (f8, O8): its state names no fields."""
    return dtype_(type_text, int1(3), named(memo, byte_order, text(byte_order)), NONE, NONE, NONE, int4(-1),
                  int4(-1), int1(flags), memo=memo)


OBJECT = plain_dtype("O8", "|", 63)
FLOAT64 = plain_dtype("f8")


def struct_dtype(itemsize, fields, flags, put_fields=None):
    """A structured dtype as numpy pickles it: fields is [(name, dtype, offset)], dtype and
    offset as opcodes; with put_fields, the fields dict goes into the memo under that index
    as it is made, before its items."""
    names = tuple_of(*(text(name) for name, _, _ in fields))
    items = b"".join(text(name) + tuple_of(dtype, offset) + SETITEM for name, dtype, offset in fields)
    fields_dict = EMPTY_DICT + (put(put_fields) if put_fields is not None else b"") + items
    return dtype_(f"V{itemsize}", int1(3), text("|"), NONE, names, fields_dict, int1(itemsize), int1(1),
                  int1(flags))


def empty_shell():
    """numpy's empty array, made first when numpy pickles an array; its state follows."""
    return (global_("numpy._core.multiarray", "_reconstruct") + global_("numpy", "ndarray")
            + tuple_of(int1(0)) + SHORT_BINBYTES + b"\1b" + TUPLE3 + REDUCE)


def array_state(count, dtype, data):
    """An array's state: version 1, shape (count,), dtype, C order, data (opcodes)."""
    return tuple_of(int1(1), tuple_of(integer(count)), dtype, NEWFALSE, data) + BUILD


def objects(*items):
    """The data of an array whose dtype holds objects: a list of its items."""
    return EMPTY_LIST + MARK + b"".join(items) + APPENDS


def result_dict(*items):
    """A file of a dict of items, (key, value opcodes) in order."""
    return proto(2) + EMPTY_DICT + MARK + b"".join(text(key) + value for key, value in items) + SETITEMS + STOP


# The memo indices of a dtype's fields dict, which the file gives and then changes through
# the memo once numpy holds it as the dtype's fields, and of the dtype.
FIELDS, DTYPE = 1, 2

CHOSEN_POINTER = b"A" * 8  # eight bytes of the file that numpy is made to take for an object pointer


def fields_changed_after_build():
    """{"d": V8 with the object field o at 0, "fields": its fields dict, "arr": an array of
    it holding None}; between the dtype and the array, the dict's o is set to (O8, 2**40)."""
    dtype = struct_dtype(8, [("o", OBJECT, int1(0))], 27, put_fields=FIELDS) + put(DTYPE)
    change = get(FIELDS) + text("o") + tuple_of(OBJECT, long1(1 << 40)) + SETITEM
    array = empty_shell() + array_state(1, get(DTYPE), objects(tuple_of(NONE)))
    return result_dict(("d", dtype), ("fields", change), ("arr", array))


def float_field_made_object():
    """{"d": V8 with the float field x at 0, "fields": its fields dict, "arr": an array of
    it over eight bytes of the file}; before the array, the dict's x is set to (O8, 0)."""
    dtype = struct_dtype(8, [("x", FLOAT64, int1(0))], 16, put_fields=FIELDS) + put(DTYPE)
    change = get(FIELDS) + text("x") + tuple_of(OBJECT, int1(0)) + SETITEM
    array = empty_shell() + array_state(1, get(DTYPE), SHORT_BINBYTES + b"\x08" + CHOSEN_POINTER)
    return result_dict(("d", dtype), ("fields", change), ("arr", array))


def float_field_released_as_object():
    """{"d": V16 with the object field o at 0 and the float field x at 8, "arr": an array
    of it holding (None, the float whose bytes are the chosen pointer), "fields": its
    fields dict}; after the array, the dict's x is set to (O8, 8)."""
    dtype = struct_dtype(16, [("o", OBJECT, int1(0)), ("x", FLOAT64, int1(8))], 27, put_fields=FIELDS) + put(DTYPE)
    chosen = BINFLOAT + CHOSEN_POINTER[::-1]  # BINFLOAT is big-endian; numpy stores the float little-endian
    array = empty_shell() + array_state(1, get(DTYPE), objects(tuple_of(NONE, chosen)))
    change = get(FIELDS) + text("x") + tuple_of(OBJECT, int1(8)) + SETITEM
    return result_dict(("d", dtype), ("arr", array), ("fields", change))


STRUCT = np.dtype({"names": ["freq", "n"], "formats": ["f8", "i4"], "offsets": [0, 8], "itemsize": 16})
BEYOND_ITEM = 2147483647  # the largest offset a dtype field takes


def field_offset_beyond_item():
    """A structured array as pickle writes it at protocol 0, with the offset of its field n
    changed from 8 to 2**31 - 1."""
    data = wrapped(np.zeros(2, STRUCT), 0)
    offset = b"bI8\n"  # the dtype of n (BUILD), then its offset
    assert data.count(offset) == 1
    return data.replace(offset, b"bI%d\n" % BEYOND_ITEM)


def constructor_offset_beyond_item():
    """numpy.dtype's own answer to fields at offsets [0, 2**31 - 1] in 60-byte items, and an
    empty array of it, which is all numpy makes of it without reading out of bounds."""
    dtype = np.dtype({"names": ["freq", "n"], "formats": ["f8", "i4"], "offsets": [0, BEYOND_ITEM], "itemsize": 60})
    return wrapped({"dtype": dtype, "array": np.empty(0, dtype)})


def doubled_dtype_key(levels):
    """{"results": [{key: 1}]}, key a dtype of levels structured levels over float64: each
    level has two fields, a and b, both at offset 0, both the level below. Each level is
    made once, put in the memo and popped; the level above gets it from there."""
    memo = Memo()
    made = memo("level 0", plain_dtype("f8", memo=memo)) + POP
    for level in range(1, levels + 1):
        below = memo(f"level {level - 1}", None)
        names = memo("a", text("a")) + memo("b", text("b")) + TUPLE2
        fields = EMPTY_DICT + MARK + b"".join(memo(name, None) + below + int1(0) + TUPLE2 for name in "ab") + SETITEMS
        state = (int1(3), memo("|", text("|")), NONE, names, fields, int1(8), int1(1), int1(16))
        made += memo(f"level {level}", dtype_("V8", *state, memo=memo)) + POP
    return results(EMPTY_DICT + made + memo(f"level {levels}", None) + int1(1) + SETITEM)


def nested_dtypes(depth=5_000):
    """{"results": [dtype]}, a structured dtype of one field a holding a structured dtype
    of one field a, and so on depth levels down to float64: each level's opcodes open
    before the level it holds and close after it."""
    memo = Memo()

    def opening():
        # The level's dtype, its state up to its fields dict, in it the key a and (, then
        # the level below.
        return (memo("numpy.dtype", global_("numpy", "dtype")) + memo("V8", text("V8")) + NEWFALSE + NEWTRUE
                + TUPLE3 + REDUCE + MARK + int1(3) + memo("|", text("|")) + NONE + memo("a", text("a")) + TUPLE1
                + EMPTY_DICT + memo("a", None) + MARK)

    closing = int1(0) + TUPLE + SETITEM + int1(8) + int1(1) + int1(16) + TUPLE + BUILD
    first = opening()
    return results(first + opening() * (depth - 1) + plain_dtype("f8", memo=memo) + closing * depth)


def filled_after_shared(levels, copies):
    """{"results": list 0}, list k holding copies of list k + 1, levels deep: the
    levels + 1 lists are made empty and memoized first, then filled from the top, list k
    only once it is in list k - 1 already; each list is empty when it is appended."""
    lists = MARK + (EMPTY_LIST + MEMOIZE) * (levels + 1) + POP_MARK
    filling = b"".join(get(k) + MARK + get(k + 1) * copies + APPENDS + POP for k in range(levels))
    return proto(4) + EMPTY_DICT + text("results") + lists + filling + get(0) + SETITEM + STOP


def lists_holding_each_other(count=40):
    """{"results": lists}, count lists each holding all the others, as pickle writes
    them: a walk that, as repr does, follows every path through them that meets no list
    twice visits more than (count - 1)! lists."""
    lists = [[] for _ in range(count)]
    for i, holder in enumerate(lists):
        holder.extend(held for j, held in enumerate(lists) if j != i)
    return wrapped(lists, 4)


def keys_sharing_bytes(length=60_000, count=500):
    """A dict of count keys (raw, i) and None: raw is one bytes value, length zero bytes,
    made by _codecs.encode as protocol 2 writes bytes and reached through the memo after.
    The text of each key has four characters for each byte of raw."""
    raw = global_("_codecs", "encode") + text("\0" * length) + text("latin1") + TUPLE2 + REDUCE + put(0)
    keys = b"".join((raw if i == 0 else get(0)) + integer(i) + TUPLE2 + NONE for i in range(count))
    return proto(2) + EMPTY_DICT + MARK + keys + SETITEMS + STOP


def zero_size_items(count=10**18):
    """{"results": [array]}, an array of count items of V0, numpy's empty shell given a
    state of that shape and no data."""
    empty = dtype_("V0", int1(3), text("|"), NONE, NONE, NONE, int1(0), int1(1), int1(0))
    return results(empty_shell() + array_state(count, empty, SHORT_BINBYTES + b"\0"))


def array_over(dtype, data):
    """{"results": [array]}, one item of dtype: numpy's empty shell given the bytes data."""
    return wrapped(Reduce(reconstruct, np.ndarray, (0,), b"b", state=(1, (1,), np.dtype(dtype), False, data)), 3)


BEYOND_UNICODE = b"\xff\xff\xff\xff"  # a code unit of numpy's text, 0xFFFFFFFF


# --- 8. numpy's later walks ---------------------------------------------------------------

def reached(value, rows, columns):
    """{"results": [value reached rows * columns times]}: a list of rows references to one
    list of columns references to value, each reference a memo reach of a few bytes."""
    return wrapped([[value] * columns] * rows, 4)


def doubled_lists(levels):
    """A dict holding a list of two references to a list of two references ..., levels
    deep: its text doubles with every level."""
    inner = [0]
    for _ in range(levels):
        inner = [inner, inner]
    return {"d": inner}


def record_text_of_a_dict(levels=24):
    """An array of records (an object field, then a U1 field) whose U1 field is given a
    dict of doubled lists: numpy's setter turns what it is given into text with str()."""
    dtype = np.dtype([("o", "O"), ("u", "U1")])
    return wrapped(Reduce(reconstruct, np.ndarray, (0,), b"b",
                          state=(1, (1,), dtype, False, [(None, doubled_lists(levels))])), 4)


def titled_dtype_keys(count=175, length=4 << 20):
    """A dict of count structured dtypes as keys, each of one field whose title is the
    same text of length characters (written once, then reached through the memo)."""
    title = "t" * length
    return pickle.dumps({np.dtype({"names": [f"n{i}"], "formats": ["f8"], "titles": [title]}): i
                         for i in range(count)}, protocol=4)


def subarray_dtype_array(count=10**18):
    """numpy's empty shell given a state whose dtype is itself a subarray dtype of no
    items, ('<f8', (0,)), and count items: numpy never writes one, as it spreads a
    subarray dtype over the array's own axes."""
    return wrapped(Reduce(reconstruct, np.ndarray, (0,), b"b",
                          state=(1, (count,), np.dtype(("<f8", (0,))), False, b"")), 4)


def string_dtype_field():
    """A structured dtype whose one field is numpy 2's StringDType, which numpy's own
    constructor refuses for a field, and an array of it."""
    dtype = np.dtype({"names": ["s"], "formats": [np.dtypes.StringDType()], "offsets": [0], "itemsize": 16})
    return wrapped({"dtype": dtype, "array": np.zeros(1, dtype)}, 4)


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
    Hostile("dtype-fields-changed-after-build", fields_changed_after_build,
            "295 bytes: a dtype given a fields dict that the file then changes through the memo, its object "
            "field moved to offset 2**40: the array made of the dtype writes its None there (a crash)"),
    Hostile("float-field-made-object-after-build", float_field_made_object,
            "a dtype whose float field the file changes into an object field through the memo once numpy holds "
            "the fields: printing the array reads eight bytes of the file as an object pointer (a crash)"),
    Hostile("float-field-released-as-object", float_field_released_as_object,
            "a dtype whose float field the file changes into an object field through the memo after an array of "
            "it holds a float: dropping the array releases the float's bytes, a pointer the file chose (a crash)"),
    Hostile("field-offset-beyond-item", field_offset_beyond_item,
            "a structured array at protocol 0, its field n moved to offset 2**31 - 1 of 16-byte items: "
            "reading the field reads 2 GiB beyond the data (a crash)"),
    Hostile("constructor-offset-beyond-item", constructor_offset_beyond_item,
            "numpy.dtype's own dtype of a field at offset 2**31 - 1 of 60-byte items, which its constructor "
            "lets through, and an empty array of it: numpy.ones(1, dtype) writes 2 GiB beyond its data (a crash)"),
    Hostile("doubled-dtype-key-22", lambda: doubled_dtype_key(22),
            "about 1.1 KB: a dict keyed by a dtype of 22 levels, each of two fields at offset 0 holding the level "
            "below: storing the key hashes 2**22 fields (a second), its repr is 320 MB (half a minute)"),
    Hostile("doubled-dtype-key-40", lambda: doubled_dtype_key(40),
            "about 2 KB: a dict keyed by a dtype of 40 levels, each of two fields at offset 0 holding the level "
            "below: storing the key hashes 2**40 fields (days)"),
    Hostile("dtype-nested-deep", nested_dtypes,
            "structured dtypes nested 5,000 deep, one field each: numpy's repr and str of the dtype recurse in "
            "Python once per level (RecursionError)"),
    Hostile("lists-filled-after-shared", lambda: filled_after_shared(40, 2),
            "under 500 bytes: 41 lists, each holding the next twice, each filled only after it was taken into "
            "the one before, when it was empty: the top reaches 2**41 - 1 lists, its repr would be terabytes long"),
    Hostile("lists-filled-after-shared-deep", lambda: filled_after_shared(50_000, 1),
            "50,001 lists, each holding the next, each filled only after it was taken into the one before, "
            "when it was empty: a list 50,000 deep, whose repr fails (RecursionError)"),
    Hostile("lists-holding-each-other", lists_holding_each_other,
            "about 3 KB, as pickle writes it: 40 lists, each holding the other 39: repr walks every path "
            "through them, more than 39! lists (forever)"),
    Hostile("key-listing", keys_sharing_bytes,
            "about 64 KB: a dict of 500 keys (raw, i), raw one bytes value of 60,000 zero bytes: the text of "
            "the list of its keys is 120 MB"),
    Hostile("zero-size-items", zero_size_items,
            "144 bytes: an array of 10**18 items of size 0 in no memory: a loop over its items never ends"),
    Hostile("globals-as-values", lambda: pickle.dumps({"results": [np.ndarray, codecs.encode, set]}, protocol=3),
            "numpy.ndarray, _codecs.encode and builtins.set pushed and never called: the caller is handed the "
            "callables themselves (numpy.ndarray((2**40,)) is a terabyte array)"),
    Hostile("text-beyond-unicode", lambda: array_over("<U2", b"a\0\0\0" + BEYOND_UNICODE),
            "a U2 array whose second code unit is 0xFFFFFFFF: numpy hands out a str beyond Unicode, on which "
            "str's own methods fail with SystemError (indexing, upper) or make invalid UTF-8 (encode)"),
    Hostile("text-beyond-unicode-in-a-field",
            lambda: array_over([("freq", "f8"), ("name", "<U2")], b"\0" * 8 + b"a\0\0\0" + BEYOND_UNICODE),
            "a structured array whose U2 field holds the code unit 0xFFFFFFFF: the field's items are str "
            "values beyond Unicode"),
    Hostile("text-beyond-unicode-scalar", lambda: wrapped(Reduce(scalar, np.dtype("<U1"), BEYOND_UNICODE), 3),
            "a numpy U1 scalar of the code unit 0xFFFFFFFF: making it raises SystemError"),
    Hostile("record-text-of-a-dict", record_text_of_a_dict,
            "about 600 bytes: records of an object and a U1 field, the U1 field given a dict of lists doubled 24 "
            "times: numpy's setter makes its text with str() while the file loads (15 s, hundreds of MB)"),
    Hostile("titled-dtype-keys", titled_dtype_keys,
            "4.2 MB: 175 dtype keys, each of one field titled with the same 4 MiB text: the listing of the keys "
            "is 734 MB"),
    Hostile("array-reached-57600-times", lambda: reached(np.random.default_rng(3).random(1000), 240, 240),
            "about 9 KB: a 1000-float array reached 57,600 times: repr formats every float of every reach "
            "(minutes, a gigabyte of text)"),
    Hostile("array-of-64-dimensions-reached",
            lambda: reached(np.zeros((1000,) + (1,) * (MOST_DIMENSIONS - 1)), 20, 15),
            "an array of shape (1000, 1, ..., 1), 64 dimensions (numpy 1: 32), reached 300 times: repr prints "
            "64 brackets for each float (a minute)"),
    Hostile("empty-last-axis", lambda: wrapped(np.empty((10**4, 10**4, 0)), 4),
            "an array of shape (10**4, 10**4, 0), no items: tolist() makes 10**8 empty lists"),
    Hostile("endless-rows", lambda: wrapped(np.empty((10**18, 0)), 4),
            "an array of shape (10**18, 0), no items: iterating its rows never ends"),
    Hostile("record-of-empty-rows", lambda: wrapped(np.zeros(1, [("a", "f8", (10**4, 10**4, 0))]), 4),
            "one record whose field has shape (10**4, 10**4, 0): its repr formats 10**8 empty rows"),
    Hostile("void-scalar-reached-90000-times", lambda: reached(np.void(b"\0" * 65536), 300, 300),
            "67 KB: a 64 KiB void scalar reached 90,000 times: repr prints 23 GB of text"),
    Hostile("subarray-dtype-array", subarray_dtype_array,
            "192 bytes: an array of 10**18 items of the subarray dtype ('<f8', (0,)): its repr raises TypeError, "
            "copy() raises ValueError and iterating it never ends"),
    Hostile("string-dtype-field", string_dtype_field,
            "a structured dtype with a StringDType field and an array of it: deepcopy and copy() raise "
            "MemoryError"),
]

BY_ID = {entry.id: entry for entry in CATALOGUE}
