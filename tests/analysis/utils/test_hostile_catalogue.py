"""The catalogue of hostile result files holds what its descriptions say.

What a reader makes of the files is for the reader's tests; here the files are taken
apart, with the calls they make recorded instead of run and numpy's objects stood in
for. Where a description says what a reader that trusts the file suffers, a child
process loads the file with pickle and shows it."""

import codecs
import datetime
import io
import pickle
import pickletools
import struct

import numpy as np
import pytest

from hostile_files import BEYOND_UNICODE, BY_ID, CATALOGUE, CHOSEN_POINTER, scalar
from support import SANITIZED, run_python, with_memory_cap

MIB = 1 << 20

# The file first reported: bytearray put under an OrderedDict's append, then APPEND 1e9.
ORDERED_DICT_APPEND = (b"\x80\x02ccollections\nOrderedDict\n)R}X\x06\x00\x00\x00appendc__builtin__\nbytearray\n"
                       b"sbJ\x00\xca\x9a;a.")

# The file first reported of a dtype whose fields the file changes after numpy took them.
FIELDS_CHANGED_AFTER_BUILD = (
    b"\x80\x02}(X\x01\x00\x00\x00dcnumpy\ndtype\nX\x02\x00\x00\x00V8\x89\x88\x87R(K\x03X\x01\x00\x00\x00|N"
    b"(X\x01\x00\x00\x00ot}q\x01X\x01\x00\x00\x00o(cnumpy\ndtype\nX\x02\x00\x00\x00O8\x89\x88\x87R(K\x03"
    b"X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tbK\x00tsK\x08K\x01K\x1btbq\x02X\x06\x00\x00"
    b"\x00fieldsh\x01X\x01\x00\x00\x00o(cnumpy\ndtype\nX\x02\x00\x00\x00O8\x89\x88\x87R(K\x03X\x01\x00\x00\x00|"
    b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb\x8a\x06\x00\x00\x00\x00\x00\x01tsX\x03\x00\x00\x00arrcnumpy."
    b"_core.multiarray\n_reconstruct\ncnumpy\nndarray\n(K\x00tC\x01b\x87R(K\x01(K\x01th\x02\x89]((Ntetbu.")


def test_every_entry_is_a_pickle_under_an_id_of_its_own(tmp_path):
    assert len(BY_ID) == len(CATALOGUE)
    for entry in CATALOGUE:
        if entry.id == "string-dtype-field" and not hasattr(np.dtypes, "StringDType"):
            continue  # numpy 1 has no StringDType
        data = entry.data(str(tmp_path / "marker"))
        first, _, _ = next(pickletools.genops(data))
        # A file of protocol 0 names no protocol.
        assert isinstance(data, bytes) and (first.name == "PROTO" or first.proto == 0), entry.id
        assert data[-1:] == pickle.STOP, entry.id
    assert BY_ID["attribute-append"].data() == ORDERED_DICT_APPEND
    assert BY_ID["dtype-fields-changed-after-build"].data() == FIELDS_CHANGED_AFTER_BUILD


@pytest.mark.parametrize("id,smallest,largest", [
    ("attribute-append", 73, 73),
    ("list-of-empty-items", 100, 999),
    ("empty-sets", 10 * MIB, 10 * MIB + 16),
    ("empty-dicts", 10 * MIB, 10 * MIB + 16),
    ("memoized-empty-lists", 10 * MIB, 10 * MIB + 16),
    ("frame-beyond-file", 1, 32),
    ("long-beyond-file", 1, 32),
    ("shared-frozenset-key", 100, 1023),
    ("shared-tuple-key", 100, 1023),
    ("punycode", 60_000, 61_000),
    ("dtype-fields-changed-after-build", 295, 295),
    ("float-field-made-object-after-build", 200, 499),
    ("float-field-released-as-object", 200, 499),
    ("field-offset-beyond-item", 200, 999),
    ("constructor-offset-beyond-item", 200, 999),
    ("doubled-dtype-key-22", 1000, 1300),
    ("doubled-dtype-key-40", 1800, 2200),
    ("lists-filled-after-shared", 400, 599),
    ("lists-holding-each-other", 3_000, 3_500),
    ("key-listing", 60_000, 70_000),
    ("dtype-nested-deep", 100_000, 200_000),
    ("lists-filled-after-shared-deep", 500_000, 999_999),
    ("zero-size-items", 100, 160),
])
def test_sizes_are_as_described(id, smallest, largest):
    assert smallest <= len(BY_ID[id].data()) <= largest


