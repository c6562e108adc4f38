"""What numpy's ordinary walks over its values cost, in units.

A unit is the work of visiting one small int in a list, taken separately for
each use: for use U, t_ref(U) = time(U(L)) / len(L) with
L = list(range(256)) * 4096. Every figure for a numpy value is its time divided
by t_ref of the same use. The result-file reader's cost model is weighted from
these tables.

Uses (numpy value / list analogue):
    repr      repr(x)                       / repr(L)
    str       str(x)                        / str(L)
    deepcopy  copy.deepcopy(x)              / copy.deepcopy(L)
    pickle    pickle.dumps(x, protocol=5)   / pickle.dumps(L, protocol=5)
    tolist    x.tolist()                    / list(L)
    iterate   iterate x, and every yielded  / for v in L: pass
              ndarray, to the bottom
    hash      hash(x)                       / hash(tuple(L))

Beside the time each row shows what the use produced ("out"): characters
(repr, str), bytes (pickle), objects in the result, lists and leaves (tolist),
values yielded at every level (iterate), allocated blocks held by the copy
after gc.collect() (deepcopy). Per-item (node, field, char) figures are
differences between two sizes, both printed, so fixed costs cancel.

Timing: best of several samples, each sample at least --min-sample seconds of
back-to-back calls, gc disabled while timing, default numpy print options. The
machine these run on is shared and its speed drifts over seconds, so the
samples of every figure are spread over --passes passes through all sections,
and t_ref is measured before and after every section of every pass: each
figure, t_ref included, is the best over all its samples. Tables are printed
after the last pass. Run it on one core, e.g.

    OPENBLAS_NUM_THREADS=1 taskset -c 7 .venvs/3.11/bin/python bench/numpy_walk_costs.py
    ... bench/numpy_walk_costs.py --sections 1,2     # only some sections
"""

import argparse
import contextlib
import copy
import gc
import io
import math
import os
import pickle
import platform
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from numpy.dtypes import StringDType  # noqa: E402

perf = time.perf_counter
ND = np.ndarray
MIN_SAMPLE = 0.05
SAMPLES = 2  # per pass
PASSES = 3
RNG = np.random.default_rng(20240601)
PRINT_OPTS = np.get_printoptions()


# ---------------------------------------------------------------- the uses


def walk(a):
    for v in a:
        if type(v) is ND:
            walk(v)


def loop(seq):
    for _ in seq:
        pass


def dumps(x):
    return pickle.dumps(x, protocol=5)


def tolist(x):
    return x.tolist()


USES = {  # name: (numpy value, list analogue)
    "repr": (repr, repr),
    "str": (str, str),
    "deepcopy": (copy.deepcopy, copy.deepcopy),
    "pickle": (dumps, dumps),
    "tolist": (tolist, list),
    "iterate": (walk, loop),
    "hash": (hash, hash),
}
ALL = ("repr", "str", "deepcopy", "pickle", "tolist", "iterate")
NO_WALK = ("repr", "str", "deepcopy", "pickle")  # scalars and dtypes
TREF = {}


def count_objects(x):
    n, stack = 0, [x]
    while stack:
        v = stack.pop()
        n += 1
        if type(v) is list or type(v) is tuple:
            stack.extend(v)
    return n


def count_walk(a):
    n, stack = 0, [a]
    while stack:
        for v in stack.pop():
            n += 1
            if type(v) is ND:
                stack.append(v)
    return n


def blocks_held(x):
    """Net growth of sys.getallocatedblocks() while the deep copy is alive."""
    best = None
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        c = copy.deepcopy(x)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        del c
        best = grown if best is None else min(best, grown)
    return best


def output_size(x, use, ref):
    fn = USES[use][1 if ref else 0]
    if use in ("repr", "str", "pickle"):
        return len(fn(x))
    if use == "tolist":
        return count_objects(fn(x))
    if use == "iterate":
        return len(x) if ref else count_walk(x)
    if use == "deepcopy":
        return blocks_held(x)
    fn(x)
    return None


# ---------------------------------------------------------------- timing


