"""The result reader held to its budget by what a caller does with what it accepts.

Every program of the generator (tests/result_file_programs.py: each kind of value in each
place at each protocol, and hand-built files for the opcodes pickle's writer never writes)
is loaded by get_pkl_content in a capped child, which must answer as get_pkl_content's
steps do with pickle.load (the same lines, the same values, shared as pickle.load shares
them), and then used as a caller would (tests/result_uses.py): every use within its bound,
a factor of what the reader counted of the file.

Then, for each family of files that grow with one number, the largest number whose file
the reader still accepts is found, and that file's uses must keep within what the reader
counted of it. In CI the uses are measured on three small files of the family (each held
to its own count): a call with a measure that grows with the number is drawn as a line
through the first two (the third checks that they lie on one) out to the largest accepted
file (a byte figure, which grows in the steps of the allocator, from the third along the
steeper slope), and one that does not is measured on that file itself; the largest file is
read once for its count. The long run builds the largest files and measures all their uses
for real:

    python tests/analysis/utils/test_result_file_oracle.py --full [FAMILY ...] [--cap GIB] [--timeout SECONDS]
"""

import argparse
import pickle
import pickletools
import random
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

TESTS = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TESTS))  # also when run on its own
import result_uses  # noqa: E402
from result_file_programs import (  # noqa: E402
    FAMILIES, FAMILY, GROUPS, SearchFailed, corpus, programs, search_in_a_child)
from result_uses import CALL_OF, CALLS, PROTOCOLS, USES, Job, Use, budget, judge, same_count, uses  # noqa: E402



# --- every program ------------------------------------------------------------------------------

def written(folder, made):
    """Each program's file in folder; answers the jobs for judge."""
    jobs = []
    for program in made:
        path = folder / f"{program.id}.pkl"
        path.write_bytes(program.data)
        jobs.append(Job(str(path), program.setup, compare=True))
    return jobs


@pytest.mark.parametrize("group", GROUPS)
def test_every_program_is_answered_as_pickle_load_answers_it_and_its_uses_keep_to_the_budget(tmp_path, group):
    made = programs(group)
    problems = []
    for program, answer in zip(made, judge(written(tmp_path, made))):
        problems += [f"{program.id}: {fault}" for fault in answer.faults]
        if answer.pickle_line is None:
            continue  # its fault says why
        if program.as_pickle_loads_it and answer.lines[1:] != answer.pickle_line.splitlines():
            problems.append(f"{program.id}: {answer.lines[1:]} where pickle.load's steps print "
                            f"{answer.pickle_line.splitlines()}")
        if not program.as_pickle_loads_it and (answer.accepted or not answer.reason):
            problems.append(f"{program.id}: made with NEWOBJ, answered {answer.lines[1:]}")
    assert problems == []


def test_the_corpus_holds_every_opcode_of_protocols_0_to_5():
    seen = {op.name for program in corpus() for op, _, _ in pickletools.genops(program.data)}
    assert {op.name for op in pickletools.opcodes} - seen == set()


# --- the oracle itself ---------------------------------------------------------------------------

def array_reached_four_times():
    array = np.zeros((2, 3))
    return {"v": [array] * 4}


def list_holding_itself():
    items = [1]
    items.append(items)
    return {"v": items}


def lists_shared_through_levels():
    inner = [1] * 3
    return {"v": [inner] * 3}


def cycle_reached_from_two_places():
    parent = {}
    children = [{"p": parent}]
    parent["k"] = children
    return {"a": children, "b": children}


def object_array_holding_itself():
    array = np.empty(1, dtype=object)
    array[0] = array
    return {"v": array}


def record_holding_an_array():
    record = np.empty(1, [("o", "O"), ("x", "f8")])
    record[0] = (np.arange(3.0), 1.5)
    return {"v": record[0]}


def rows_forever():
    return {"v": np.zeros((10**18, 0))}


def a_million_empty_rows():
    return {"v": np.zeros((10**6, 0))}


# Each value with the reaches of a walk as repr's, and the objects tolist makes and an
# iteration yields at every reach of every array (counted by hand).
WALKS = {
    "array-reached-four-times": (array_reached_four_times, 7, 4 * (1 + 2 + 6), 4 * (2 + 6)),
    "list-holding-itself": (list_holding_itself, 5, 0, 0),
    "lists-shared-through-levels": (lists_shared_through_levels, 15, 0, 0),
    # {'a': [{'p': {'k': [...]}}], 'b': [{'p': {'k': [...]}}]}
    "cycle-reached-from-two-places": (cycle_reached_from_two_places, 15, 0, 0),
    "object-array-holding-itself": (object_array_holding_itself, 4, 2, 1),
    "record-holding-an-array": (record_holding_an_array, 5, 1 + 3, 3),
    "a-million-empty-rows": (a_million_empty_rows, 3, 1 + 10**6, 10**6),
}