class Recording(pickle._Unpickler):
    """Loads with one global replaced by a recorder of the calls made to it."""

    def __init__(self, data, module, name):
        super().__init__(io.BytesIO(data))
        self.recorded, self.calls = (module, name), []

    def find_class(self, module, name):
        if (module, name) == self.recorded:
            return lambda *args: self.calls.append(args)
        return super().find_class(module, name)


def calls_of(id, module, name):
    unpickler = Recording(BY_ID[id].data(), module, name)
    unpickler.load()
    return unpickler.calls


def zero_size_items(calls):
    (array,), = calls
    return array.shape == (20_000_000,) and array.itemsize == 0


def quadratic_text(calls):
    (text, codec), = calls
    return codec == "punycode" and len(set(text)) == len(text) == 20_000 and min(map(ord, text)) > 127


@pytest.mark.parametrize("id,module,name,holds", [
    ("attribute-append", "__builtin__", "bytearray", lambda calls: calls == [(10**9,)]),
    ("attribute-extend", "numpy", "ndarray", lambda calls: calls == [([1 << 27],)]),
    ("attribute-add", "builtins", "bytearray", lambda calls: calls == [(10**9,)]),
    ("attribute-setstate", "__builtin__", "bytearray", lambda calls: calls == [(10**9,)]),
    ("attribute-new", "numpy", "dtype",
     lambda calls: calls == [({"names": ["o"], "formats": ["O"], "offsets": [0], "itemsize": 1 << 30},)]),
    ("list-of-empty-items", "__builtin__", "list", zero_size_items),
    ("punycode", "_codecs", "encode", quadratic_text),
])
def test_calls_are_as_described(id, module, name, holds):
    assert holds(calls_of(id, module, name))


def expanded_size(value, known):
    """How many values value reaches, counting a shared one at every reach."""
    if id(value) not in known:
        members = value if isinstance(value, (tuple, frozenset)) else ()
        known[id(value)] = 1 + sum(expanded_size(member, known) for member in members)
    return known[id(value)]


def year_zero(value, kind):
    # Never value.ctime(): it reads out of bounds.
    return type(value) is kind and value.year == 0 and value.month == value.day == 1


@pytest.mark.parametrize("id,holds", [
    ("shared-frozenset-key", lambda result: expanded_size(next(iter(result["results"][0])), {}) > 2**40),
    ("setitems-on-an-array", lambda result: result["results"][0][0] is result["results"][0]),
    # Loading them takes nothing; only walking them explodes.
    ("lists-holding-each-other", lambda result: all(
        len(held) == 39 and len({id(x) for x in held} | {id(held)}) == 40 for held in result["results"][0])),
    ("date-of-year-zero", lambda result: year_zero(result["results"][0], datetime.date)),
    ("datetime-of-year-zero", lambda result: year_zero(result["results"][0], datetime.datetime)),
])
def test_values_are_as_described(id, holds):
    assert holds(pickle.loads(BY_ID[id].data()))


@pytest.mark.parametrize("id,opcode,argument,count", [
    ("nested-tuple-key", "TUPLE1", None, 140_000),
    ("nested-object-arrays", "GLOBAL", "_reconstruct", 5_000),
    # Two tuples a level and one on top, each named once, then reached through the memo.
    ("shared-tuple-key", "TUPLE3", None, 2 * 34 - 1),
])
def test_depths_are_as_described(id, opcode, argument, count):
    # The tuples are counted, never loaded: hashing the keys would crash or take minutes.
    ops = pickletools.genops(BY_ID[id].data())
    assert sum(op.name == opcode and (argument is None or str(arg).endswith(argument)) for op, arg, _ in ops) == count


def test_the_extension_file_runs_a_command_once_its_code_is_cached(tmp_path):
    entry = BY_ID["os-system-by-extension"]
    marker, path = tmp_path / "marker", tmp_path / "result.pkl"
    path.write_bytes(entry.data(str(marker)))
    done = run_python(entry.setup + f"import pickle\nwith open({str(path)!r}, 'rb') as f:\n    pickle.load(f)\n")
    assert done.returncode == 0, done.stderr
    assert marker.exists()


# --- numpy's objects, stood in for ---------------------------------------------------------

class Made:
    """Stands in for what a numpy global makes: the arguments of the call, then the state
    BUILD gives. Nothing of numpy runs."""

    def __init__(self, builds, kind, args):
        self.builds, self.kind, self.args, self.state = builds, kind, args, None

    def __setstate__(self, state):
        self.state = state
        self.builds.append((self, fields_of(self)))