def best_time(fn, x, reps=None):
    """Best per-call time over SAMPLES samples of >= MIN_SAMPLE seconds each
    (2 when samples exceed 1 s). Returns (seconds per call, calls per sample);
    pass the calls per sample back in to skip the calibration."""
    gc.collect()
    gc.disable()
    try:
        best, taken, elapsed = math.inf, 0, 0.0
        if reps is None:
            t0 = perf()
            fn(x)
            elapsed = perf() - t0
            reps = 1
            while elapsed < MIN_SAMPLE:
                reps = max(reps + 1, int(reps * MIN_SAMPLE * 1.2 / max(elapsed, 1e-9)))
                t0 = perf()
                for _ in range(reps):
                    fn(x)
                elapsed = perf() - t0
            best, taken = elapsed / reps, 1  # the last calibration run is a sample
        while taken < SAMPLES and not (taken >= 2 and elapsed > 1.0):
            gc.collect()
            t0 = perf()
            for _ in range(reps):
                fn(x)
            elapsed = perf() - t0
            best = min(best, elapsed / reps)
            taken += 1
        return best, reps
    finally:
        gc.enable()


class Result:
    __slots__ = ("t", "out", "err", "reps")

    def __init__(self, t=None, out=None, err=None, reps=None):
        self.t, self.out, self.err, self.reps = t, out, err, reps


RESULTS = {}  # key -> Result, best over the passes so far
DONE = set()  # keys measured in the current pass
REPORTING = [False]


def timed(key, fn, make, out_fn=None):
    """Best time of fn(make()) over the passes; out_fn(value) on the first.
    While reporting, the stored result; a raise is stored as a finding."""
    r = RESULTS.get(key)
    if REPORTING[0] or key in DONE or (r is not None and r.err):
        return r
    DONE.add(key)
    try:
        x = make()
        if r is None:
            out = out_fn(x) if out_fn else None
            t, reps = best_time(fn, x)
            RESULTS[key] = Result(t, out, reps=reps)
        else:
            r.t = min(r.t, best_time(fn, x, r.reps)[0])
    except Exception as exc:  # a use that raises is a finding, not a failure
        RESULTS[key] = Result(err=f"{type(exc).__name__}: {exc}"[:60])
    return RESULTS[key]


def measure(key, make, use, ref=False):
    """use (or its list analogue, ref) applied to make(); key names the value."""
    return timed((key, use, ref), USES[use][1 if ref else 0], make,
                 lambda x: output_size(x, use, ref))


# ---------------------------------------------------------------- tables


def num(v, width):
    if v is None:
        return f"{'-':>{width}}"
    if isinstance(v, int):
        return f"{v:>{width}d}"
    if v != 0 and (abs(v) >= 1e7 or abs(v) < 1e-3):
        return f"{v:>{width}.3e}"
    return f"{v:>{width}.4g}" if abs(v) >= 1000 else f"{v:>{width}.3f}"


def units(use, t):
    return None if t is None else t / TREF[use]


def heading(title, note=None):
    SECTION[0] = title.split(".")[0] if title[:1].isdigit() else ""
    print()
    print(f"== {title}")
    if note:
        for line in note.strip().splitlines():
            print(f"   {line.strip()}")


OUT_NOTE = ("out: chars (repr/str), bytes (pickle), objects (tolist), "
            "values yielded (iterate), blocks held (deepcopy)")


FIXED = {}  # (section, case) -> {use: units, or None when the use raises}
SLOPES = {}  # (section, case, per) -> {use: (units per, out per, first n, last n)}
SECTION = [""]


def fixed_table(rows):
    """rows: (case, use, Result)."""
    print(f"{'case':<34} {'use':<8} {'us':>11} {'units':>11} {'out':>10}")
    for case, use, r in rows:
        cell = FIXED.setdefault((SECTION[0], case), {})
        if r.err:
            print(f"{case:<34} {use:<8} raises {r.err}")
            cell[use] = None
            continue
        cell[use] = units(use, r.t)
        print(f"{case:<34} {use:<8} {num(r.t * 1e6, 11)} {num(units(use, r.t), 11)}"
              f" {num(r.out, 10)}")


def slope(a, b):
    """Per-n difference between rows a and b, each (n, units, out)."""
    du = (b[1] - a[1]) / (b[0] - a[0])
    dout = None if a[2] is None or b[2] is None else (b[2] - a[2]) / (b[0] - a[0])
    return du, dout