@pytest.mark.parametrize("make, reaches, tolist, iteration", WALKS.values(), ids=WALKS.keys())
def test_the_oracle_counts_what_a_walk_reaches_and_what_arrays_make(make, reaches, tolist, iteration):
    value = make()
    measured = {use.name: use for use in uses(value, same_count(10**8))}
    assert (measured["reaches"].value, measured["tolist"].value, measured["iteration"].value) == \
           (reaches, tolist, iteration)
    assert measured["repr"].value == len(repr(value)) and measured["listing"].value == len(str(list(value)))
    assert [measured[f"pickle-p{p}"].value for p in PROTOCOLS] == [len(pickle.dumps(value, protocol=p))
                                                                     for p in PROTOCOLS]
    assert all(use.fault() is None for use in measured.values())


# Values with what a use of them needs, in bytes, by what it makes: its answer (a string,
# a pickle, an array, the lists and floats of tolist at every reach) or a copy of a
# million floats; the least and the most the measure may be: the least short of the data by
# what is also in the fixed cost of a call (an array's header, a few objects the
# interpreter keeps for reuse), the most beyond it by what the threads of a test worker may
# allocate meanwhile (tracemalloc sees every thread). The result {} needs nothing beyond
# the fixed cost of each call.
MILLION = np.ones(10**6)
SLACK = 256
MARGIN = 4096
BYTES = {
    "copy-of-a-million-floats": ({"v": MILLION}, "copy bytes", 8 * 10**6 - SLACK, 8 * 10**6 + MARGIN),
    "deep-copy-of-a-million-floats": ({"v": MILLION}, "deepcopy bytes", 8 * 10**6, 8 * 10**6 + MARGIN),
    "np.array-of-a-million-floats": ({"v": MILLION}, "np.array bytes", 8 * 10**6 - SLACK, 8 * 10**6 + MARGIN),
    "the-comparison-of-a-million-floats": ({"v": MILLION}, "equality bytes", 10**6 - SLACK, 10**6 + MARGIN),
    "np.array-of-a-list-of-floats": ({"v": [1.5] * 10**5}, "np.array bytes", 8 * 10**5 - SLACK,
                                     8 * 10**5 + MARGIN),
    # Each reach lists the array again: a list of 1000 slots and 1000 floats of 24 bytes,
    # three times.
    "tolist-at-three-reaches": ({"v": [np.arange(1000.0)] * 3}, "tolist bytes", 3 * (8000 + 24 * 1000) - SLACK,
                                3 * (8000 + 32 * 1000) + MARGIN),
    "repr-of-a-long-text": ({"v": "x" * 10**6}, "repr bytes", 10**6, 3 * 10**6),
    "listing-of-a-long-key": ({"k" * 10**6: 1}, "listing bytes", 2 * 10**6, 5 * 10**6),
    "pickle-of-long-bytes": ({"v": b"x" * 10**6}, "pickle-p5 bytes", 10**6, 3 * 10**6),
    "protocol-0-pickle-of-long-bytes": ({"v": b"x" * 10**6}, "pickle-p0 bytes", 10**6, 6 * 10**6),
    **{f"the-trivial-result-{name.replace(' ', '-')}": ({}, name, 0, SLACK) for name in USES if name.endswith(" bytes")},
}


@pytest.mark.parametrize("value, name, least, most", BYTES.values(), ids=BYTES.keys())
def test_the_oracle_measures_the_bytes_a_use_needs(value, name, least, most):
    [measured] = uses(value, same_count(10**8), names=(name,))
    assert least <= measured.value <= most and measured.fault() is None


# Under the sanitizers the oracle keeps byte measures without holding them to the count
# (result_uses.Use.fault): the tests of how it holds them run in the plain runs.
holds_bytes = pytest.mark.skipif(result_uses.SANITIZED, reason="byte measures are not held under the sanitizers")


