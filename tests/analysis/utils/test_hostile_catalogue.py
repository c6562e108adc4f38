"""The catalogue of hostile result files holds what its descriptions say.

What a reader makes of the files is for the reader's tests; here the files are only
taken apart, with the calls they make recorded instead of run."""

import datetime
import io
import pickle
import pickletools

import numpy as np
import pytest

from hostile_files import BY_ID, CATALOGUE
from support import run_python

MIB = 1 << 20

# The file first reported: bytearray put under an OrderedDict's append, then APPEND 1e9.
ORDERED_DICT_APPEND = (b"\x80\x02ccollections\nOrderedDict\n)R}X\x06\x00\x00\x00appendc__builtin__\nbytearray\n"
                       b"sbJ\x00\xca\x9a;a.")


def test_every_entry_is_a_pickle_under_an_id_of_its_own(tmp_path):
    assert len(BY_ID) == len(CATALOGUE)
    for entry in CATALOGUE:
        data = entry.data(str(tmp_path / "marker"))
        assert isinstance(data, bytes) and data[:1] == pickle.PROTO and data[-1:] == pickle.STOP, entry.id
    assert BY_ID["attribute-append"].data() == ORDERED_DICT_APPEND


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