def series_table(rows, per):
    """rows: (case, use, size label, n, Result), grouped by (case, use) in
    increasing n. Each row after the first shows the difference per `per` to
    the row before it, and (last column) to the first row of its group."""
    print(f"{'case':<30} {'use':<8} {'size':>13} {'n':>9} {'us':>11} {'units':>11}"
          f" {'out':>10} {'du/d' + per:>11} {'dout/d' + per:>11} {'du/d' + per + ' 1st':>11}")
    prev, first = {}, {}
    for case, use, label, n, r in rows:
        head = f"{case:<30} {use:<8} {label:>13} {n:>9}"
        key = (case, use)
        if r.err:
            print(f"{head} raises {r.err}")
            prev.pop(key, None)
            first.pop(key, None)
            SLOPES.setdefault((SECTION[0], case, per), {})[use] = None
            continue
        row = (n, units(use, r.t), r.out)
        du = dout = du_first = None
        if key in prev and n != prev[key][0]:
            du, dout = slope(prev[key], row)
        if key in first and n != first[key][0]:
            du_first, dout_first = slope(first[key], row)
            SLOPES.setdefault((SECTION[0], case, per), {})[use] = (
                du_first, dout_first, first[key][0], n)
        prev[key] = row
        first.setdefault(key, row)
        print(f"{head} {num(r.t * 1e6, 11)} {num(row[1], 11)} {num(r.out, 10)}"
              f" {num(du, 11)} {num(dout, 11)} {num(du_first, 11)}")


def summary():
    def cell(cells, use, i):
        if use not in cells:
            return f" {'':>10}"  # not measured
        return f" {num(None if cells[use] is None else cells[use][i], 10)}"

    heading("summary: units per item/node/field/char (first to last size of each series)",
            "second line of a case: out per item/node/field/char (chars, bytes, objects,\n"
            "values, blocks); '-' = raises")
    print(f"{'sec':<3} {'case':<30} {'per':<5} {'sizes':>15}" + "".join(f" {u:>10}" for u in ALL))
    for (sec, case, per), cells in SLOPES.items():
        sizes = next((f"{c[2]}..{c[3]}" for c in cells.values() if c), "")
        print(f"{sec:<3} {case[:30]:<30} {per:<5} {sizes:>15}"
              + "".join(cell(cells, u, 0) for u in ALL))
        print(f"{'':<3} {'':<30} {'out':<5} {'':>15}" + "".join(cell(cells, u, 1) for u in ALL))
    uses = ALL + ("hash",)
    heading("summary: fixed cost in units of one value ('-' = raises, blank = not measured)")
    print(f"{'sec':<3} {'case':<34}" + "".join(f" {u:>10}" for u in uses))
    for (sec, case), cells in FIXED.items():
        print(f"{sec:<3} {case[:34]:<34}"
              + "".join(f" {num(cells[u], 10)}" if u in cells else f" {'':>10}" for u in uses))


def series(case, sizes, make, uses, key=None):
    """sizes: (label, n, build argument) triples."""
    rows = []
    for use in uses:
        for label, n, arg in sizes:
            r = measure((key or case, label), lambda: make(arg), use)
            rows.append((case, use, label, n, r))
    return rows


# ---------------------------------------------------------------- values


def letters(n, width):
    return RNG.integers(97, 123, size=(n, width), dtype=np.uint8)


def s_arr(n, width):
    return np.ascontiguousarray(letters(n, width)).view(f"S{width}").reshape(n)


def u_arr(n, width):
    return s_arr(n, width).astype(f"U{width}")


def v_arr(n, width):
    raw = RNG.integers(0, 256, size=(n, width), dtype=np.uint8)
    return raw.view(f"V{width}").reshape(n)


def f8_fields(k):
    return np.dtype([(f"f{i}", "f8") for i in range(k)])


def packed(n, dt, floats_per_item):
    return RNG.random(n * floats_per_item).view(dt)


def rec_xn(n):
    a = np.zeros(n, [("x", "f8"), ("n", "i4")])
    a["x"] = RNG.random(n)
    a["n"] = RNG.integers(-2**31, 2**31 - 1, n)
    return a


def rec_no(n):
    a = np.zeros(n, [("n", "i4"), ("o", "O")])
    a["n"] = RNG.integers(-2**31, 2**31 - 1, n)
    a["o"] = None
    return a


def int_arr(n, dt):
    info = np.iinfo(dt)
    return RNG.integers(info.min, info.max, n, dtype=dt, endpoint=True)