def fields_of(made):
    """The fields of a dtype, or of an array's dtype, as they are now: {name: (the type text
    of the field's dtype, offset)}; None for a dtype without fields."""
    dtype = made.state[2] if made.kind == "array" else made
    fields = dtype.state[4]
    return None if fields is None else {name: (field[0].args[0], field[1]) for name, field in fields.items()}


class StandIns(pickle._Unpickler):
    """Loads with numpy.dtype and numpy's array rebuilder replaced by stand-ins (Made) that
    keep what they are given, in builds as each gets its state, with the fields it then had."""

    # numpy's rebuilder under the module names of numpy 2 and numpy 1.
    MADE = {("numpy", "dtype"): "dtype", ("numpy._core.multiarray", "_reconstruct"): "array",
            ("numpy.core.multiarray", "_reconstruct"): "array"}

    def __init__(self, data):
        super().__init__(io.BytesIO(data))
        self.builds = []

    def find_class(self, module, name):
        kind = self.MADE.get((module, name))
        if kind is not None:
            return lambda *args: Made(self.builds, kind, args)
        return super().find_class(module, name)


def stood_in(id):
    """The result of the entry with numpy stood in for, and its builds in order."""
    unpickler = StandIns(BY_ID[id].data())
    return unpickler.load(), unpickler.builds


CHOSEN_FLOAT = struct.unpack("<d", CHOSEN_POINTER)[0]


@pytest.mark.parametrize("id,at_dtype,at_array,after,data", [
    # The object field moves to 2**40 before the array is made: the array's None goes there.
    ("dtype-fields-changed-after-build", {"o": ("O8", 0)}, {"o": ("O8", 1 << 40)}, {"o": ("O8", 1 << 40)},
     lambda flags, data: flags == 27 and data == [(None,)]),
    # The dtype says it holds no objects, so the array takes eight bytes of the file as its
    # data; by then its field is an object field.
    ("float-field-made-object-after-build", {"x": ("f8", 0)}, {"x": ("O8", 0)}, {"x": ("O8", 0)},
     lambda flags, data: flags == 16 and data == CHOSEN_POINTER),
    # The array is made with a float field holding the float of the chosen bytes; then the
    # field becomes an object field.
    ("float-field-released-as-object", {"o": ("O8", 0), "x": ("f8", 8)}, {"o": ("O8", 0), "x": ("f8", 8)},
     {"o": ("O8", 0), "x": ("O8", 8)}, lambda flags, data: flags == 27 and data == [(None, CHOSEN_FLOAT)]),
])
def test_a_dtype_s_fields_change_after_numpy_holds_them(id, at_dtype, at_array, after, data):
    result, builds = stood_in(id)
    dtype, array = result["d"], result["arr"]
    # The dict the file changes is the one the dtype was given, and the array is of that dtype.
    assert dtype.state[4] is result["fields"] and array.state[2] is dtype
    assert [fields for made, fields in builds if made is dtype or made is array] == [at_dtype, at_array]
    assert fields_of(dtype) == after
    assert data(dtype.state[7], array.state[4])


@pytest.mark.parametrize("id", ["dtype-fields-changed-after-build", "float-field-made-object-after-build",
                                "float-field-released-as-object"])
def test_the_change_goes_through_the_memo_after_the_dtype_s_build(id):
    ops = [(op.name, arg) for op, arg, _ in pickletools.genops(BY_ID[id].data())]
    put, dtype_put, get = ops.index(("BINPUT", 1)), ops.index(("BINPUT", 2)), ops.index(("BINGET", 1))
    # The fields dict is named as it is made, the dtype after its BUILD, and the dict is
    # reached again once, after that, to set one of its items.
    assert ops[put - 1] == ("EMPTY_DICT", None) and ops[dtype_put - 1] == ("BUILD", None)
    assert put < dtype_put < get and ops.count(("BINGET", 1)) == 1
    assert ops[get + 1][0] == "BINUNICODE" and ("SETITEM", None) in ops[get:]