@holds_bytes
def test_a_use_beyond_its_bound_is_a_fault():
    # A million floats the reader would have counted as a thousand units.
    measured = {use.name: use for use in uses({"v": MILLION}, same_count(1000))}
    faulty = {name for name, use in measured.items() if use.fault()}
    assert {"pickle-p5", "pickle-p5 bytes", "deepcopy bytes", "copy bytes", "equality bytes",
            "np.array bytes", "tolist", "tolist bytes", "iteration"} <= faulty
    assert measured["copy bytes"].value >= 8 * 10**6 and "bound 8000 " in measured["copy bytes"].fault()


@holds_bytes
def test_a_call_is_stopped_once_its_memory_passes_the_bound():
    # np.array follows the paths of a list that holds itself to numpy's deepest dimension.
    items = []
    items += [items] * 20
    start = time.perf_counter()
    [measured] = uses({"v": items}, same_count(1000), names=("np.array bytes",))
    assert time.perf_counter() - start < 5
    assert measured.value > 8000 and "stopped past the bound" in measured.fault()


class ComparedWithATypeError:
    def __eq__(self, other):
        raise TypeError("not comparable")

    __hash__ = object.__hash__


def holding_itself(value):
    items = [value]
    items.append(items)
    return {"v": items}


@pytest.mark.parametrize("make, fault", [(lambda: {"v": ComparedWithATypeError()}, True),
                                         (lambda: holding_itself(ComparedWithATypeError()), False)],
                         ids=["without-a-cycle", "holding-itself"])
def test_a_comparison_may_end_in_a_type_error_only_in_a_value_that_holds_itself(make, fault):
    # numpy gives the recursion limit, met inside its comparison of records, as a TypeError.
    [measured] = uses(make(), same_count(10**6), names=("equality bytes",))
    assert bool(measured.fault()) is fault


def test_a_child_measures_a_value_once_and_holds_each_file_to_its_own_count(tmp_path):
    value, other = {"v": [1.5, "a", (2, 3)] * 50}, {"v": [1.5, "a", (2, 4)] * 50}
    paths = []
    for name, made, protocol in [("first", value, 0), ("again", value, 5), ("other", other, 5)]:
        paths.append(tmp_path / f"{name}.pkl")
        paths[-1].write_bytes(pickle.dumps(made, protocol=protocol))
    answers = judge([Job(str(path)) for path in paths])
    again = "(measured on the same value of the file before)"
    assert [any(again in use.note for use in answer.uses) for answer in answers] == [False, True, False]
    assert [use.value for use in answers[1].uses] == [use.value for use in answers[0].uses]
    # A deep copy and a pickle are held to the whole count, the other uses to its part at every reach.
    assert all(use.bound == USES[use.name][1] * answer.count["units" if use.name.startswith(("deepcopy", "pickle"))
                                                             else "reach"]
               for answer in answers for use in answer.uses)
    assert all(0 < answer.count["reach"] < answer.count["units"] for answer in answers)
    # A figure cut short at its bound stands for the same value only where the new bound is no larger.
    cut = [Use("repr bytes", 900, 800, 0.0, exact=False)]
    assert result_uses.may_take(cut, {"units": 200, "reach": 100})
    assert not result_uses.may_take(cut, {"units": 200, "reach": 101})


def walked_along_every_path(value, path=()):
    """What the oracle's walk counts, by a plain recursive walk of every path: (reaches,
    {id: reaches} of the arrays)."""
    if id(value) in path:
        return 1, {}
    parts = result_uses._parts(value)
    if parts is None:
        return 1, {}
    reaches, arrays = 1, {id(value): 1} if isinstance(value, np.ndarray) else {}
    for part in list(parts):
        more, more_arrays = walked_along_every_path(part, path + (id(value),))
        reaches += more
        for key, times in more_arrays.items():
            arrays[key] = arrays.get(key, 0) + times
    return reaches, arrays


def random_graph(rng):
    """A few lists, dicts and object arrays holding each other and small ints at random:
    shared, in cycles, or both."""
    nodes = [rng.choice([list, dict, lambda: np.empty(rng.randint(1, 3), dtype=object)])()
             for _ in range(rng.randint(2, 7))]
    for node in nodes:
        for j in range(rng.randint(0, 3)):
            target = rng.choice(nodes) if rng.random() < 0.8 else rng.randint(0, 9)
            if isinstance(node, list):
                node.append(target)
            elif isinstance(node, dict):
                node[j] = target
            else:
                node[j % len(node)] = target
    return {"v": nodes[0], "w": rng.choice(nodes)}


def test_the_oracles_walk_counts_what_a_walk_of_every_path_counts():
    rng = random.Random(5)
    for _ in range(300):
        value = random_graph(rng)
        reaches, arrays = result_uses.reached(value, 10**7)
        assert (reaches, {key: times for key, (_, times) in arrays.items()}) == walked_along_every_path(value)