KINDS = {  # name: n -> 1-D array of n items
    "f8": lambda n: RNG.random(n),
    "f4": lambda n: RNG.random(n).astype("f4"),
    "f2": lambda n: RNG.random(n).astype("f2"),
    "g (longdouble)": lambda n: RNG.random(n).astype(np.longdouble),
    "c16": lambda n: RNG.random(n) + 1j * RNG.random(n),
    "G (clongdouble)": lambda n: (RNG.random(n) + 1j * RNG.random(n)).astype("G"),
    "i8": lambda n: int_arr(n, np.int64),
    "i1": lambda n: int_arr(n, np.int8),
    "u8": lambda n: int_arr(n, np.uint64),
    "b1": lambda n: RNG.random(n) < 0.5,
    "U1": lambda n: u_arr(n, 1),
    "U8": lambda n: u_arr(n, 8),
    "S8": lambda n: s_arr(n, 8),
    "V8": lambda n: v_arr(n, 8),
    "M8[D]": lambda n: RNG.integers(-10**5, 10**5, n).astype("M8[D]"),
    "M8[ns]": lambda n: RNG.integers(0, 2**62, n).astype("M8[ns]"),
    "m8[s]": lambda n: RNG.integers(-10**9, 10**9, n).astype("m8[s]"),
    "O (None)": lambda n: np.full(n, None, object),
    "StringDType 'abc'": lambda n: np.array(["abc"] * n, dtype=StringDType()),
    "struct x f8, n i4": rec_xn,
    "struct n i4, o O": rec_no,
}

MORE_KINDS = {  # extra per-item cases for section 2
    "f8 zeros": lambda n: np.zeros(n),
    "f8 wide exponents": lambda n: RNG.standard_normal(n) * 10.0 ** RNG.integers(-300, 300, n),
    "U8 esc '\\x00'*7+'z'": lambda n: np.full(n, "\x00" * 7 + "z", "U8"),
    "U8 esc U+10FFFF*8": lambda n: np.full(n, "\U0010ffff" * 8, "U8"),
    "S8 esc b'\\x00'*7+b'z'": lambda n: np.full(n, b"\x00" * 7 + b"z", "S8"),
    "S8 esc b'\\xff'*8": lambda n: np.full(n, b"\xff" * 8, "S8"),
    "U64": lambda n: u_arr(n, 64),
    "U1024": lambda n: u_arr(n, 1024),
    "U1024 esc U+10FFFF": lambda n: np.full(n, "\U0010ffff" * 1024, "U1024"),
    "S1": lambda n: s_arr(n, 1),
    "S64": lambda n: s_arr(n, 64),
    "S1024": lambda n: s_arr(n, 1024),
    "S1024 esc b'\\x00'": lambda n: np.full(n, b"\x00" * 1023 + b"z", "S1024"),
    "V1": lambda n: v_arr(n, 1),
    "V64": lambda n: v_arr(n, 64),
    "V1024": lambda n: v_arr(n, 1024),
    "struct 1 f8 field": lambda n: packed(n, f8_fields(1), 1),
    "struct 4 f8 fields": lambda n: packed(n, f8_fields(4), 4),
    "struct 16 f8 fields": lambda n: packed(n, f8_fields(16), 16),
    "struct nested (4 f8)": lambda n: packed(n, np.dtype([("s", f8_fields(4))]), 4),
    "struct ('a','f8',(1,))": lambda n: packed(n, np.dtype([("a", "f8", (1,))]), 1),
    "struct ('a','f8',(10,))": lambda n: packed(n, np.dtype([("a", "f8", (10,))]), 10),
    "struct ('a','f8',(100,))": lambda n: packed(n, np.dtype([("a", "f8", (100,))]), 100),
}


def nodes(shape):
    """Inner nodes of the index tree: the lists tolist() makes."""
    return sum(math.prod(shape[:i]) for i in range(len(shape)))


def printed_items(shape):
    size = math.prod(shape)
    if size <= PRINT_OPTS["threshold"]:
        return size
    edge = 2 * PRINT_OPTS["edgeitems"]
    return math.prod(min(s, edge) for s in shape)


def doubling(levels):
    """Each level: two fields 'a' and 'b' at offset 0 sharing the level below."""
    d = np.dtype("f8")
    for _ in range(levels):
        d = np.dtype({"names": ["a", "b"], "formats": [d, d], "offsets": [0, 0],
                      "itemsize": d.itemsize})
    return d


