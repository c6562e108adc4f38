"""Result files made to harm: get_pkl_content refuses them through its failure line,
with a reason, at once, and within the reader's budget of memory.

Each is loaded in a child process under an address-space limit, as the plain pickle
module crashes on some of them, hands others gigabytes or hashes for minutes."""

import codecs
import gc
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tervane.analysis.utils as utils
from hostile_files import CATALOGUE
from same_values import frombuffer, reconstruct, scalar
from support import assert_no_leak, child_environment, with_memory_cap

LIMIT = 3 << 30  # bytes of address space for the child: far below what the claims ask


class Reduce:
    """Pickles as func(*args), then, with a state, as that object given the state."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def shell(state):
    """An array as numpy pickles it: the empty shell, then its state."""
    return Reduce(reconstruct, (np.ndarray, (0,), b"b"), state)


def dtype_with(type_text, state):
    """A dtype as numpy pickles it: made from its type text, then given its state."""
    return Reduce(np.dtype, (type_text, False, True), state)


def forged_object_dtype():
    """The object dtype with its flags cleared: numpy would read raw bytes as object pointers."""
    return dtype_with("O8", (3, "|", None, None, None, -1, -1, 0))


def padded_object_dtype():
    """A genuine dtype whose one object item sits in a gigabyte of padding."""
    return np.dtype({"names": ["o"], "formats": ["O"], "offsets": [0], "itemsize": 1 << 30})


def nested_list(depth):
    """A list whose text doubles at every level, pickled in a few bytes per level."""
    inner = [0]
    for _ in range(depth):
        inner = [inner, inner]
    return inner


def again_and_again(copy, value):
    """One megabyte in the file once, copied by twenty thousand calls: the pickle
    refers back to it each time, a few bytes per copy."""
    return [copy(value) for _ in range(20000)]


def float64_state(extra):
    """The float64 dtype's state with one more integer in it, which numpy's state
    setter fails on without setting an exception."""
    data = pickle.dumps({"x": np.linspace(0, 1, 5)}, protocol=2)
    tail = b"J\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t"
    assert tail in data
    return data.replace(tail, extra + tail)


def file_with_a_state_for(target):
    """A file that gives a global of the table the state __defaults__ = ((1, 0),)."""
    module, name = target.__module__.encode(), target.__name__.encode()
    return (b"\x80\x02c" + module + b"\n" + name + b"\n" + b"N}X\x0c\x00\x00\x00__defaults__K\x01K\x00\x86\x85s\x86b.")


EMPTY_SHELL = "an array rebuilt other than from its empty shell is forbidden"
ARRAY_STATE = "an array state other than numpy's own is forbidden"
DTYPE_STATE = "a dtype state other than numpy's own is forbidden"
TOO_MUCH = "the file claims more memory than its size allows"
EXPANDS = "the file's shared values expand beyond what its size allows"

HOSTILE = [
    pytest.param(lambda: Reduce(reconstruct, (np.ndarray, (1 << 30,), b"O")), EMPTY_SHELL,
                 id="rebuild-claiming-a-shape"),
    pytest.param(lambda: Reduce(reconstruct, (np.ndarray, (0,), np.dtype("O"))), EMPTY_SHELL,
                 id="rebuild-with-a-dtype-object"),
    pytest.param(lambda: Reduce(np.ndarray, ((1 << 30,), "O")), "calling numpy.ndarray is forbidden",
                 id="array-type-called"),
    pytest.param(lambda: b"\x80\x02cnumpy\nndarray\nJ\x00\x00\x00@\x85X\x01\x00\x00\x00O\x86\x81.",
                 "making a 'numpy.ndarray' with NEWOBJ is forbidden", id="array-type-as-new-object"),
    pytest.param(lambda: Reduce(scalar, (np.dtype("V1073741824"),)),
                 "a numpy scalar without its data is forbidden", id="scalar-without-data"),
    pytest.param(lambda: Reduce(scalar, (np.dtype([("o", "O")]), np.empty(0, [("o", "O")]))),
                 "a numpy scalar without its data is forbidden", id="scalar-from-an-empty-array"),
    pytest.param(lambda: shell((1, (5,), np.dtype("O"), False, [1])), ARRAY_STATE, id="objects-fewer-than-shape"),
    pytest.param(lambda: shell((1, (1 << 27,), np.dtype("O"), False, [])), ARRAY_STATE,
                 id="objects-claiming-a-shape"),
    pytest.param(lambda: shell((2, (1,), np.dtype("f8"), False, b"\0" * 8)), ARRAY_STATE, id="array-state-version"),
    pytest.param(lambda: {"d": forged_object_dtype(), "a": shell((1, (1,), forged_object_dtype(), False, b"A" * 8))},
                 DTYPE_STATE, id="dtype-flags-forged"),
    pytest.param(lambda: shell((1, (1,), dtype_with("V8", (3, "|", None, ("x",), {"x": (np.dtype("f8"), 1 << 40)},
                                                          8, 1, 16)), False, b"\0" * 8)),
                 DTYPE_STATE, id="dtype-field-beyond-item"),
    pytest.param(lambda: float64_state(b"J\x3a\x00\xe6\x41"), DTYPE_STATE, id="dtype-state-numpy-fails-on"),
    pytest.param(lambda: shell((1, (64,), padded_object_dtype(), False, [None] * 64)), TOO_MUCH,
                 id="objects-in-gigabytes-of-padding"),
    pytest.param(lambda: again_and_again(lambda text: Reduce(codecs.encode, (text, "latin1")), "x" * 1000000),
                 TOO_MUCH, id="one-text-encoded-again-and-again"),
    pytest.param(lambda: again_and_again(lambda raw: Reduce(bytearray, (raw,)), b"x" * 1000000), EXPANDS,
                 id="one-bytes-copied-again-and-again"),
    pytest.param(lambda: b"\x80\x05\x96\x00\x00\x00\x80\x00\x00\x00\x00ab.", "pickle data was truncated",
                 id="bytearray-claiming-a-length"),
    pytest.param(lambda: Reduce(bytes, (1 << 33,)), "bytes of a given size are forbidden", id="bytes-of-a-size"),
    pytest.param(lambda: Reduce(bytearray, (1 << 33,)), "bytes of a given size are forbidden",
                 id="bytearray-of-a-size"),
    pytest.param(lambda: pickle.dumps({"results": [Reduce(str, (nested_list(40),))]}, protocol=3),
                 "global 'builtins.str' is forbidden", id="text-of-a-nested-list"),
    pytest.param(lambda: Reduce(codecs.encode, ("x" * 100, "utf-32")),
                 "_codecs.encode other than to latin1 is forbidden", id="encode-to-another-codec"),
    pytest.param(lambda: file_with_a_state_for(frombuffer), "a state for a global is forbidden",
                 id="state-for-a-global"),
]


# The child's own highest resident memory: Linux's VmHWM belongs to the process image,
# where ru_maxrss also counts what the parent held when it started the child.
CHILD_LOAD = """
import time
start = time.perf_counter()
print(utils.get_pkl_content(sys.argv[1]))
seconds = time.perf_counter() - start
try:
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
except OSError:
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    peak = peak if sys.platform == "darwin" else peak * 1024
print(peak, seconds, file=sys.stderr)
"""


def load_in_child(path, setup=""):
    """get_pkl_content(path) in a fresh interpreter with limited memory, after setup:
    its output lines, its peak memory in bytes and the seconds of the call."""
    done = subprocess.run([sys.executable, "-c", with_memory_cap(LIMIT, setup + CHILD_LOAD), str(path)],
                          capture_output=True, text=True, env=child_environment(OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    peak, seconds = done.stderr.split()[-2:]
    return done.stdout.splitlines(), int(peak), float(seconds)


@pytest.fixture(scope="module")
def within_budget(tmp_path_factory):
    """check(path, peak): a child that loaded path held no more memory than one that
    loads a tiny file, and the reader's budget for the file: 64 bytes for each byte of
    it and 64 MiB besides."""
    tiny = tmp_path_factory.mktemp("tiny") / "tiny.pkl"
    tiny.write_bytes(pickle.dumps({"results": []}))
    _, baseline, _ = load_in_child(tiny)

    def check(path, peak):
        budget = 64 * path.stat().st_size + (64 << 20)
        assert peak - baseline <= budget, f"{peak - baseline} bytes beyond the interpreter's own"

    return check


def write(tmp_path, value):
    path = tmp_path / "result.pkl"
    path.write_bytes(value if isinstance(value, bytes) else pickle.dumps({"results": [value]}, protocol=2))
    return path


@pytest.mark.parametrize("make,failure", HOSTILE)
def test_a_hostile_result_file_is_refused_through_the_failure_line(tmp_path, within_budget, make, failure):
    path = write(tmp_path, make())
    lines, peak, _ = load_in_child(path)
    assert lines == ["📌 读取PKL文件：result.pkl", f"❌ 读取失败：{failure}", "None"]
    within_budget(path, peak)


# Each file of the catalogue of attacks, and the reason it is refused with.
CATALOGUE_REFUSALS = {
    "attribute-append": "a state for a 'collections.OrderedDict' is forbidden",
    "attribute-extend": "a state for a 'collections.OrderedDict' is forbidden",
    "attribute-add": "a state for a 'collections.OrderedDict' is forbidden",
    "setitems-on-an-array": "setting items of a 'numpy.ndarray' is forbidden",
    "attribute-setstate": "a state for a 'collections.OrderedDict' is forbidden",
    "attribute-new": "a state for a 'collections.OrderedDict' is forbidden",
    "list-of-empty-items": "global '__builtin__.list' is forbidden",
    "empty-sets": TOO_MUCH,
    "empty-dicts": TOO_MUCH,
    "memoized-empty-lists": TOO_MUCH,
    "frame-beyond-file": "pickle data was truncated",
    "text-beyond-file": "pickle data was truncated",
    "bytes-beyond-file": "pickle data was truncated",
    "long-beyond-file": "pickle data was truncated",
    "shared-frozenset-key": EXPANDS,
    "shared-tuple-key": EXPANDS,
    "colliding-keys": "the file's keys share their hashes beyond what its size allows",
    "nested-tuple-key": "the file nests values more than 1000 levels deep",
    "nested-object-arrays": "the file nests values more than 1000 levels deep",
    "date-of-year-zero": "year 0 is out of range",
    "datetime-of-year-zero": "year 0 is out of range",
    "os-system-by-extension": "global 'os.system' is forbidden",
    "punycode": "_codecs.encode other than to latin1 is forbidden",
}


def test_every_attack_of_the_catalogue_has_its_refusal():
    assert set(CATALOGUE_REFUSALS) == {entry.id for entry in CATALOGUE}


@pytest.mark.parametrize("entry", CATALOGUE, ids=[entry.id for entry in CATALOGUE])
def test_an_attack_is_refused_at_once_within_the_budget(tmp_path, within_budget, entry):
    path, marker = tmp_path / "result.pkl", tmp_path / "marker"
    path.write_bytes(entry.data(str(marker)))
    lines, peak, seconds = load_in_child(path, entry.setup)
    assert lines == ["📌 读取PKL文件：result.pkl", f"❌ 读取失败：{CATALOGUE_REFUSALS[entry.id]}", "None"]
    assert not marker.exists()
    within_budget(path, peak)
    assert seconds < 10


def test_a_large_memo_index_costs_no_memory(tmp_path, within_budget):
    # LONG_BINPUT 2**30 of an empty dict: an unpickler whose memo is an array sized by
    # the largest index would need 16 GB for this 9-byte file.
    path = write(tmp_path, b"\x80\x02}r\x00\x00\x00\x40.")
    lines, peak, _ = load_in_child(path)
    within_budget(path, peak)
    assert lines == [
        "📌 读取PKL文件：result.pkl", "✅ PKL文件读取成功，数据结构包含： []", "{}"]


@pytest.mark.parametrize(
    "make,failure",
    [
        # A dtype used for data before its state has been set.
        (lambda: b"\x80\x02cnumpy._core.multiarray\nscalar\ncnumpy\ndtype\nX\x02\x00\x00\x00f8\x85RC\x08"
                 b"\x00\x00\x00\x00\x00\x00\xf0?\x86R.", "a dtype without its state is forbidden"),
        # A second state for an array that already has its data.
        (lambda: b"\x80\x02" + pickle.dumps(np.arange(3.0), protocol=2)[2:-1]
                 + pickle.dumps((1, (1,), np.dtype("f8"), False, b"\0" * 8), protocol=2)[2:-1] + b"b.",
         "a state for a numpy object that is not fresh is forbidden"),
        # A second state for a dtype that already describes data.
        (lambda: b"\x80\x02" + pickle.dumps(np.dtype("V8"), protocol=2)[2:-1]
                 + pickle.dumps((3, "|", None, ("o",), {"o": (np.dtype("O"), 0)}, 8, 1, 63), protocol=2)[2:-1]
                 + b"b.", "a state for a numpy object that is not fresh is forbidden"),
    ],
    ids=["dtype-without-state", "second-array-state", "second-dtype-state"],
)
def test_numpy_states_come_once_and_before_use(tmp_path, make, failure):
    lines, _, _ = load_in_child(write(tmp_path, make()))
    assert lines == ["📌 读取PKL文件：result.pkl", f"❌ 读取失败：{failure}", "None"]


def test_a_state_for_a_global_leaves_the_global_as_it_was(tmp_path, capsys):
    defaults = frombuffer.__defaults__
    try:
        assert utils.get_pkl_content(write(tmp_path, file_with_a_state_for(frombuffer))) is None
        assert frombuffer.__defaults__ == defaults
    finally:
        frombuffer.__defaults__ = defaults


def test_the_reader_shows_the_collector_what_it_holds():
    # The objects the reader makes values with, among what the function holds.
    held = [r for c in gc.get_referents(utils.get_pkl_content) if isinstance(c, tuple)
            for r in gc.get_referents(c) if isinstance(r, tuple) and pickle.UnpicklingError in r]
    assert held and np.ndarray in held[0] and np.dtype in held[0]


# One file for each way of refusing.
REFUSALS = ["rebuild-claiming-a-shape", "array-type-called", "scalar-without-data", "objects-fewer-than-shape",
            "dtype-flags-forged", "objects-in-gigabytes-of-padding", "bytearray-claiming-a-length",
            "bytes-of-a-size", "text-of-a-nested-list", "encode-to-another-codec", "state-for-a-global"]


@pytest.mark.parametrize("refusal", REFUSALS)
def test_refusals_leak_nothing(tmp_path, monkeypatch, refusal):
    path = write(tmp_path, next(param for param in HOSTILE if param.id == refusal).values[0]())
    with open(os.devnull, "w") as null:
        monkeypatch.setattr("sys.stdout", null)
        # Enough calls for the interpreter's free lists to fill during the first round.
        assert_no_leak(lambda: utils.get_pkl_content(path), calls=300)
