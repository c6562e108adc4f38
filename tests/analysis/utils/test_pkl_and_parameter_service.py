"""Result files (get_pkl_content) and the parameter service (update_param, query_param)."""

import builtins
import collections
import datetime
import os
import pickle
import runpy
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import tervane.analysis.utils as utils
from same_values import frombuffer, reconstruct, same, scalar
from support import assert_no_leak, run_python


def saved(tmp_path, obj, name="result.pkl", protocol=pickle.DEFAULT_PROTOCOL):
    """obj pickled into tmp_path/name; with protocol None, obj is the file's bytes."""
    path = tmp_path / name
    path.write_bytes(obj if protocol is None else pickle.dumps(obj, protocol=protocol))
    return path


def realistic_result():
    """An analysis result as the service returns it, with arrays, numpy scalars and dates."""
    return {
        "results": [{
            "status": "success",
            "params_list": [np.array([0.5, 0.1, 20e-6, 1.35e7]), [0.4, 0.2, 1e-5, 1.2e7]],
            "r2_list": [np.float64(0.95), np.float32(0.81)],
            "peaks": [np.arange(3, dtype=np.int32)],
            "image": np.zeros((2, 3), dtype=np.complex64),
            "fields": np.zeros(2, dtype=[("x", "f8"), ("n", "i4")]),
            "labels": np.array(["Q1", "Q2"]),
            "finished": datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc),
            "duration": datetime.timedelta(seconds=3),
            "order": collections.OrderedDict(a=1, b=2),
            "tags": {"ramsey"},
            "frozen": frozenset({1}),
            "raw": b"\x00\xff",
            "buffer": bytearray(b"ab"),
            "z": 1 + 2j,
            "flags": (True, None),
        }],
    }


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_of_a_realistic_result(tmp_path, capsys, protocol):
    original = realistic_result()
    path = saved(tmp_path, original, protocol=protocol)
    loaded = utils.get_pkl_content(str(path))
    assert capsys.readouterr().out == "📌 读取PKL文件：result.pkl\n✅ PKL文件读取成功，数据结构包含： ['results']\n"
    assert same(loaded, original)


def test_a_result_saved_under_numpy_1_names_loads(tmp_path, capsys):
    original = {"results": [{"params_list": [np.arange(4.0)], "r2_list": [np.float64(0.9)]}]}
    data = pickle.dumps(original, protocol=2)
    path = saved(tmp_path, data.replace(b"numpy._core.", b"numpy.core."), protocol=None)
    assert same(utils.get_pkl_content(path), original)
    assert capsys.readouterr().out.endswith("✅ PKL文件读取成功，数据结构包含： ['results']\n")


def as_numpy_1_writes(value, protocol):
    """value pickled under the module names numpy 1 gives its rebuilders."""
    rebuilders = [reconstruct, scalar, frombuffer]
    modules = [f.__module__ for f in rebuilders]
    try:
        for f, module in zip(rebuilders, modules):
            f.__module__ = module.replace("numpy._core.", "numpy.core.")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            data = pickle.dumps(value, protocol=protocol)
    finally:
        for f, module in zip(rebuilders, modules):
            f.__module__ = module
    assert b"numpy._core" not in data
    return data


# The numpy values a result file may hold, those the files under numpy_files/ were
# written from, made by the numpy that runs.
NUMPY_VALUES = runpy.run_path(str(Path(__file__).parent / "numpy_files" / "write.py"))["values"]()