def nested(depth):
    d = np.dtype("f8")
    for _ in range(depth):
        d = np.dtype([("a", d)])
    return d


def titled(length):
    return np.dtype({"names": ["a"], "formats": ["f8"], "titles": ["t" * length]})


# ---------------------------------------------------------------- sections


REF_LIST = list(range(256)) * 4096
REF_TUPLE = tuple(REF_LIST)
REF_ROUNDS = []  # {use: seconds per int}, one per round


def ref_round():
    """Measure t_ref for every use once more; TREF keeps the best round."""
    times = {}
    for use in USES:
        x = REF_TUPLE if use == "hash" else REF_LIST
        times[use] = best_time(USES[use][1], x)[0] / len(REF_LIST)
        TREF[use] = min(TREF.get(use, math.inf), times[use])
    REF_ROUNDS.append(times)


def section_ref():
    heading("t_ref per use: list of small ints, L = list(range(256)) * 4096",
            f"best (used for every unit below) and quartiles of {len(REF_ROUNDS)} rounds"
            " spread over the run\nhash reference: hash(tuple(L)) (tuple hashes are not cached)")
    print(f"{'use':<8} {'ns/int':>8} {'p25':>8} {'median':>8} {'p75':>8} {'worst':>8}"
          f" {'L call ms':>10}")
    for use in USES:
        ts = sorted(r[use] * 1e9 for r in REF_ROUNDS)
        q = [ts[round(f * (len(ts) - 1))] for f in (0.25, 0.5, 0.75, 1)]
        print(f"{use:<8} {TREF[use] * 1e9:>8.3f}" + "".join(f" {v:>8.3f}" for v in q)
              + f" {TREF[use] * len(REF_LIST) * 1e3:>10.2f}")


def section_1():
    heading("1. fixed cost of one array (1-item 1-D arrays, 0-d, empty)", OUT_NOTE)
    rows = []
    for kind, make in KINDS.items():
        for use in ALL:
            rows.append((kind, use, measure((kind, "1"), lambda: make(1), use)))
    extra = {
        "0-d np.array(1.5)": lambda: np.array(1.5),
        "empty f8 (0,)": lambda: np.empty((0,)),
        "empty f8 (10, 0)": lambda: np.empty((10, 0)),
        "empty f8 (0, 10)": lambda: np.empty((0, 10)),
    }
    for case, make in extra.items():
        for use in ALL:
            rows.append((case, use, measure((case, "-"), make, use)))
    fixed_table(rows)


def section_2():
    heading("2. cost per item: 1-D arrays of 1 and 1000 items (below the threshold)",
            OUT_NOTE + "\ndu/ditem = (units(1000) - units(1)) / 999")
    rows = []
    for kind, make in {**KINDS, **MORE_KINDS}.items():
        rows += series(kind, [("1", 1, 1), ("1000", 1000, 1000)], make, ALL)
    series_table(rows, "item")


def v0_text(x, use):
    """Characters, and how many V0 items (printed as b'') the text shows."""
    text = USES[use][0](x)
    return len(text), text.count("b''") if x.dtype == "V0" else None


def section_3():
    heading("3. summarised arrays: printed items only",
            f"threshold {PRINT_OPTS['threshold']}, edgeitems {PRINT_OPTS['edgeitems']};"
            " printed = items numpy prints; seen = b'' counted in the text (V0);\n"
            "u/printed = units / printed items")
    cases = [("f8", (1000,)), ("f8", (1001,)), ("f8", (10**4,)), ("f8", (10**6,)),
             ("f8", (1001, 1001)), ("f8", (2000, 3))]
    cases += [("V0", (7,) * k) for k in range(1, 9)]
    print(f"{'case':<24} {'use':<5} {'size':>9} {'printed':>8} {'seen':>8} {'us':>11}"
          f" {'units':>11} {'chars':>10} {'u/printed':>10} {'chars/pr':>9}")
    for dt, shape in cases:
        case = f"{dt} {shape}"
        make = (lambda s=shape: RNG.random(s)) if dt == "f8" else (lambda s=shape: np.empty(s, dt))
        for use in ("repr", "str"):
            r = timed((case, use), USES[use][0], make, lambda x, use=use: v0_text(x, use))
            if r.err:
                print(f"{case:<24} {use:<5} raises {r.err}")
                continue
            printed = printed_items(shape)
            (chars, seen), u = r.out, units(use, r.t)
            print(f"{case:<24} {use:<5} {math.prod(shape):>9} {printed:>8} {num(seen, 8)}"
                  f" {num(r.t * 1e6, 11)} {num(u, 11)} {chars:>10} {num(u / printed, 10)}"
                  f" {num(chars / printed, 9)}")


