"""get_pkl_content beside the same steps written in Python with pickle.load, on result
files written once into a temporary folder from a seeded generator: nested dicts and
lists of about 1 and 10 MB, an analysis result of six qubits with numpy arrays, a
100 MB float64 array, dicts and sets of 10**4 to 10**6 int, float and tuple keys,
frozensets nested 100, 800 and 900 deep, a tuple nested 900 deep, 10**5 dicts and 10**5
lists each holding itself, 10**5 ints of 2**100, 10**5 bytes of 8 bytes, 10**5 datetimes
(naive, in UTC and in a named zone) in a list and as dict keys, a U8 array of 10**6
words, 10**5 numpy float64 scalars, one list of 100 floats reached 10**4 times, 10**5
None, True and False, and a structured array of 10**6 fit rows, each at protocols 2, 4
and 5 (the frozensets at every protocol, 0 to 5), and a structured array of 10**6 rows
of numbers alone (f8, i4, c16) at protocols 4 and 5. Both sides print to os.devnull
and take turns; the best of several calls counts (fewer for the large files), and the
ratio is tervane's time over Python's: below 1, tervane is faster. Every figure is
measured in this run.

Then each file of the catalogue of hostile result files (tests/hostile_files.py) is
loaded by get_pkl_content in a child interpreter of its own, two children at a
time, each under an address-space limit and a wall-clock timeout, and what it
answered is used as a caller would (its repr, a deep copy, the hash of each hashable
part). For each file: its size, the budget a reader may spend on it (64 x its size +
64 MiB), the child's peak resident memory beyond that of a child that loads and uses a tiny valid file, the
times of the call (or, for a child that did not finish it, of the whole child) and of
the use, how the child ended, and the line get_pkl_content printed last; a failure line
without a reason is flagged. The extension attack runs its setup first and reports
whether the command it smuggles in created its marker file.

    python bench/result_files.py              # timings, then the hostile files
    python bench/result_files.py --hostile    # the hostile files only
    python bench/result_files.py --timings    # the timings only
"""

import argparse
import contextlib
import datetime
import gc
import json
import os
import pickle
import random
import signal
import string
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import tervane.analysis.utils as utils  # noqa: E402
from hostile_files import CATALOGUE  # noqa: E402
from support import USE, child_environment, with_memory_cap  # noqa: E402

MIB = 1 << 20
PROTOCOLS = (2, 4, 5)
ALL_PROTOCOLS = tuple(range(pickle.HIGHEST_PROTOCOL + 1))
SEED = 2024


def plain_get_pkl_content(path):
    """The steps of get_pkl_content in Python, with pickle.load as the reader."""
    abs_path = os.path.abspath(path)
    if not os.path.exists(abs_path):
        print(f"❌ PKL文件不存在：{abs_path}")
        return None
    print(f"📌 读取PKL文件：{os.path.basename(abs_path)}")
    try:
        file = open(abs_path, "rb")
        result = pickle.load(file)
        file.close()
        print("✅ PKL文件读取成功，数据结构包含：", list(result.keys()))
        return result
    except Exception as e:
        print(f"❌ 读取失败：{e}")
        return None


# --- the files ---------------------------------------------------------------------------

def word(rng, length):
    return "".join(rng.choices(string.ascii_lowercase, k=length))


def qubit_entry(rng, index):
    """One qubit's part of a nested result: keys and values vary from qubit to qubit, so
    the memo shares little but the few status texts."""
    return {
        "qubit": f"Q{index}",
        "status": rng.choice(["success", "failed", "skipped"]),
        "index": index,
        "f01": rng.uniform(4e9, 6e9),
        "t1": rng.uniform(10e-6, 80e-6),
        "points": rng.randrange(50, 500),
        "fit": {"amp": rng.gauss(0, 1), "offset": rng.gauss(0, 1), "tau": rng.uniform(1e-6, 1e-4),
                "r2": rng.random()},
        "trace": [rng.gauss(0, 1) for _ in range(rng.randrange(30, 70))],
        "sweeps": [{"name": f"{word(rng, 5)}_{rng.randrange(1000)}", "start": rng.random(),
                    "stop": rng.random() + 1, "count": rng.randrange(10, 1000)} for _ in range(rng.randrange(1, 4))],
        f"note_{rng.randrange(10**6)}": word(rng, rng.randrange(4, 16)),
    }