@holds_bytes
def test_the_oracle_stops_at_once_where_an_array_makes_more_than_its_bound():
    start = time.perf_counter()
    measured = {use.name: use for use in uses(rows_forever(), same_count(budget(200)))}
    assert time.perf_counter() - start < 5
    assert measured["tolist"].value == 10**18 + 1 and measured["iteration"].value == 10**18
    # Its lists need a slot of 8 bytes each at least.
    assert measured["tolist bytes"].value >= 8 * 10**18 - SLACK
    assert all(measured[name].fault() for name in ("tolist", "tolist bytes", "iteration"))


@pytest.mark.parametrize("name", [pytest.param(name, marks=holds_bytes if kind == "bytes" else ())
                                  for name, (kind, _) in USES.items()])
def test_a_measure_beyond_its_bound_is_a_fault_and_one_at_it_is_not(name):
    assert Use(name, 1000, 1000, 0.0).fault() is None
    assert name in Use(name, 1001, 1000, 0.0).fault()


@pytest.mark.parametrize(
    "name, error, fault",
    [
        ("pickle-p0", "RecursionError: maximum recursion depth exceeded", False),
        ("pickle-p5 bytes", "RecursionError: maximum recursion depth exceeded", False),
        ("deepcopy bytes", "RecursionError: maximum recursion depth exceeded", False),
        ("repr", "RecursionError: maximum recursion depth exceeded while getting the repr of an object", False),
        ("equality bytes", "RecursionError: maximum recursion depth exceeded in comparison", False),
        ("equality bytes", "ValueError: The truth value of an array with more than one element is ambiguous", False),
        ("np.array bytes", "ValueError: setting an array element with a sequence", False),
        ("np.array bytes", "UnicodeDecodeError: 'ascii' codec can't decode byte 0xff in position 0", False),
        ("hash bytes", "TypeError: unhashable type: 'list'", False),
        ("tolist", "RecursionError: maximum recursion depth exceeded", True),
        ("pickle-p3", "MemoryError: ", True),
        ("np.array bytes", "MemoryError: Unable to allocate 7.45 GiB for an array", True),
        ("deepcopy bytes", "SystemError: error return without exception set", True),
        ("hash bytes", "ValueError: something", True),
        ("copy bytes", "ValueError: something", True),
        ("np.array bytes", "TypeError: something", True),
        ("tolist", "ValueError: something", True),
    ],
)
def test_what_a_use_may_raise(name, error, fault):
    assert bool(Use(name, None, 1000, 0.0, error).fault()) is fault


# The child's reader, replaced for some files: one that crashes the interpreter, one that
# hangs, one that answers a value other than the file's, one that answers rows forever;
# and the reader's count, replaced for two files: one beyond the budget, one refused.
STAND_IN_READER = """
import os, time, numpy
import result_uses
import tervane.analysis.utils as utils
real = utils.get_pkl_content
def get_pkl_content(path):
    name = os.path.basename(path)
    if name == "crash.pkl":
        os.abort()
    if name == "hang.pkl":
        time.sleep(600)
    result = real(path)
    if name == "changed.pkl":
        result["v"] = 2
    if name == "rows.pkl":
        result["v"] = numpy.zeros((10**18, 0))
    return result
utils.get_pkl_content = get_pkl_content
counted = result_uses.counted
def stand_in_count(path):
    name = os.path.basename(path)
    if name == "overcounted.pkl":
        count, refusal = counted(path)
        return {**count, "units": result_uses.budget(os.path.getsize(path)) + 1}, refusal
    if name == "uncounted.pkl":
        return None, "UnpicklingError: a stand-in refusal"
    return counted(path)
result_uses.counted = stand_in_count
"""