def f8_shaped(shape):
    return RNG.random(shape)


def section_4():
    heading("4. dimensions: cost per node of the index tree (f8)",
            "n = inner nodes = lists tolist() makes")
    uses = ("repr", "str", "tolist", "iterate")
    shapes = [(f"k={k}", (1000,) + (1,) * k) for k in (0, 1, 4, 16, 32, 63)]
    rows = series("(1000,)+(1,)*k", [(lb, nodes(s), s) for lb, s in shapes], f8_shaped, uses)
    shapes = [(f"k={k}", (2,) * k) for k in range(1, 11)]
    rows += series("(2,)*k", [(lb, nodes(s), s) for lb, s in shapes], f8_shaped, uses)
    series_table(rows, "node")


def sub_zeros(shape):
    return np.zeros(1, [("a", "f8", shape)])


def sub_record(shape):
    return sub_zeros(shape)[0]


def section_5():
    heading("5. empty last axes: cost per row (node)",
            "n = inner nodes (lists); for the struct field, the lists inside field 'a'")
    rows = []
    two = [(f"({n},0)", nodes((n, 0)), (n, 0)) for n in (10, 1000, 10**4)]
    three = [(f"({n},{n},0)", nodes((n, n, 0)), (n, n, 0)) for n in (10, 100, 1000)]
    for dt in ("f8", "V0"):
        def empty(shape, dt=dt):
            return np.empty(shape, dt)
        rows += series(f"{dt} (n,0)", two, empty, ALL)
        rows += series(f"{dt} (n,m,0)", three, empty, ALL)
    two = [(f"({n},0)", nodes((n, 0)), (n, 0)) for n in (10, 100, 1000, 10**4)]
    for label, sizes in (("(n,0)", two), ("(n,m,0)", three)):
        rows += series(f"zeros(1,[('a','f8',{label})])", sizes, sub_zeros, ALL)
        rows += series(f"  its record arr[0] {label}", sizes, sub_record, NO_WALK)
    series_table(rows, "node")


def rec_sub():
    a = np.zeros(1, [("x", "f8"), ("a", "f8", (10,))])
    a["x"] = RNG.random()
    a["a"] = RNG.random((1, 10))
    return a[0]


SCALARS = {  # name: () -> scalar
    "float64": lambda: np.float64(RNG.random()),
    "float32": lambda: np.float32(RNG.random()),
    "longdouble": lambda: np.longdouble(1) / 3,
    "complex128": lambda: np.complex128(RNG.random() + 1j * RNG.random()),
    "int64": lambda: np.int64(-(2**62) - 12345),
    "bool_": lambda: np.bool_(True),
    "record (x f8, n i4)": lambda: rec_xn(1)[0],
    "record (x f8, a f8 (10,))": rec_sub,
    "datetime64[ns]": lambda: np.datetime64("2024-01-02T03:04:05.123456789"),
    "timedelta64[s]": lambda: np.timedelta64(123456, "s"),
}


def section_6():
    heading("6. scalars", OUT_NOTE)
    fixed_table([(case, use, measure(("scalar", case), make, use))
                 for case, make in SCALARS.items() for use in NO_WALK])
    print()
    lengths = [(str(n), n, n) for n in (1, 100, 10**4)]
    rows = []
    rows += series("str_ letters", lengths, lambda n: np.str_(letters(1, n).tobytes().decode()),
                   NO_WALK)
    rows += series("str_ '\\x00'*n", lengths, lambda n: np.str_("\x00" * n), NO_WALK)
    rows += series("str_ U+10FFFF*n", lengths, lambda n: np.str_("\U0010ffff" * n), NO_WALK)
    rows += series("bytes_ letters", lengths, lambda n: np.bytes_(letters(1, n).tobytes()),
                   NO_WALK)
    rows += series("bytes_ b'\\x00'*(n-1)+b'z'", lengths,
                   lambda n: np.bytes_(b"\x00" * (n - 1) + b"z"), NO_WALK)
    rows += series("bytes_ b'\\xff'*n", lengths, lambda n: np.bytes_(b"\xff" * n), NO_WALK)
    rows += series("void(b'\\0'*n)", [(str(n), n, n) for n in (1, 64, 1024, 65536)],
                   lambda n: np.void(b"\0" * n), NO_WALK)
    series_table(rows, "char")


