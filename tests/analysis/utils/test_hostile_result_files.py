"""Result files made to harm: get_pkl_content refuses them through its failure line,
with a reason, at once, and within the reader's budget of memory; the few it loads come
out as numpy would make them from states the file cannot touch.

Each is loaded in a child process under an address-space limit, as the plain pickle
module crashes on some of them, hands others gigabytes or hashes for minutes. The child
then uses what it got, as a caller would (support.use: its text, a deep copy, the hash
of each hashable part), and drops it: the reader's answer must survive that too. What it
accepted is also held to what the reader counted of the file (and the count to the file's
budget) in every use the oracle of result_uses makes of it (its text, its pickles, its
copies, the lists and iterations of its arrays, numpy's arrays of its lists, the hashes of
its parts)."""

import codecs
import gc
import json
import os
import pickle
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np
import pytest

import tervane.analysis.utils as utils
from hostile_files import CATALOGUE
from same_values import frombuffer, reconstruct, same, scalar
from result_uses import judge_environment
from support import SANITIZED, USE, assert_no_leak, shows_a_system_error, with_memory_cap

LIMIT = 3 << 30  # bytes of address space for the child: far below what the claims ask
TIMEOUT = 60  # seconds a child may run before it is taken for hung
SECONDS = 10  # seconds for the load and the use of a file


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
WALK = "the file's values take more work to walk than its size allows"
COLLIDE = "the file's keys share their hashes beyond what its size allows"
DEEP = "the file nests values more than 1000 levels deep"
LISTING = "the listing of the file's keys takes more memory than its size allows"
GLOBAL_VALUE = "a type or function among the file's values is forbidden"
TEXT_BEYOND = "numpy text beyond U+10FFFF is forbidden"
FIELD_OUTSIDE = "a dtype field outside its item is forbidden"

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
    # numpy's setter meets the TypeError and answers a SystemError over it.
    pytest.param(lambda: shell((1, (1,), np.dtype([("x", "f8"), ("o", "O")]), False, [({}, None)])),
                 "a record item other than numpy writes is forbidden", id="record-item-numpy-never-writes"),
    # numpy's setter meets an int too large for its field, and answers a SystemError over it.
    pytest.param(lambda: shell((1, (1,), np.dtype([("x", "i1"), ("o", "O")]), False, [(1000, None)])),
                 "Python integer 1000 out of bounds for int8", id="record-item-numpy-cannot-convert",
                 marks=pytest.mark.skipif(np.__version__.startswith("1."), reason="numpy 1 wraps the int")),
    pytest.param(lambda: {"d": forged_object_dtype(), "a": shell((1, (1,), forged_object_dtype(), False, b"A" * 8))},
                 DTYPE_STATE, id="dtype-flags-forged"),
    pytest.param(lambda: shell((1, (1,), dtype_with("V8", (3, "|", None, ("x",), {"x": (np.dtype("f8"), 1 << 40)},
                                                          8, 1, 16)), False, b"\0" * 8)),
                 DTYPE_STATE, id="dtype-field-beyond-item"),
    pytest.param(lambda: float64_state(b"J\x3a\x00\xe6\x41"), DTYPE_STATE, id="dtype-state-numpy-fails-on"),
    pytest.param(lambda: shell((1, (64,), padded_object_dtype(), False, [(None,)] * 64)), TOO_MUCH,
                 id="objects-in-gigabytes-of-padding"),
    pytest.param(lambda: again_and_again(lambda text: Reduce(codecs.encode, (text, "latin1")), "x" * 1000000),
                 WALK, id="one-text-encoded-again-and-again"),
    pytest.param(lambda: again_and_again(lambda raw: Reduce(bytearray, (raw,)), b"x" * 1000000), WALK,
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


# The child loads the file, uses what it got, prints the start of its text on one line
# and, given a check (sys.argv[2], an expression of the used result), how it comes out;
# it takes its own highest resident memory so far, runs the oracle's uses on what it
# accepted and prints their report on a line of its own, drops the result, then reports
# that memory and the seconds of the load and of the use. Linux's VmHWM belongs to the
# process image, where ru_maxrss also counts what the parent held when it started the child.
CHILD_LOAD = USE + """
import json
import time
import numpy as np
import result_uses
start = time.perf_counter()
result = utils.get_pkl_content(sys.argv[1])
loaded = time.perf_counter()
text, hashed = use(result)
used = time.perf_counter()
print(text[:100].replace("\\n", " ") + (f"... ({len(text)} characters)" if len(text) > 100 else ""))
if len(sys.argv) > 2:
    print("check:", bool(eval(sys.argv[2])))
try:
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
except OSError:
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    peak = peak if sys.platform == "darwin" else peak * 1024
if result is not None:
    print("oracle:", json.dumps(result_uses.report(result, sys.argv[1])))
del result, text
print(peak, loaded - start, used - loaded, file=sys.stderr)
"""


def load_in_child(path, setup="", check=None):
    """get_pkl_content(path) in a fresh interpreter with limited memory, after setup, then
    the use of its answer and, with check, that expression of the used result: its output
    lines (but the oracle's), its peak memory in bytes before the oracle ran and the seconds
    of the load and the use. Fails for a child that crashed, hung, raised or met a
    SystemError, and for an accepted value a use of the oracle's takes beyond the reader's
    count of the file."""
    command = [sys.executable, "-c", with_memory_cap(LIMIT, setup + CHILD_LOAD), str(path)] + ([check] if check else [])
    # Lines as they come; the runtime test module named for the oracle's count.
    environment = judge_environment(OPENBLAS_NUM_THREADS="1", PYTHONUNBUFFERED="1")
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        done, said = None, expired.stdout or b""
    if done is None:
        pytest.fail(f"no answer in {TIMEOUT} s, after: {said.decode(errors='replace')[-1000:]}")
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    said = done.stdout.splitlines()
    lines = [line for line in said if not line.startswith("oracle: ")]
    reports = [json.loads(line[len("oracle: "):]) for line in said if line.startswith("oracle: ")]
    assert [report["faults"] for report in reports] == [[]] * len(reports)
    # A SystemError raised in the child, or met by the reader and given as its reason.
    failures = [line for line in lines if line.startswith("❌")]
    assert not shows_a_system_error(done.stderr) and not any(map(shows_a_system_error, failures)), \
        (done.stderr[-2000:], failures)
    peak, load, use = done.stderr.split()[-3:]
    return lines, int(peak), float(load) + float(use)


@pytest.fixture(scope="module")
def within_budget(tmp_path_factory):
    """check(path, peak): a child that loaded path held no more memory than one that
    loads a tiny file, and the reader's budget for the file: 64 bytes for each byte of
    it and 64 MiB besides."""
    tiny = tmp_path_factory.mktemp("tiny") / "tiny.pkl"
    tiny.write_bytes(pickle.dumps({"results": []}))
    _, baseline, _ = load_in_child(tiny)

    def check(path, peak):
        if SANITIZED:
            return  # the sanitizer's own memory outweighs the budget; the plain run checks it
        budget = 64 * path.stat().st_size + (64 << 20)
        assert peak - baseline <= budget, f"{peak - baseline} bytes beyond the interpreter's own"

    return check


def write(tmp_path, value):
    path = tmp_path / "result.pkl"
    path.write_bytes(value if isinstance(value, bytes) else pickle.dumps({"results": [value]}, protocol=2))
    return path


def refused(reason):
    """The lines of a child whose file get_pkl_content refused for reason."""
    return ["📌 读取PKL文件：result.pkl", f"❌ 读取失败：{reason}", "None"]


def loaded(keys):
    """The first lines of a child whose file get_pkl_content loaded: a dict of keys."""
    return ["📌 读取PKL文件：result.pkl", f"✅ PKL文件读取成功，数据结构包含： {keys}"]


@pytest.mark.parametrize("make,failure", HOSTILE)
def test_a_hostile_result_file_is_refused_through_the_failure_line(tmp_path, within_budget, make, failure):
    path = write(tmp_path, make())
    lines, peak, seconds = load_in_child(path)
    assert lines == refused(failure)
    within_budget(path, peak)
    assert seconds < SECONDS


@dataclass(frozen=True)
class Loads:
    """The file loads: its success line lists keys, and check, an expression of the used
    result (numpy as np), holds in the child."""
    keys: list
    check: str


def as_numpy_made_it(fields):
    """The check that the array of the file is of its dtype d, with the fields numpy made
    from the state the file gave, whatever the file did to its own fields dict after."""
    return f"result['d'] is result['arr'].dtype and result['d'].fields == {fields}"

# Each file of the catalogue of attacks, and the reason it is refused with, or, for a file
# that loads, what loads.
CATALOGUE_ANSWERS = {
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
    "shared-frozenset-key": WALK,
    "shared-tuple-key": WALK,
    "colliding-keys": COLLIDE,
    "nested-tuple-key": DEEP,
    "nested-object-arrays": DEEP,
    "date-of-year-zero": "year 0 is out of range",
    "datetime-of-year-zero": "year 0 is out of range",
    "os-system-by-extension": "global 'os.system' is forbidden",
    "punycode": "_codecs.encode other than to latin1 is forbidden",
    "dtype-fields-changed-after-build": Loads(
        ["d", "fields", "arr"],
        as_numpy_made_it("{'o': (np.dtype('O'), 0)}")
        + " and result['fields'] == {'o': (np.dtype('O'), 1 << 40)} and result['arr'][0]['o'] is None"),
    "float-field-made-object-after-build": Loads(
        ["d", "fields", "arr"],
        as_numpy_made_it("{'x': (np.dtype('f8'), 0)}")
        + " and result['fields'] == {'x': (np.dtype('O'), 0)} and result['arr'].tobytes() == b'A' * 8"),
    "float-field-released-as-object": Loads(
        ["d", "arr", "fields"],
        as_numpy_made_it("{'o': (np.dtype('O'), 0), 'x': (np.dtype('f8'), 8)}")
        + " and result['fields']['x'] == (np.dtype('O'), 8) and result['arr'][0]['o'] is None"
        + " and result['arr']['x'].tobytes() == b'A' * 8"),
    "field-offset-beyond-item": FIELD_OUTSIDE,
    "constructor-offset-beyond-item": FIELD_OUTSIDE,
    "doubled-dtype-key-22": WALK,
    "doubled-dtype-key-40": WALK,
    "dtype-nested-deep": DEEP,
    "lists-filled-after-shared": WALK,
    "lists-filled-after-shared-deep": DEEP,
    "lists-holding-each-other": WALK,
    "key-listing": LISTING,
    "zero-size-items": WALK,
    "globals-as-values": GLOBAL_VALUE,
    "text-beyond-unicode": TEXT_BEYOND,
    "text-beyond-unicode-in-a-field": TEXT_BEYOND,
    "text-beyond-unicode-scalar": TEXT_BEYOND,
    # The dict's lists count beyond the budget before numpy's setter could meet them.
    "record-text-of-a-dict": WALK,
    "titled-dtype-keys": WALK,
    "array-reached-57600-times": WALK,
    "array-of-64-dimensions-reached": WALK,
    "empty-last-axis": WALK,
    "endless-rows": WALK,
    "record-of-empty-rows": WALK,
    "void-scalar-reached-90000-times": WALK,
    "subarray-dtype-array": "an array whose own dtype is a subarray dtype is forbidden",
    "string-dtype-field": "a StringDType inside another dtype is forbidden",
}


def test_every_attack_of_the_catalogue_has_its_answer():
    assert set(CATALOGUE_ANSWERS) == {entry.id for entry in CATALOGUE}


@pytest.mark.parametrize("entry", CATALOGUE, ids=[entry.id for entry in CATALOGUE])
def test_an_attack_is_answered_at_once_within_the_budget(tmp_path, within_budget, entry):
    if entry.id == "string-dtype-field" and not hasattr(getattr(np, "dtypes", None), "StringDType"):
        pytest.skip("numpy 1 has no StringDType")
    path, marker = tmp_path / "result.pkl", tmp_path / "marker"
    path.write_bytes(entry.data(str(marker)))
    answer = CATALOGUE_ANSWERS[entry.id]
    loads = isinstance(answer, Loads)
    lines, peak, seconds = load_in_child(path, entry.setup, answer.check if loads else None)
    if loads:
        # The reading line, the success line, the text of the result, the check.
        assert lines[:2] == loaded(answer.keys) and lines[3:] == ["check: True"]
    else:
        assert lines == refused(answer)
    assert not marker.exists()
    within_budget(path, peak)
    assert seconds < SECONDS


def levels_sharing(leaf, levels):
    """A dtype of `levels` levels, each two fields at offset 0 of the one dtype below: 2**levels
    leaves, each level made and written once."""
    dtype = np.dtype(leaf)
    for _ in range(levels):
        dtype = np.dtype({"names": ["a", "b"], "formats": [dtype, dtype], "offsets": [0, 0],
                          "itemsize": dtype.itemsize})
    return dtype


@pytest.mark.parametrize("leaf,make", [
    # Record scalars of text, each of a dtype of its own over the levels: where their items
    # hold text is worked out for each.
    pytest.param("U1", lambda levels: [np.zeros(1, [(f"x{i}", levels)])[0] for i in range(200)],
                 id="text-layouts"),
    # Arrays of records that hold objects beside the levels: what numpy's getter gives of
    # each field is worked out for each.
    pytest.param("f8", lambda levels: [np.empty(0, [("o", "O"), (f"x{i}", levels)]) for i in range(200)],
                 id="item-forms"),
])
def test_fields_that_share_a_dtype_cost_the_load_that_dtype_once(tmp_path, leaf, make, capsys):
    # Walked again for each field and each dtype over them, the levels took 200 * 2**12 steps:
    # 1.5 s for these 27 KB, where pickle.load takes a millisecond. Their repr walks them all
    # too, beyond the budget: the file is refused, at once.
    path = write(tmp_path, pickle.dumps(make(levels_sharing(leaf, 12)), protocol=2))
    start = time.perf_counter()
    assert utils.get_pkl_content(str(path)) is None
    seconds = time.perf_counter() - start
    assert capsys.readouterr().out.splitlines()[1:] == [
        "❌ 读取失败：the file's values take more work to walk than its size allows"]
    assert seconds < 0.25


@pytest.mark.parametrize("leaf,offset", [("<U1", 4), (">U1", 4), ("<U1", 1)],
                         ids=["aligned", "byte-swapped", "at-an-odd-offset"])
@pytest.mark.parametrize("unit", [ord("a"), 0x110000], ids=["text", "beyond-unicode"])
def test_text_that_fields_share_is_checked_where_they_read_it(tmp_path, capsys, leaf, offset, unit):
    # 2**12 fields read the one code unit of each item; the reader checks it once, where
    # it lies and in the byte order the fields read it in.
    dtype = np.dtype({"names": ["n", "t"], "formats": ["u1", levels_sharing(leaf, 12)], "offsets": [0, offset],
                      "itemsize": 8})
    raw = bytearray(3 * 8)
    raw[8 + offset:8 + offset + 4] = unit.to_bytes(4, "big" if leaf.startswith(">") else "little")
    data = pickle.dumps({"v": np.frombuffer(bytes(raw), dtype).copy()}, protocol=2)
    loaded = utils.get_pkl_content(str(write(tmp_path, data)))
    last = capsys.readouterr().out.splitlines()[-1]
    if unit == ord("a"):
        assert last == "✅ PKL文件读取成功，数据结构包含： ['v']" and same(loaded, pickle.loads(data))
    else:
        assert last == f"❌ 读取失败：{TEXT_BEYOND}"


GAPPED_TEXT = np.dtype({"names": ["t"], "formats": ["U1"], "offsets": [0], "itemsize": 8})


@pytest.mark.parametrize("dtype", [
    np.dtype([("n", "u1"), ("s", GAPPED_TEXT, (1000,))]),
    # A subarray of records that hold a subarray themselves.
    np.dtype([("s", [("r", GAPPED_TEXT, (10,)), ("n", "u1")], (100,))]),
], ids=["elements", "elements-of-elements"])
@pytest.mark.parametrize("unit_at", ["text", "gap"])
def test_text_in_a_subarray_of_records_is_checked_in_every_element(tmp_path, capsys, dtype, unit_at):
    # The last element's text, or the gap after it: only text beyond U+10FFFF is refused.
    raw = bytearray(2 * dtype.itemsize)
    last = dtype.itemsize + (dtype.fields["s"][1] + dtype["s"].itemsize - 8 if dtype.names[0] == "n" else
                             dtype.itemsize - dtype["s"].base.itemsize + 9 * 8)
    at = last + (0 if unit_at == "text" else 4)
    raw[at:at + 4] = (0x110000).to_bytes(4, "little")
    data = pickle.dumps({"v": np.frombuffer(bytes(raw), dtype).copy()}, protocol=2)
    loaded = utils.get_pkl_content(str(write(tmp_path, data)))
    said = capsys.readouterr().out.splitlines()[-1]
    if unit_at == "gap":
        assert said == "✅ PKL文件读取成功，数据结构包含： ['v']" and same(loaded, pickle.loads(data))
    else:
        assert said == f"❌ 读取失败：{TEXT_BEYOND}"


def test_a_subarray_of_a_million_records_with_text_costs_the_load_little(tmp_path):
    # Where each element's text lies was worked out element by element: 0.1 s for this
    # 300-byte file, where pickle.load takes 20 us.
    path = write(tmp_path, pickle.dumps({"v": np.zeros(0, [("s", GAPPED_TEXT, (1 << 20,))])}, protocol=2))
    start = time.perf_counter()
    assert utils.get_pkl_content(str(path)) is not None
    assert time.perf_counter() - start < 0.05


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
    assert lines == refused(failure)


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