def test_the_driver_reports_each_fault_and_goes_on_in_a_fresh_child(tmp_path, runtime):
    names = ["first", "crash", "second", "hang", "third", "changed", "rows", "overcounted", "uncounted", "last"]
    for name in names:
        (tmp_path / f"{name}.pkl").write_bytes(pickle.dumps({"v": 1}))
    # The walk and the arrays alone: what the other uses take of {"v": 1} is the reader's
    # affair, not the driver's.
    answers = judge([Job(str(tmp_path / f"{name}.pkl"), STAND_IN_READER, compare=True,
                         names=("reaches", "tolist", "iteration")) for name in names], timeout=4)
    faults = {name: answer.faults for name, answer in zip(names, answers)}
    assert [name for name in names if not faults[name]] == ["first", "second", "third", "last"]
    assert faults["crash"][0].startswith("exit -6") and faults["hang"][0].startswith("timeout")
    assert faults["changed"] == ["the value differs from pickle.load's"]
    assert [fault.split(":")[0] for fault in faults["rows"]] == ["tolist", "iteration", "the value differs from "
                                                                                         "pickle.load's"]
    assert [fault.split(",")[0] for fault in faults["overcounted"]] == [
        f"the reader counted {answers[7].budget + 1} units"]
    assert faults["uncounted"] == ["counted_read refused the file get_pkl_content accepted: UnpicklingError: "
                                   "a stand-in refusal"]
    assert all(answer.accepted for name, answer in zip(names, answers) if name not in ("crash", "hang"))
    # Each file is held to the reader's own count of it.
    with open(tmp_path / "first.pkl", "rb") as file:
        _, count = runtime.counted_read(file, (tmp_path / "first.pkl").stat().st_size)
    assert answers[0].count == count and answers[0].measure("reaches").bound == count["reach"]


# --- the families near the budget ----------------------------------------------------------------

def searched(family_id, folder):
    try:
        return search_in_a_child(family_id, folder)
    except SearchFailed as failure:
        pytest.fail(str(failure))


@dataclass
class Measured:
    """A use of the largest accepted file: its value and seconds there, its bound, whether
    they were drawn from the small files (else measured on the largest file itself), and for
    a drawn one how far the third small file lies off the line through the first two."""
    name: str
    value: float
    bound: int
    seconds: float
    drawn: bool
    off_line: float = 0.0


def flat(values):
    """Whether the measures of the small files are the same but for the allocator's noise
    (or not all measured: a use that raised what it may, which the largest file shows)."""
    return None in values or abs(values[2] - values[0]) <= max(64, 0.01 * abs(values[0]))


def drawn(name, params, answers, target, bound):
    """A use's line through the first two small files, out to the parameter target."""
    (v1, v2, v3), (s1, s2, _) = ([answer.measure(name).value for answer in answers],
                                 [answer.measure(name).seconds for answer in answers])
    (p1, p2, p3) = params

    def at(p, a, b):
        return a + (b - a) * (p - p1) / (p2 - p1)

    off = abs(v3 - at(p3, v1, v2))
    off = 0.0 if off <= 64 else off / max(abs(v3), abs(at(p3, v1, v2)))
    return Measured(name, at(target, v1, v2), bound, max(0.0, at(target, s1, s2)), True, off)


# A byte figure grows in steps: the tables that hold a call's work double, buffers grow by
# a half, and a fixed part (numpy's printing, the pickler's first buffer) weighs most in the
# smallest file. It is drawn from the largest small file along the steeper of the two slopes
# between the small files; where the second slope is more than this many times the first,
# the small files do not show how it grows, and the call is measured on the largest file.
STEP = 2.5


def slopes(name, params, answers):
    (v1, v2, v3), (p1, p2, p3) = [answer.measure(name).value for answer in answers], params
    return (v2 - v1) / (p2 - p1), (v3 - v2) / (p3 - p2)


def steps_beyond_the_allocator(name, params, answers):
    first, second = slopes(name, params, answers)
    return second > STEP * max(first, 0) and second * (params[2] - params[1]) > 64


def drawn_bytes(name, params, answers, target, bound):
    """A byte figure, from the largest small file along the steeper slope, out to target."""
    v3, (s1, s2, _) = (answers[2].measure(name).value, [answer.measure(name).seconds for answer in answers])
    (p1, p2, p3) = params
    value = v3 + max(slopes(name, params, answers)) * (target - p3)
    return Measured(name, value, bound, max(0.0, s1 + (s2 - s1) * (target - p1) / (p2 - p1)), True)


def show(rows):
    return "\n".join(f"  {row.name:16} {row.value:.4g} / {row.bound} (x{row.value / row.bound:.3g}), "
                     f"{row.seconds:.3g} s{' drawn' if row.drawn else ' measured'}" for row in rows)