DTYPES = {  # name: () -> dtype
    "f8": lambda: np.dtype("f8"),
    "M8[ns]": lambda: np.dtype("M8[ns]"),
    "M8[D]": lambda: np.dtype("M8[D]"),
    "m8[s]": lambda: np.dtype("m8[s]"),
    "('f8', (2, 3))": lambda: np.dtype(("f8", (2, 3))),
    "('f8', (1,)*64)": lambda: np.dtype(("f8", (1,) * 64)),
    "f8 metadata {'unit': 'Hz'}": lambda: np.dtype("f8", metadata={"unit": "Hz"}),
    "f8 metadata 1000 entries": lambda: np.dtype("f8", metadata={f"k{i}": i for i in range(1000)}),
    "StringDType()": StringDType,
    "struct x f8, n i4": lambda: np.dtype([("x", "f8"), ("n", "i4")]),
}


def section_7():
    heading("7. dtypes", OUT_NOTE)
    fixed_table([(case, use, measure(("dtype", case), make, use))
                 for case, make in DTYPES.items() for use in NO_WALK])
    print()
    rows = series("struct k f8 fields 'f<i>'",
                  [(str(k), k, k) for k in (1, 10, 100, 1000)], f8_fields, NO_WALK)
    series_table(rows, "field")
    print()
    rows = series("title of n chars (1 field)",
                  [(str(n), n, n) for n in (1, 100, 10**4, 10**6)], titled, NO_WALK)
    rows += series("name of n chars (1 field)", [(str(n), n, n) for n in (1, 100, 10**4)],
                   lambda n: np.dtype([("n" * n, "f8")]), NO_WALK)
    series_table(rows, "char")
    print()
    rows = series("nested, one field per level",
                  [(str(d), d, d) for d in (1, 2, 3, 4, 5, 10, 15, 20)], nested, NO_WALK)
    series_table(rows, "level")
    print()
    rows = series("doubling: 2 fields share below",
                  [(f"{lv} levels", 2**(lv + 1) - 2, lv) for lv in range(10, 17)],
                  doubling, NO_WALK)
    series_table(rows, "field")


def object_array(items):
    a = np.empty(len(items), object)
    a[:] = items
    return a


OBJECT_ITEMS = {"None": lambda n: [None] * n,
                "small int": lambda n: [i % 256 for i in range(n)]}


def section_8():
    heading("8. object arrays against lists of the same items",
            "beyond = du/ditem(object array) - du/ditem(list of the same items)")
    sizes = [("1", 1), ("1000", 1000)]
    rows, beyond = [], []
    for name, make in OBJECT_ITEMS.items():
        for use in ALL:
            per = {}
            for case, ref in ((f"object array of {name}", False), (f"list of {name}", True)):
                def build(n, ref=ref, make=make):
                    return make(n) if ref else object_array(make(n))
                rs = [measure((case, label), lambda n=n: build(n), use, ref) for label, n in sizes]
                rows += [(case, use, label, n, r) for (label, n), r in zip(sizes, rs)]
                if not any(r.err for r in rs):
                    per[ref] = (units(use, rs[1].t) - units(use, rs[0].t)) / 999
            beyond.append((name, use, per.get(False), per.get(True)))
    rows.sort(key=lambda row: (row[0].startswith("list"), row[0], ALL.index(row[1])))
    series_table(rows, "item")
    print()
    print(f"{'items':<10} {'use':<8} {'array u/item':>12} {'list u/item':>12} {'beyond':>10}")
    for name, use, a, b in beyond:
        extra = None if a is None or b is None else a - b
        print(f"{name:<10} {use:<8} {num(a, 12)} {num(b, 12)} {num(extra, 10)}")


def fresh_hash(blob):
    return hash(pickle.loads(blob))


def hashed(d):
    hash(d)
    return d