def test_a_field_lies_beyond_its_item():
    data = BY_ID["field-offset-beyond-item"].data()
    assert all(op.proto == 0 for op, _, _ in pickletools.genops(data))  # as pickle writes protocol 0
    result, _ = stood_in("field-offset-beyond-item")
    array = result["results"][0]
    assert fields_of(array) == {"freq": ("f8", 0), "n": ("i4", 2147483647)} and array.state[2].state[5] == 16
    assert array.state[1] == (2,) and len(array.state[4]) == 32

    result, _ = stood_in("constructor-offset-beyond-item")
    dtype, array = result["results"][0]["dtype"], result["results"][0]["array"]
    assert fields_of(dtype) == {"freq": ("f8", 0), "n": ("i4", 2147483647)} and dtype.state[5] == 60
    assert array.state[1] == (0,) and array.state[4] == b""
    # numpy's own constructor makes that dtype.
    made = np.dtype({"names": ["freq", "n"], "formats": ["f8", "i4"], "offsets": [0, 2147483647], "itemsize": 60})
    assert made.fields["n"][1] == 2147483647 and made.itemsize == 60


def reach(value, parts):
    """How many values value reaches through parts(value), a shared one counted at each
    reach and value itself not, and how many levels lie below it; without recursion,
    each distinct value once."""
    order, known, pending = [], set(), [value]
    while pending:
        made = pending.pop()
        if id(made) not in known:
            known.add(id(made))
            order.append(made)
            pending.extend(parts(made))
    reached, depth = {}, {}
    for made in reversed(order):  # each value after all it holds
        below = parts(made)
        reached[id(made)] = sum(1 + reached[id(part)] for part in below)
        depth[id(made)] = max((1 + depth[id(part)] for part in below), default=0)
    return reached[id(value)], depth[id(value)]


def field_dtypes(dtype):
    """The dtypes of a stood-in dtype's fields."""
    return [field[0] for field in (dtype.state[4] or {}).values()]


@pytest.mark.parametrize("id,levels", [("doubled-dtype-key-22", 22), ("doubled-dtype-key-40", 40)])
def test_a_dtype_key_doubles_its_fields_at_every_level(id, levels):
    result, builds = stood_in(id)
    (key, value), = result["results"][0].items()
    assert value == 1
    # A level of dtypes named once each, every field of a level at offset 0.
    assert len(builds) == levels + 1 and all(fields is None or {f[1] for f in fields.values()} == {0}
                                             for _, fields in builds)
    assert reach(key, field_dtypes) == (2 ** (levels + 1) - 2, levels)
    ops = [op.name for op, _, _ in pickletools.genops(BY_ID[id].data())]
    assert ops.count("GLOBAL") == 1 and ops.count("REDUCE") == ops.count("BUILD") == levels + 1


def test_dtypes_nest_deep():
    result, builds = stood_in("dtype-nested-deep")
    assert len(builds) == 5_001 and all(fields in (None, {"a": ("V8", 0)}, {"a": ("f8", 0)}) for _, fields in builds)
    assert reach(result["results"][0], field_dtypes) == (5_000, 5_000)


def appends(id):
    """The APPENDS of the file in order: (the memo index of the list filled, the memo
    indices of the items), each reached by a GET."""
    found, gets = [], []
    for op, arg, _ in pickletools.genops(BY_ID[id].data()):
        if op.name in ("BINGET", "LONG_BINGET"):
            gets.append(arg)
        elif op.name == "MARK":
            target, gets = (gets[-1] if gets else None), []
        elif op.name == "APPENDS":
            found.append((target, gets))
            gets = []
    return found


@pytest.mark.parametrize("id,levels,copies", [("lists-filled-after-shared", 40, 2),
                                              ("lists-filled-after-shared-deep", 50_000, 1)])
def test_lists_are_filled_after_they_are_shared(id, levels, copies):
    # List k gets copies of list k + 1 in turn, from the top: each list is filled only after
    # it went into the list above, and it was empty when it went there.
    assert appends(id) == [(k, [k + 1] * copies) for k in range(levels)]
    ops = [op.name for op, _, _ in pickletools.genops(BY_ID[id].data())]
    assert ops.count("EMPTY_LIST") == ops.count("MEMOIZE") == levels + 1
    # Plain lists, loaded here and never printed.
    top = pickle.loads(BY_ID[id].data())["results"]
    # The lists below the top, and their levels; the top is one level more.
    assert reach(top, list) == (2 ** (levels + 1) - 2 if copies == 2 else levels, levels)


def test_the_keys_share_one_bytes_value_whose_listing_is_over_a_hundred_megabytes():
    assert len(calls_of("key-listing", "_codecs", "encode")) == 1
    result = pickle.loads(BY_ID["key-listing"].data())  # never listed here
    keys = list(result)
    raw = keys[0][0]
    assert len(keys) == 500 and all(key[0] is raw and key[1] == i for i, key in enumerate(keys))
    assert raw == bytes(60_000) and set(result.values()) == {None}
    # The text of list(result.keys()): "[", the keys' texts joined by ", ", "]".
    listing = 2 + sum(len(repr(raw)) + len(repr(i)) + 4 for i in range(len(keys))) + 2 * (len(keys) - 1)
    assert listing > 100 * 10**6