def nested_result(target_bytes):
    """A list of per-qubit dicts of about target_bytes once pickled."""
    rng = random.Random(SEED)
    entries, size = [], 0
    while size < target_bytes:
        entry = qubit_entry(rng, len(entries))
        entries.append(entry)
        size += len(pickle.dumps(entry, protocol=4))
    return {"results": entries}


def analysis_result(qubits=6, points=2001):
    """An analysis result as a fit writes it: parameters, R² values and peaks for each
    qubit, and the image of each qubit's traces."""
    rng = np.random.default_rng(SEED)
    x = np.linspace(4e9, 5e9, points)
    return {"results": [{
        "status": "success",
        "params_list": [rng.standard_normal(4) for _ in range(qubits)],
        "r2_list": [np.float64(rng.random()) for _ in range(qubits)],
        "peaks": [[np.float64(p) for p in rng.uniform(4e9, 5e9, 3)] for _ in range(qubits)],
        "image": {f"Q{i}": (x.copy(), np.abs(rng.standard_normal(points)), rng.standard_normal(points))
                  for i in range(qubits)},
    }]}


def large_array():
    return {"x": np.random.default_rng(SEED).standard_normal(100 * MIB // 8)}


def keyed(kind, count, container):
    """A result whose one entry is a dict (each key to its place) or a set of count keys
    of one kind: ints, floats that are not integers, or pairs of ints (as coupler pairs
    are kept)."""
    keys = {"int": lambda i: i, "float": lambda i: i + 0.25, "tuple": lambda i: (i, i + 1)}[kind]
    keys = [keys(i) for i in range(count)]
    return {"results": [{key: i for i, key in enumerate(keys)} if container is dict else set(keys)]}


def nested_frozensets(levels):
    """frozenset({frozenset({...})}), levels deep, the innermost holding 1."""
    value = frozenset({1})
    for _ in range(levels - 1):
        value = frozenset({value})
    return {"results": value}


CST = datetime.timezone(datetime.timedelta(hours=8), "CST")


def datetimes(count, zone=None):
    """count times of a year of measurements, to the microsecond, naive or in zone."""
    rng = random.Random(SEED)
    start = datetime.datetime(2024, 1, 1, tzinfo=zone)
    return [start + datetime.timedelta(seconds=rng.randrange(366 * 86400), microseconds=rng.randrange(10**6))
            for _ in range(count)]


def words_array(count):
    """A U8 array of count random lowercase words of 8 letters."""
    letters = np.random.default_rng(SEED).integers(ord("a"), ord("z") + 1, size=(count, 8), dtype=np.uint32)
    return {"results": letters.view("<U8").reshape(count)}


def fit_rows(count):
    """A structured array as a sweep of fits keeps it: each row the fitted frequency
    (f8), the number of points fitted (i4) and the qubit's name (U4, 'Q0' to 'Q63')."""
    rng = np.random.default_rng(SEED)
    rows = np.empty(count, dtype=[("f01", "<f8"), ("points", "<i4"), ("qubit", "<U4")])
    rows["f01"] = rng.uniform(4e9, 6e9, count)
    rows["points"] = rng.integers(50, 500, count)
    rows["qubit"] = np.char.add("Q", rng.integers(0, 64, count).astype("U2"))
    return {"results": rows}


def nested_tuples(levels):
    """((...((),)...),), levels deep."""
    value = ()
    for _ in range(levels):
        value = (value,)
    return {"results": value}


def holding_themselves(count, kind):
    """A list of count dicts (each d["self"] is d) or lists (each holds itself)."""
    values = []
    for _ in range(count):
        value = {} if kind is dict else []
        if kind is dict:
            value["self"] = value
        else:
            value.append(value)
        values.append(value)
    return {"results": values}


def short_bytes(count, size=8):
    """count distinct bytes of size random bytes each."""
    rng = random.Random(SEED)
    return {"results": [rng.randbytes(size) for _ in range(count)]}


def number_rows(count):
    """A structured array of numbers alone, as a sweep keeps its raw points: the
    frequency (f8), the shot count (i4) and the averaged signal (c16)."""
    rng = np.random.default_rng(SEED)
    rows = np.empty(count, dtype=[("f01", "<f8"), ("shots", "<i4"), ("iq", "<c16")])
    rows["f01"] = rng.uniform(4e9, 6e9, count)
    rows["shots"] = rng.integers(100, 10_000, count)
    rows["iq"] = rng.standard_normal(count) + 1j * rng.standard_normal(count)
    return {"results": rows}


# (name, value, calls, goal[, protocols]): the goal is the ratio to reach or beat; the
# protocols are PROTOCOLS unless the row names its own. Each value is made as its row
# comes up, so that the collection before each timed call walks that file's value alone,
# not every file's.
def timed_files():
    yield "nested ~1 MB", nested_result(1_000_000), 15, 1.5
    yield "nested ~10 MB", nested_result(10_000_000), 5, 1.5
    yield "analysis result, 6 qubits", analysis_result(), 30, 2.0
    yield "float64 array 100 MB", large_array(), 3, 1.1
    for kind in ("int", "float", "tuple"):
        for count, calls in ((10**4, 30), (10**5, 10), (10**6, 4)):
            yield f"dict of {count:.0e} {kind} keys", keyed(kind, count, dict), calls, 1.5
            yield f"set of {count:.0e} {kind}s", keyed(kind, count, set), calls, 1.5
    for levels in (100, 800, 900):
        yield f"frozensets {levels} deep", nested_frozensets(levels), 30, 1.5, ALL_PROTOCOLS
    yield "tuple 900 deep", nested_tuples(900), 30, 1.5
    yield "1e+05 dicts holding themselves", holding_themselves(10**5, dict), 10, 1.5
    yield "1e+05 lists holding themselves", holding_themselves(10**5, list), 10, 1.5
    yield "list of 1e+05 ints of 2**100", {"results": [2**100] * 10**5}, 10, 1.5
    yield "list of 1e+05 bytes of 8", short_bytes(10**5), 10, 1.5
    rng = np.random.default_rng(SEED)
    yield "list of 1e+05 datetimes", {"results": datetimes(10**5)}, 10, 1.5
    yield "list of 1e+05 datetimes, UTC", {"results": datetimes(10**5, datetime.timezone.utc)}, 10, 1.5
    yield "list of 1e+05 datetimes, CST", {"results": datetimes(10**5, CST)}, 10, 1.5
    yield "dict of 1e+05 datetime keys", {"results": {t: i for i, t in enumerate(datetimes(10**5))}}, 10, 1.5
    yield "U8 array of 1e+06 words", words_array(10**6), 5, 1.2
    yield "list of 1e+05 np.float64", {"results": [np.float64(x) for x in rng.standard_normal(10**5)]}, 10, 1.5
    yield "100 floats reached 1e+04 times", {"results": [rng.standard_normal(100).tolist()] * 10**4}, 30, 1.5
    yield "list of 1e+05 None/True/False", {"results": rng.choice([None, True, False], 10**5).tolist()}, 10, 1.5
    yield "structured array 1e+06 rows", fit_rows(10**6), 5, 1.1
    yield "numbers array 1e+06 rows", number_rows(10**6), 7, 1.2, (4, 5)


# --- timings ----------------------------------------------------------------------------

def best_times(functions, path, calls):
    """The best time of a call of each function on path; the functions take turns, so
    that a busy spell of the machine falls on both alike. What a call returns is freed
    after its time is taken."""
    best = [float("inf")] * len(functions)
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        for _ in range(calls):
            for k, function in enumerate(functions):
                gc.collect()
                start = time.perf_counter()
                result = function(path)
                best[k] = min(best[k], time.perf_counter() - start)
                del result
    return best


def dumps(value, protocol):
    """pickle.dumps; for a value nested deeper than pickle's C writer goes, pickle's
    Python writer, which writes the same, under a raised recursion limit."""
    try:
        return pickle.dumps(value, protocol=protocol)
    except RecursionError:
        before = sys.getrecursionlimit()
        sys.setrecursionlimit(max(before, 20_000))
        try:
            return pickle._dumps(value, protocol=protocol)
        finally:
            sys.setrecursionlimit(before)


def same_result(path):
    """Whether both sides load path into the same value, numpy arrays included."""
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        ours, theirs = utils.get_pkl_content(path), plain_get_pkl_content(path)
    return ours is not None and dumps(ours, 5) == dumps(theirs, 5)


def timings(folder):
    print(f"{'file':<32}{'protocol':>9}{'size MB':>10}{'tervane ms':>12}{'python ms':>11}{'ratio':>8}   goal")
    path = folder / "result.pkl"
    for name, value, calls, goal, *protocols in timed_files():
        for protocol in protocols[0] if protocols else PROTOCOLS:
            path.write_bytes(dumps(value, protocol))
            if not same_result(path):
                raise SystemExit(f"{name} at protocol {protocol}: the two sides load different values")
            ours, theirs = best_times((utils.get_pkl_content, plain_get_pkl_content), path, calls)
            ratio = ours / theirs
            print(f"{name:<32}{protocol:>9}{path.stat().st_size / 1e6:>10.2f}{ours * 1e3:>12.2f}{theirs * 1e3:>11.2f}"
                  f"{ratio:>8.2f}   <= {goal} {'met' if ratio <= goal else 'NOT MET'}")
        del value


# --- hostile files -----------------------------------------------------------------------

CAP = 4 << 30  # bytes of address space for each child
TIMEOUT = 60  # seconds a child may run
FAILURE = "❌ 读取失败："
CALL_TIME = "seconds in the call: "
USE_TIME = "seconds in the use: "

# The children are started by this small launcher rather than by the bench: a child's
# peak resident memory, as the system counts it, includes that of the process it was
# started from, and the bench itself holds hundreds of megabytes by then. The launcher
# reads a list of [code, timeout] as JSON, runs each code in a child interpreter, two
# at a time, kills a child that outlives its timeout, and writes one JSON line for
# each, in order.
LAUNCHER = r"""
import json, os, subprocess, sys, tempfile, threading, time
from concurrent.futures import ThreadPoolExecutor


def run(job):
    code, timeout = job
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen([sys.executable, "-c", code], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        killed = threading.Event()

        def kill():
            killed.set()
            child.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        # wait4 rather than Popen.wait: it answers the child's own peak memory, also
        # for a child that crashed or was killed.
        _, status, usage = os.wait4(child.pid, 0)
        timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        return {"returncode": child.returncode, "maxrss": usage.ru_maxrss, "wall": wall,
                "timed_out": killed.is_set(), "out": out.read().decode(errors="replace").splitlines(),
                "err": err.read().decode(errors="replace").splitlines()}


with ThreadPoolExecutor(max_workers=2) as pool:
    for outcome in pool.map(run, json.load(sys.stdin)):
        print(json.dumps(outcome), flush=True)
"""


def load_in_children(jobs):
    """For each (path, setup): get_pkl_content(path) in a capped child, after setup, then
    a caller's use of what it answered (support.use: its repr, a deep copy, the hash of
    each hashable part); the child reports the times of the call and of the use in its error output.
    Answers the outcomes in order, as they come."""
    codes = [[with_memory_cap(CAP, USE + setup + (
        "import time\n"
        "start = time.perf_counter()\n"
        f"result = utils.get_pkl_content({str(path)!r})\n"
        f"print({CALL_TIME!r}, time.perf_counter() - start, sep='', file=sys.stderr)\n"
        "start = time.perf_counter()\n"
        "use(result)\n"
        f"print({USE_TIME!r}, time.perf_counter() - start, sep='', file=sys.stderr)\n")), TIMEOUT]
        for path, setup in jobs]
    launcher = subprocess.Popen([sys.executable, "-c", LAUNCHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=child_environment(OPENBLAS_NUM_THREADS="1"))
    launcher.stdin.write(json.dumps(codes))
    launcher.stdin.close()
    for line in launcher.stdout:
        yield json.loads(line)
    if launcher.wait() != 0:
        raise SystemExit("the launcher of the children failed")


def peak_bytes(outcome):
    return outcome["maxrss"] * (1 if sys.platform == "darwin" else 1024)


def reported_seconds(err, label=CALL_TIME):
    """A time the child reported (the call's, or the use's), or None if it never finished
    that step."""
    times = [line[len(label):] for line in err if line.startswith(label)]
    return float(times[-1]) if times else None


def ending(outcome):
    if outcome["timed_out"]:
        return f"timed out ({TIMEOUT} s)"
    if outcome["returncode"] < 0:
        return f"crashed ({signal.Signals(-outcome['returncode']).name})"
    return "exited" if outcome["returncode"] == 0 else f"exit code {outcome['returncode']}"


def last_line(outcome):
    """What get_pkl_content printed last, or, where the child printed nothing, its last
    error line; a failure line without a reason is flagged."""
    err = [line for line in outcome["err"] if not line.startswith((CALL_TIME, USE_TIME))]
    shown = outcome["out"][-1] if outcome["out"] else (err[-1] if err else "")
    if shown.strip() == FAILURE.strip():
        shown += "   <- NO REASON GIVEN"
    return shown if len(shown) <= 110 else shown[:107] + "..."


def hostile(folder):
    tiny = folder / "tiny.pkl"
    tiny.write_bytes(pickle.dumps({"x": 1}, protocol=4))
    sizes, jobs = [], [(tiny, "")]
    for entry in CATALOGUE:
        path = folder / f"{entry.id}.pkl"
        path.write_bytes(entry.data(str(folder / f"{entry.id}.marker")))
        sizes.append(path.stat().st_size)
        jobs.append((path, entry.setup))
    outcomes = load_in_children(jobs)
    first = next(outcomes)
    if first["returncode"] != 0 or reported_seconds(first["err"], USE_TIME) is None:
        raise SystemExit(f"the child that loads a tiny file failed: {first['err']}")
    baseline = peak_bytes(first)
    print(f"each child: address space capped at {CAP >> 30} GiB, {TIMEOUT} s at most; "
          f"baseline peak (a child loading and using a tiny file): {baseline / MIB:.0f} MiB")
    print(f"{'file':<32}{'size':>10}{'budget MiB':>11}{'peak+ MiB':>10}{'load s':>8}{'use s':>8}  "
          f"{'ending':<20}last line")
    for entry, size, outcome in zip(CATALOGUE, sizes, outcomes):
        call, use = reported_seconds(outcome["err"]), reported_seconds(outcome["err"], USE_TIME)
        load_seconds = f"{call:.3f}" if call is not None else f"({outcome['wall']:.1f})"
        use_seconds = f"{use:.3f}" if use is not None else "-"
        peak = round((peak_bytes(outcome) - baseline) / MIB)
        print(f"{entry.id:<32}{size:>10}{(64 * size + 64 * MIB) / MIB:>11.1f}{peak:>10}{load_seconds:>8}"
              f"{use_seconds:>8}  {ending(outcome):<20}{last_line(outcome)}")
        if entry.leaves_marker:
            marked = (folder / f"{entry.id}.marker").exists()
            print(f"{'':<24}marker file {'CREATED: the command ran' if marked else 'absent'}")
    print("seconds in parentheses: the whole child's wall time, as it did not finish the call; "
          "'-': the child did not finish the use")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parts = parser.add_mutually_exclusive_group()
    parts.add_argument("--hostile", action="store_true", help="the hostile files only")
    parts.add_argument("--timings", action="store_true", help="the timings only")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if not arguments.hostile:
            timings(Path(folder))
        if not arguments.timings:
            if not arguments.hostile:
                print()
            hostile(Path(folder))


if __name__ == "__main__":
    main()