def section_9():
    heading("9. hash()",
            "dtypes cache their hash, so each call hashes a fresh copy from pickle.loads:\n"
            "hash us = time(loads + hash) - time(loads); cached = hash of an already hashed"
            " dtype;\ndu/dn against the first row of the family")
    cases = [("fields", f"struct {k} f8 fields", k, f8_fields, k) for k in (1, 10, 100, 1000)]
    cases += [("doubling", f"doubling {lv} levels", 2**(lv + 1) - 2, doubling, lv)
              for lv in range(10, 17)]
    cases += [("nested", f"nested depth {d}", d, nested, d) for d in (1, 10, 20)]
    print(f"{'case':<24} {'n':>7} {'loads us':>10} {'+hash us':>10} {'hash us':>10}"
          f" {'units':>11} {'cached us':>10} {'du/dn':>9}")
    first = {}
    for family, case, n, make, arg in cases:
        def blob(make=make, arg=arg):
            return pickle.dumps(make(arg), protocol=5)
        rs = [timed((case, "loads"), pickle.loads, blob),
              timed((case, "loads+hash"), fresh_hash, blob),
              timed((case, "cached hash"), hash, lambda make=make, arg=arg: hashed(make(arg)))]
        if any(r.err for r in rs):
            print(f"{case:<24} {n:>7} raises {next(r.err for r in rs if r.err)}")
            continue
        t = rs[1].t - rs[0].t
        u = units("hash", t)
        slope = None
        if family in first:
            slope = (u - first[family][1]) / (n - first[family][0])
        first.setdefault(family, (n, u))
        print(f"{case:<24} {n:>7} {num(rs[0].t * 1e6, 10)} {num(rs[1].t * 1e6, 10)}"
              f" {num(t * 1e6, 10)} {num(u, 11)} {num(rs[2].t * 1e6, 10)} {num(slope, 9)}")
    print()
    scalars = dict(SCALARS)
    scalars.update({
        "str_ 1 char": lambda: np.str_("a"),
        "str_ 10**4 chars": lambda: np.str_("a" * 10**4),
        "bytes_ 10**4": lambda: np.bytes_(b"a" * 10**4),
        "void(b'\\0'*64)": lambda: np.void(b"\0" * 64),
    })
    fixed_table([(case, "hash", measure(("scalar", case), make, "hash"))
                 for case, make in scalars.items()])


SECTIONS = {"1": section_1, "2": section_2, "3": section_3, "4": section_4,
            "5": section_5, "6": section_6, "7": section_7, "8": section_8, "9": section_9}


def main():
    global MIN_SAMPLE, SAMPLES, PASSES
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sections", default=",".join(SECTIONS),
                    help="comma-separated section numbers (default: all)")
    ap.add_argument("--min-sample", type=float, default=MIN_SAMPLE,
                    help="seconds per timing sample (default %(default)s)")
    ap.add_argument("--samples", type=int, default=SAMPLES,
                    help="samples per figure and pass (default %(default)s)")
    ap.add_argument("--passes", type=int, default=PASSES,
                    help="measuring passes over the sections (default %(default)s)")
    args = ap.parse_args()
    MIN_SAMPLE, SAMPLES, PASSES = args.min_sample, args.samples, args.passes
    sections = [s.strip() for s in args.sections.split(",")]
    start = perf()
    ref_round()
    for p in range(PASSES):
        DONE.clear()
        for s in sections:
            t0 = perf()
            with contextlib.redirect_stdout(io.StringIO()):
                SECTIONS[s]()
            ref_round()
            print(f"pass {p + 1}/{PASSES} section {s}: {perf() - t0:.0f} s",
                  file=sys.stderr, flush=True)
    REPORTING[0] = True
    affinity = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?"
    print(f"python {platform.python_version()}  numpy {np.__version__}  "
          f"cpu_count {os.cpu_count()}  affinity {affinity}  "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}")
    print(f"timing: best of {PASSES} passes x {SAMPLES} samples of >= {MIN_SAMPLE * 1e3:.0f} ms"
          f" (fewer when samples exceed 1 s), gc disabled while timing\nprint options:"
          f" threshold {PRINT_OPTS['threshold']}, edgeitems {PRINT_OPTS['edgeitems']},"
          f" precision {PRINT_OPTS['precision']}, linewidth {PRINT_OPTS['linewidth']}")
    section_ref()
    for s in sections:
        SECTIONS[s]()
    summary()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"\nmeasuring took {perf() - start:.0f} s, peak RSS {rss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