@pytest.mark.parametrize("names", ["numpy-2", "numpy-1"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", NUMPY_VALUES)
def test_every_pickle_numpy_writes_loads_as_pickle_loads_it(tmp_path, capsys, name, protocol, names):
    value = {"v": NUMPY_VALUES[name]}
    data = pickle.dumps(value, protocol=protocol) if names == "numpy-2" else as_numpy_1_writes(value, protocol)
    with warnings.catch_warnings():
        # numpy 2 warns of its numpy 1 names, whoever loads them.
        warnings.simplefilter("ignore", DeprecationWarning)
        loaded = utils.get_pkl_content(saved(tmp_path, data, protocol=None))
        assert capsys.readouterr().out.endswith("✅ PKL文件读取成功，数据结构包含： ['v']\n")
        assert same(loaded, pickle.loads(data))


@pytest.mark.parametrize("flags", [b"K\x90", b"J\x90\xff\xff\xff"], ids=["numpy-2", "numpy-1"])
def test_an_aligned_struct_in_the_forms_numpy_1_and_2_write_loads_as_pickle_loads_it(tmp_path, capsys, flags):
    # numpy 1 kept a dtype's flags in a signed char and wrote the 144 of an aligned
    # struct as -112; numpy 2 handed that form drops the aligned flag by itself.
    value = {"v": NUMPY_VALUES["aligned"]}
    data = pickle.dumps(value, protocol=2)
    written = next(form for form in (b"K\x90t", b"J\x90\xff\xff\xfft") if data.count(form) == 1)
    data = data.replace(written, flags + b"t")
    loaded = utils.get_pkl_content(saved(tmp_path, data, protocol=None))
    assert capsys.readouterr().out.endswith("✅ PKL文件读取成功，数据结构包含： ['v']\n")
    try:
        want = pickle.loads(data)
    except ValueError:  # numpy 1 takes no flags beyond a signed char: its own form then
        want = pickle.loads(pickle.dumps(value, protocol=2))
    assert same(loaded, want)
    assert loaded["v"].dtype.isalignedstruct == want["v"].dtype.isalignedstruct


def large_result(size):
    """A result of about size bytes: nested containers, texts and numbers, and an array."""
    rng = np.random.default_rng(5)
    entries = [{"qubit": f"Q{i}", "freq": float(rng.random()), "peaks": [int(n) for n in rng.integers(0, 99, 4)],
                "note": "x" * int(rng.integers(0, 40))} for i in range(size // 200)]
    return {"results": [{"entries": entries, "trace": rng.random(size // 16), "text": "é" * (size // 4)}]}


def endless(path, head, body):
    """Writes head into the pipe at path, then body again and again until the reader
    leaves."""
    with open(path, "wb", buffering=0) as pipe:
        try:
            pipe.write(head)
            while True:
                pipe.write(body)
        except BrokenPipeError:
            pass


# A pipe tells no size: the bytes its reader reads are work, within the 64 MiB of a pipe.
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
@pytest.mark.parametrize("body", [b"N0", b"(1", b"\x95" + bytes(8)], ids=["none-pop", "mark-pop-mark", "frames"])
def test_an_endless_pipe_of_steps_that_make_nothing_is_refused(tmp_path, capsys, body):
    pipe = tmp_path / "result.pkl"
    os.mkfifo(pipe)
    writer = threading.Thread(target=endless, args=(pipe, b"\x80\x04}", body * 4096))
    writer.start()
    try:
        assert utils.get_pkl_content(str(pipe)) is None
    finally:
        writer.join()
    assert capsys.readouterr().out.splitlines()[1] == \
        "❌ 读取失败：the file's values take more work to walk than its size allows"


@pytest.mark.skipif(not os.path.exists("/proc/self/cmdline"), reason="no /proc here")
def test_a_file_whose_status_shows_no_size_is_read_to_its_end():
    # /proc/self/cmdline shows a size of 0, and holds the child's arguments, NUL-ended.
    code = ("import pickle, tervane.analysis.utils as u\n"
            "print(u.get_pkl_content('/proc/self/cmdline'), pickle.load(open('/proc/self/cmdline', 'rb')))\n")
    # The child's first argument is the pickle, so that it cannot find its own packages
    # from its name: they come through the path instead.
    done = run_python("import os, sys; os.execve(sys.executable, ['(dp0\\nVa\\np1\\nI1\\ns.', '-c', "
                      f"{code!r}], dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))")
    assert done.stdout.splitlines()[-1] == "{'a': 1} {'a': 1}", done.stderr


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
@pytest.mark.parametrize("cut", [None, -40], ids=["whole", "cut-short"])
def test_a_result_file_through_a_pipe_is_read_without_a_size(tmp_path, capsys, cut):
    # A pipe's status tells no size: the reader reads on until the writer is done.
    data = pickle.dumps(large_result(1 << 20))[:cut]
    pipe = tmp_path / "result.pkl"
    os.mkfifo(pipe)
    writer = threading.Thread(target=pipe.write_bytes, args=(data,))
    writer.start()
    try:
        loaded = utils.get_pkl_content(str(pipe))
    finally:
        writer.join()
    line = capsys.readouterr().out.splitlines()[1]
    if cut is None:
        assert line == "✅ PKL文件读取成功，数据结构包含： ['results']"
        assert same(loaded, pickle.loads(data))
    else:
        assert loaded is None and line == "❌ 读取失败：pickle data was truncated"


def test_the_success_line_is_one_print_of_the_text_and_the_keys(tmp_path, monkeypatch):
    # print("✅ PKL文件读取成功，数据结构包含：", list(result.keys())): two items of one call.
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *items: calls.append(items))
    utils.get_pkl_content(saved(tmp_path, {"results": []}))
    assert calls == [("📌 读取PKL文件：result.pkl",), ("✅ PKL文件读取成功，数据结构包含：", ["results"])]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_result_file_larger_than_the_read_buffer_loads_as_pickle_loads_it(tmp_path, capsys, protocol):
    # Several buffers of nested opcodes, a text and array data longer than one buffer
    # (a line of its own in protocol 0), read past the buffer straight into their objects.
    path = saved(tmp_path, large_result(1 << 20), protocol=protocol)
    assert path.stat().st_size > 1 << 20
    loaded = utils.get_pkl_content(str(path))
    assert capsys.readouterr().out.endswith("✅ PKL文件读取成功，数据结构包含： ['results']\n")
    with open(path, "rb") as file:
        assert same(loaded, pickle.load(file))


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_keys_and_members_of_every_hashable_kind_load(tmp_path, capsys, protocol):
    # Keys whose hashes the reader counts (all but texts and bytes), as result files hold them.
    value = {
        "by-int": {i: i for i in range(5000)},
        "by-float": {i / 7: i for i in range(2000)},
        "by-tuple": {(i, i % 7, "q"): i for i in range(2000)},
        "by-date": {datetime.date(2024, 1, day): day for day in range(1, 29)},
        "set": set(range(3000)),
        "frozen": frozenset((i, -i) for i in range(1000)),
        "equal-keys": {1: 0, 1.0: 1},
    }
    loaded = utils.get_pkl_content(saved(tmp_path, value, protocol=protocol))
    assert capsys.readouterr().out.endswith(f"✅ PKL文件读取成功，数据结构包含： {list(value)}\n")
    assert same(loaded, value)


def test_relative_path_to_a_missing_file(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert utils.get_pkl_content("missing.pkl") is None
    assert capsys.readouterr().out == f"❌ PKL文件不存在：{tmp_path / 'missing.pkl'}\n"


def test_empty_mapping_is_returned_as_it_is(tmp_path, capsys):
    assert utils.get_pkl_content(saved(tmp_path, {}, "empty.pkl")) == {}
    assert capsys.readouterr().out == "📌 读取PKL文件：empty.pkl\n✅ PKL文件读取成功，数据结构包含： []\n"


@pytest.mark.parametrize(
    "make,failure",
    [
        (lambda tmp: saved(tmp, [1, 2], "list.pkl"), "'list' object has no attribute 'keys'"),
        (lambda tmp: saved(tmp, b"", "empty.pkl", protocol=None), "Ran out of input"),
        (lambda tmp: saved(tmp, b"(dp0\n", "cut.pkl", protocol=None), "Ran out of input"),
        (lambda tmp: saved(tmp, b'{"results": []}', "json.pkl", protocol=None), "invalid load key, '{'."),
        (lambda tmp: saved(tmp, b"\x1f\x8b\x08\x00", "gzip.pkl", protocol=None), "invalid load key, '\\x1f'."),
        (lambda tmp: (tmp / "dir.pkl").mkdir() or tmp / "dir.pkl", "[Errno 21] Is a directory: "),
    ],
    ids=["no-keys", "empty-file", "cut-file", "json-file", "gzip-file", "directory"],
)
def test_unreadable_content_prints_the_failure_line(tmp_path, capsys, make, failure):
    path = make(tmp_path)
    assert utils.get_pkl_content(path) is None
    reading, failed = capsys.readouterr().out.splitlines()
    assert reading == f"📌 读取PKL文件：{path.name}"
    assert failed.startswith(f"❌ 读取失败：{failure}")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("value", [
    np.arange(3.0), np.dtype("f8"), np.dtype([("x", "f8")]), np.float64(1.5), np.zeros(2, [("x", "f8"), ("o", "O")]),
    datetime.timezone(datetime.timedelta(hours=1), "CET"),
    datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1), "CET")),
], ids=["array", "dtype", "structured-dtype", "scalar", "object-records", "named-zone", "time-in-a-named-zone"])
def test_a_file_of_one_value_without_keys_prints_the_failure_line(tmp_path, capsys, value, protocol):
    assert utils.get_pkl_content(saved(tmp_path, value, protocol=protocol)) is None
    # The value is made and then asked for its keys, as any other value at the top is.
    name = f"{type(value).__module__}.{type(value).__qualname__}"
    assert capsys.readouterr().out.splitlines()[1] == f"❌ 读取失败：'{name}' object has no attribute 'keys'"


RECORD_FIELD_KINDS = ["?", "i1", "u8", "f2", "f8", "g", "c8", "G", "U3", "S3", "V3", "M8[D]", "M8[s]", "M8[ns]",
                      "M8", "m8[s]", "m8[ns]", "m8[Y]", ("f8", (2, 3)), [("y", "f4"), ("z", "U2")], ("O", (2,)),
                      [("y", "f4"), ("z", "O")]]


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("kind", RECORD_FIELD_KINDS, ids=str)
def test_records_that_hold_objects_load_with_every_kind_of_field(tmp_path, capsys, kind, protocol):
    # numpy writes such records as a list of tuples, each field as its getter gives it.
    value = {"v": np.zeros(2, [("x", *kind) if isinstance(kind, tuple) else ("x", kind), ("o", "O")])}
    value["v"]["o"] = [None, "Q1"]
    with warnings.catch_warnings():
        # Dates without a unit: numpy 2.5 deprecates them, yet files hold them.
        warnings.simplefilter("ignore", DeprecationWarning)
        loaded = utils.get_pkl_content(saved(tmp_path, value, protocol=protocol))
    assert capsys.readouterr().out.endswith("✅ PKL文件读取成功，数据结构包含： ['v']\n")
    assert same(loaded, value)


class Rebuilt:
    """Pickles as numpy's empty array shell given a state of the caller's choosing."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return reconstruct, (np.ndarray, (0,), b"b"), self.state


def doubled(levels):
    value = [0]
    for _ in range(levels):
        value = [value, value]
    return {"d": value}


@pytest.mark.parametrize("field,item", [
    pytest.param("U1", doubled(20), id="U1-doubled-lists"),  # str() of it would walk 2**20 lists
    ("f8", 1),            # numpy writes a float
    ("f8", True),
    ("i8", 1.0),
    ("U2", b"ab"),
    ("S2", "ab"),
    ("M8[s]", datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)),
    ("M8[D]", datetime.timedelta(1)),
    ("m8[s]", datetime.date(2024, 5, 1)),
    ("g", 1.0),
    (("f8", (2,)), [0.0, 0.0]),
    (("f8", (2,)), np.zeros(3)),
    (("f8", (2,)), np.zeros(2, "f4")),
    ([("y", "f8")], [0.0]),
    ([("y", "f8")], (0.0, 1.0)),
], ids=lambda value: str(value)[:40])
def test_a_record_item_numpy_never_writes_is_refused_before_numpy_converts_it(tmp_path, capsys, field, item):
    dtype = np.dtype([("o", "O"), ("x", *field) if isinstance(field, tuple) else ("x", field)])
    path = saved(tmp_path, {"v": Rebuilt((1, (1,), dtype, False, [(None, item)]))}, protocol=4)
    assert utils.get_pkl_content(path) is None
    assert capsys.readouterr().out.splitlines()[1] == "❌ 读取失败：a record item other than numpy writes is forbidden"


LONG_TEXT_DTYPES = {
    "U8": "<U8",
    "swapped": ">U8",
    "record": [("f", "f8"), ("n", "i4"), ("s", "U4")],
    # Text first and last, and items whose words fall into step with 64 only every 43 blocks.
    "text-first": [("s", "U3"), ("f", "f8")],
    "wide": [("n", "i4"), ("g", "f8", (40,)), ("s", "U5")],
    # Nearly all words beyond Unicode, as numbers from measurements are.
    "numbers": [("g", "f8", (100,)), ("s", "U4")],
    "packed": {"names": ["b", "s"], "formats": ["u1", "U3"], "offsets": [0, 1], "itemsize": 13},
}


def long_text_array(dtype, count, bad_at):
    """An array of count items whose text is all 'a' and whose other fields are all -1.1
    or -1 (words beyond Unicode that are no text), but for the code unit 0xFFFFFFFF in
    item bad_at (None: nowhere): numpy copies bytes into an array without looking."""
    dtype = np.dtype(dtype)
    array = np.zeros(count, dtype)
    if dtype.names:
        for name in dtype.names:
            base = dtype[name].base
            array[name] = "a" if name == "s" else np.array(-1.1 if base.kind == "f" else -1).astype(base)
    else:
        array[:] = "a"
    raw = bytearray(array.tobytes())
    if bad_at is not None:
        offset = bad_at * dtype.itemsize + (dtype.fields["s"][1] if dtype.names else 0)
        raw[offset:offset + 4] = b"\xff" * 4
    return np.frombuffer(bytes(raw), dtype).copy()


# Read in chunks (over 64 KiB, ending in part of a block of 64 words), or at once.
@pytest.mark.parametrize("count", [(1 << 18) + 3, 999], ids=["long", "short"])
@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("bad_at", [None, "first", "middle", "last"])
@pytest.mark.parametrize("dtype", LONG_TEXT_DTYPES)
def test_long_text_is_checked_as_it_is_read(tmp_path, capsys, dtype, bad_at, protocol, count):
    # Checked a chunk at a time as the data is read, or by the or of its words and then a
    # mark for each word beyond Unicode (protocol 5 writes the bytes before the dtype): a
    # unit beyond Unicode is found wherever it is, and no other word is taken for text.
    bad_at = {None: None, "first": 0, "middle": count * 2 // 5, "last": count - 1}[bad_at]
    data = pickle.dumps({"v": long_text_array(LONG_TEXT_DTYPES[dtype], count, bad_at)}, protocol=protocol)
    loaded = utils.get_pkl_content(saved(tmp_path, data, protocol=None))
    last = capsys.readouterr().out.splitlines()[-1]
    if bad_at is None:
        assert last == "✅ PKL文件读取成功，数据结构包含： ['v']" and same(loaded, pickle.loads(data))
    else:
        assert last == "❌ 读取失败：numpy text beyond U+10FFFF is forbidden"


def write_in_bursts(path, data, rng):
    """Writes data into the pipe at path in bursts of 1 to 9,999 bytes, so that each read
    of the other end ends wherever a burst did."""
    with open(path, "wb", buffering=0) as pipe:
        at = 0
        while at < len(data):
            size = int(rng.integers(1, 10_000))
            pipe.write(data[at:at + size])
            at += size


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
@pytest.mark.parametrize("protocol", [4, 5])
@pytest.mark.parametrize("bad_at", [None, "last"])
@pytest.mark.parametrize("dtype", ["U8", "record", "wide"])
def test_long_text_through_a_pipe_is_checked_whatever_each_read_gives(tmp_path, capsys, dtype, bad_at, protocol):
    # Reads that end anywhere: the pieces the check sees still start at whole blocks.
    count = 40_003
    data = pickle.dumps({"v": long_text_array(LONG_TEXT_DTYPES[dtype], count, {None: None, "last": count - 1}[bad_at])},
                        protocol=protocol)
    pipe = tmp_path / "result.pkl"
    os.mkfifo(pipe)
    writer = threading.Thread(target=write_in_bursts, args=(pipe, data, np.random.default_rng(3)))
    writer.start()
    try:
        loaded = utils.get_pkl_content(str(pipe))
    finally:
        writer.join()
    last = capsys.readouterr().out.splitlines()[-1]
    if bad_at is None:
        assert last == "✅ PKL文件读取成功，数据结构包含： ['v']" and same(loaded, pickle.loads(data))
    else:
        assert last == "❌ 读取失败：numpy text beyond U+10FFFF is forbidden"


def test_every_form_of_the_loop_that_marks_text_beyond_unicode_marks_the_same_words(runtime):
    rng = np.random.default_rng(7)
    edges = np.array([0, 0x10FFFE, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0x80000000, 0x8010FFFF, 0xFFFFFFFF], np.uint32)
    count = 64 * 48 + 23
    words = np.where(rng.random(count) < 0.5, rng.choice(edges, count),
                     rng.integers(0, 1 << 32, count, dtype=np.uint32)).astype(np.uint32)
    beyond = words > 0x10FFFF
    blocks = [sum(1 << int(i) for i in np.flatnonzero(beyond[k:k + 64])) for k in range(0, count, 64)]
    forms = runtime.text_bits(words.tobytes())
    assert {"plain", "beyond_bits"} <= forms.keys()
    assert forms.pop("beyond_bits") == blocks
    for name, marked in forms.items():
        assert marked == blocks[:count // 64], name


def test_a_wrong_argument_type_reaches_the_caller():
    with pytest.raises(TypeError):
        utils.get_pkl_content(5)


class Hostile:
    """A pickle that calls target(*args) when it is loaded."""

    def __init__(self, target, *args):
        self.target, self.args = target, args

    def __reduce__(self):
        return self.target, self.args


@pytest.mark.parametrize(
    "target,arguments",
    [
        (os.system, lambda marker: (f"touch {marker}",)),
        (builtins.exec, lambda marker: (f"open({str(marker)!r}, 'w').close()",)),
        (builtins.getattr, lambda marker: ("text", "upper")),
        (collections.Counter, lambda marker: ()),
    ],
    ids=["os.system", "builtins.exec", "builtins.getattr", "not-admitted"],
)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_a_hostile_pickle_is_refused_before_its_code_runs(tmp_path, capsys, target, arguments, protocol):
    marker = tmp_path / "ran"
    path = saved(tmp_path, {"results": [Hostile(target, *arguments(marker))]}, protocol=protocol)
    assert utils.get_pkl_content(path) is None
    assert not marker.exists()
    module = target.__module__ if protocol >= 3 or target.__module__ != "builtins" else "__builtin__"
    assert capsys.readouterr().out.splitlines() == [
        "📌 读取PKL文件：result.pkl",
        f"❌ 读取失败：global '{module}.{target.__name__}' is forbidden",
    ]


def numpy_subclass_values():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)  # numpy.matrix
        records = np.rec.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")])
        return {"numpy.ma.core._mareconstruct": np.ma.array([1, 2], mask=[0, 1]),
                "numpy.matrix": np.matrix([[1, 2]]), "numpy.record": records[0],
                # numpy 1 keeps the class in numpy, numpy 2 in numpy.rec.
                f"{np.recarray.__module__}.recarray": records}


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", numpy_subclass_values())
def test_numpy_array_subclasses_are_refused(tmp_path, capsys, name, protocol):
    path = saved(tmp_path, {"results": [numpy_subclass_values()[name]]}, protocol=protocol)
    assert utils.get_pkl_content(path) is None
    assert capsys.readouterr().out.splitlines()[1] == f"❌ 读取失败：global '{name}' is forbidden"


def test_update_and_query_through_the_stand_in():
    import virelle.app

    assert utils.update_param("gate.R.Q1.params.amp", 0.1) is None
    assert utils.query_param("gate.R.Q1.params.amp") == 0.1
    assert virelle.app.s.parameters["gate.R.Q1.params.amp"] == 0.1
    assert utils.query_param("gate.R.nowhere.params.amp") is None


def test_a_replaced_service_takes_effect_at_the_next_call(monkeypatch):
    import virelle.app

    class Service:
        def __init__(self):
            self.calls = []

        def update(self, *args):
            self.calls.append(("update", args))
            return "ignored"

        def query(self, *args):
            self.calls.append(("query", args))
            return None if args[0] == "none" else [0.19, 0.19]

    service = Service()
    monkeypatch.setattr(virelle.app, "s", service)
    assert utils.update_param("gate.Measure.Q1.params.PgPe", [0.19, 0.19]) is None
    assert utils.query_param("gate.Measure.Q1.params.PgPe") == [0.19, 0.19]
    assert utils.query_param("none") is None
    assert service.calls == [("update", ("gate.Measure.Q1.params.PgPe", [0.19, 0.19])),
                             ("query", ("gate.Measure.Q1.params.PgPe",)), ("query", ("none",))]


def test_service_errors_reach_the_caller(monkeypatch):
    import virelle.app

    class Refusing:
        def update(self, key, value):
            raise KeyError(key)

    monkeypatch.setattr(virelle.app, "s", Refusing())
    with pytest.raises(KeyError):
        utils.update_param("gate.R.Q1.params.amp", 0.1)


def test_the_package_works_without_the_measurement_system():
    done = run_python(
        "import sys\n"
        "sys.path = [p for p in sys.path if not p.endswith('stand_ins')]\n"
        "import tervane.analysis.update, tervane.analysis.utils as u\n"
        "print('virelle' in sys.modules)\n"
        "try:\n"
        "    u.update_param('gate.R.Q1.params.amp', 0.1)\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e.name)\n"
    )
    assert done.stdout.split() == ["False", "virelle"], done.stderr


def test_the_service_is_imported_at_the_first_call_only():
    done = run_python(
        "import sys, tervane.analysis.utils as u\n"
        "print('virelle.app' in sys.modules)\n"
        "print(u.query_param('gate.R.Q1.params.amp'))\n"
        "print('virelle.app' in sys.modules)\n"
    )
    assert done.stdout.split() == ["False", "None", "True"], done.stderr


def test_loading_and_the_service_leak_nothing(tmp_path, monkeypatch):
    good = saved(tmp_path, realistic_result(), "good.pkl")
    hostile = saved(tmp_path, {"r": Hostile(os.system, "true")}, "hostile.pkl")
    with open(os.devnull, "w") as null:
        monkeypatch.setattr("sys.stdout", null)
        assert_no_leak(lambda: utils.get_pkl_content(good), calls=300)
        assert_no_leak(lambda: utils.get_pkl_content(hostile))
        assert_no_leak(lambda: utils.get_pkl_content(tmp_path / "missing.pkl"))
    assert_no_leak(lambda: utils.update_param("k", 1.0))
    assert_no_leak(lambda: utils.query_param("k"))


def test_loading_and_the_service_keep_no_references(tmp_path, monkeypatch, references_kept):
    good = str(saved(tmp_path, realistic_result(), "good.pkl"))
    hostile = str(saved(tmp_path, {"r": Hostile(os.system, "true")}, "hostile.pkl"))
    key, value = "".join(["gate.R.", "Q1.params.amp"]), float("0.1")
    with open(os.devnull, "w") as null:
        monkeypatch.setattr("sys.stdout", null)
        references_kept(lambda: utils.get_pkl_content(good), good)
        references_kept(lambda: utils.get_pkl_content(hostile), hostile)
    references_kept(lambda: (utils.update_param(key, value), utils.query_param(key)), key, value)