def test_items_of_size_zero_in_no_memory():
    result, _ = stood_in("zero-size-items")
    array = result["results"][0]
    assert array.args[1:] == ((0,), b"b")
    _, shape, dtype, _, data = array.state
    assert shape == (10**18,) and data == b"" and dtype.args[0] == "V0" and dtype.state[5] == 0


def test_globals_are_left_as_values():
    ops = [(op.name, arg) for op, arg, _ in pickletools.genops(BY_ID["globals-as-values"].data())]
    assert [arg for name, arg in ops if name == "GLOBAL"] == ["numpy ndarray", "_codecs encode", "builtins set"]
    assert not {"REDUCE", "NEWOBJ", "NEWOBJ_EX", "BUILD", "INST", "OBJ"} & {name for name, _ in ops}
    assert pickle.loads(BY_ID["globals-as-values"].data()) == {"results": [np.ndarray, codecs.encode, set]}


@pytest.mark.parametrize("id,type_text,offset", [
    ("text-beyond-unicode", "U2", 4),
    ("text-beyond-unicode-in-a-field", "V16", 12),
])
def test_numpy_text_holds_a_code_unit_beyond_unicode(id, type_text, offset):
    result, _ = stood_in(id)
    array = result["results"][0]
    dtype, data = array.state[2], array.state[4]
    assert dtype.args[0] == type_text and data[offset:offset + 4] == BEYOND_UNICODE
    if dtype.state[4] is not None:
        assert fields_of(dtype)["name"] == ("U2", 8)


def test_a_numpy_scalar_holds_a_code_unit_beyond_unicode():
    (dtype, data), = calls_of("text-beyond-unicode-scalar", scalar.__module__, "scalar")
    assert dtype == np.dtype("<U1") and data == BEYOND_UNICODE


# What a reader that trusts the file gives the caller: the file loaded by pickle in a child
# under a memory cap, then one step of the caller's.


def trusting(path, step):
    """A child program that loads path with pickle and runs step, then prints "raised"
    and the name of what the load or the step raised, or "survived"; "loaded" in between."""
    return with_memory_cap(3 << 30, f"""
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file
import pickle
try:
    with open({str(path)!r}, "rb") as file:
        result = pickle.load(file)
    print("loaded", flush=True)
    exec({step!r})
except Exception as error:
    print("raised", type(error).__name__, flush=True)
else:
    print("survived", flush=True)
""")


@pytest.mark.parametrize("id,step,loads,ending", [
    ("dtype-fields-changed-after-build", "", False, "crash"),
    ("float-field-made-object-after-build", "print(result)", True, "crash"),
    ("float-field-released-as-object", "del result", True, "crash"),
    ("field-offset-beyond-item", "print(result['results'][0]['n'])", True, "crash"),
    ("constructor-offset-beyond-item", "import numpy; numpy.ones(1, result['results'][0]['dtype'])", True, "crash"),
    ("dtype-nested-deep", "repr(result['results'][0])", True, "raised RecursionError"),
    ("lists-filled-after-shared-deep", "repr(result)", True, "raised RecursionError"),
    ("text-beyond-unicode", "result['results'][0][0].upper()", True, "raised SystemError"),
    ("text-beyond-unicode-in-a-field", "result['results'][0]['name'][0].upper()", True, "raised SystemError"),
    ("text-beyond-unicode-scalar", "", False, "raised SystemError"),
])
def test_a_reader_that_trusts_the_file_hands_the_attack_on(tmp_path, id, step, loads, ending):
    if SANITIZED and ending == "crash":
        pytest.skip("where plain numpy crashes depends on a heap the sanitizer lays out otherwise")
    path = tmp_path / "result.pkl"
    path.write_bytes(BY_ID[id].data())
    done = run_python(trusting(path, step))
    lines = done.stdout.splitlines()
    assert (lines[:1] == ["loaded"]) == loads, (lines, done.stderr[-1000:])
    if ending == "crash":
        assert done.returncode < 0 and lines[-1:] != ["survived"], (done.returncode, lines, done.stderr[-1000:])
    else:
        assert done.returncode == 0 and lines[-1] == ending, (lines, done.stderr[-1000:])