@pytest.mark.parametrize("family", FAMILIES, ids=[family.id for family in FAMILIES])
def test_the_costliest_file_of_a_family_the_reader_accepts_keeps_to_the_budget(tmp_path, family):
    if family.id.startswith("string-dtype") and not hasattr(getattr(np, "dtypes", None), "StringDType"):
        pytest.skip("numpy 1 has no StringDType")
    found = searched(family.id, tmp_path)
    assert found["largest"] is not None, f"even the first file is refused: {found['line']}"
    made = [family.file(p) for p in family.small]
    jobs = []
    for param, data in made:
        path = tmp_path / f"small-{param}.pkl"
        path.write_bytes(data)
        jobs.append(Job(str(path), compare=True))
    answers = judge(jobs)
    # Each small file is held to its own count; their measures are drawn below all the same.
    problems = [f"the file of {param}: {fault}" for (param, _), answer in zip(made, answers)
                for fault in answer.faults]
    assert all(answer.accepted and answer.uses for answer in answers), problems
    # The largest file is read once, for the reader's count of it; the calls none of whose
    # measures grow with the parameter are measured on it, the others drawn out to it (a
    # measure that does not grow, along a flat line).
    params = [param for param, _ in made]
    values = {name: [answer.measure(name).value for answer in answers] for name in USES}
    growing_calls = {CALL_OF[name] for name in USES if not flat(values[name])}
    growing_calls -= {CALL_OF[name] for name in USES if CALL_OF[name] in growing_calls and None not in values[name]
                      and USES[name][0] == "bytes" and steps_beyond_the_allocator(name, params, answers)}
    growing = [name for name in USES if CALL_OF[name] in growing_calls and None not in values[name]]
    steady = tuple(name for name in USES if name not in growing)
    param, data = family.file(found["largest"])
    path = tmp_path / f"largest-{param}.pkl"
    path.write_bytes(data)
    [largest] = judge([Job(str(path), names=steady)])
    # Its measures beyond their bounds are listed below with the others; any other fault now.
    beyond_bounds = {use.fault() for use in largest.uses if use.error is None}
    assert largest.accepted and [fault for fault in largest.faults if fault not in beyond_bounds] == [], \
        largest.faults
    bounds = result_uses.bounds(largest.count)
    rows = [(drawn_bytes if USES[name][0] == "bytes" else drawn)(name, params, answers, found["largest"], bounds[name])
            for name in growing]
    problems += [f"the small files do not lie on a line: {row.name} ({row.off_line:.1%})"
                 for row in rows if row.off_line > 0.05]
    rows += [Measured(use.name, use.value, use.bound, use.seconds, False) for use in largest.uses]
    rows.sort(key=lambda row: list(USES).index(row.name))
    beyond = [row for row in rows if row.value is not None and row.value > row.bound]
    if beyond:
        problems.append(f"the file of {found['largest']} ({found['size']} bytes, B = {budget(found['size'])}, "
                        f"counted {largest.units} units), accepted, beyond its count:\n{show(beyond)}\n"
                        f"refused at {found['refused']}: {found['line']}")
    assert problems == []


# --- the long run --------------------------------------------------------------------------------

def full(family_ids, cap, timeout):
    """Each family's largest accepted file, built and used for real, each call on its own
    (so that one that runs out of time or memory leaves the others their measures): its
    parameter, B, the reader's count, each measure over its bound and each use's seconds."""
    folder = Path(tempfile.mkdtemp(prefix="near-budget-"))
    faulty = 0
    for family_id in family_ids:
        family = FAMILY[family_id]
        found = searched(family_id, folder)
        if found["largest"] is None:
            print(f"{family_id}: even the first file is refused: {found['line']}", flush=True)
            continue
        param, data = family.file(found["largest"])
        path = folder / f"{family_id.replace('/', '_')}-{param}.pkl"
        path.write_bytes(data)
        each = judge([Job(str(path), names=tuple(measures)) for measures in CALLS.values()], limit=cap,
                     timeout=timeout)
        answer = each[0]
        answer.uses = [use for one in each for use in one.uses]
        answer.faults = list(dict.fromkeys(f"{call}: {fault}" if not fault.startswith(call) else fault
                                           for call, one in zip(CALLS, each) for fault in one.faults))
        faulty += bool(answer.faults)
        print(f"{family_id}: parameter {param}, refused at {found['refused']}: {found['line']}")
        print("\n".join(result_uses.table([answer])), flush=True)
    return 1 if faulty else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", required=True)
    parser.add_argument("families", nargs="*", default=[family.id for family in FAMILIES])
    parser.add_argument("--cap", type=float, default=8, help="GiB of address space for each child")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds for the uses of one file")
    arguments = parser.parse_args()
    sys.exit(full(arguments.families, int(arguments.cap * (1 << 30)), arguments.timeout))
