"""The result reader held to its budget by what a caller does with what it accepts.

Every program of the generator (tests/result_file_programs.py: each kind of value in each
place at each protocol, and hand-built files for the opcodes pickle's writer never writes)
is loaded by get_pkl_content in a capped child, which must answer as get_pkl_content's
steps do with pickle.load (the same lines, the same values, shared as pickle.load shares
them), and then used as a caller would (tests/result_uses.py): every use within its bound.

Then, for each family of files that grow with one number, the largest number whose file
the reader still accepts is found, and that file's uses must keep to its budget. In CI the
uses are measured on three small files of the family: a use that grows with the number is
drawn as a line through the first two (the third checks that they lie on one) out to the
largest accepted file, and one that does not is measured on that file itself. The long run
builds the largest files and measures all their uses for real:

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
from result_uses import USES, Job, Use, budget, judge, uses  # noqa: E402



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
    measured = {use.name: use for use in uses(value, 10**7)}
    assert (measured["reaches"].value, measured["tolist"].value, measured["iteration"].value) == \
           (reaches, tolist, iteration)
    assert measured["repr"].value == len(repr(value)) and measured["listing"].value == len(str(list(value)))
    assert measured["pickle"].value == len(pickle.dumps(value, protocol=5))
    assert all(use.fault() is None for use in measured.values())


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


def test_the_oracle_stops_at_once_where_an_array_makes_more_than_its_bound():
    start = time.perf_counter()
    measured = {use.name: use for use in uses(rows_forever(), budget(200))}
    assert time.perf_counter() - start < 5
    assert measured["tolist"].value == 10**18 + 1 and measured["iteration"].value == 10**18
    assert all(measured[name].fault() for name in ("tolist", "iteration"))


@pytest.mark.parametrize("name", USES)
def test_a_measure_beyond_its_bound_is_a_fault_and_one_at_it_is_not(name):
    assert Use(name, 1000, 1000, 0.0).fault() is None
    assert name in Use(name, 1001, 1000, 0.0).fault()


@pytest.mark.parametrize(
    "name, error, fault",
    [
        ("pickle", "RecursionError: maximum recursion depth exceeded", False),
        ("deepcopy", "RecursionError: maximum recursion depth exceeded", False),
        ("repr", "RecursionError: maximum recursion depth exceeded while getting the repr of an object", False),
        ("tolist", "RecursionError: maximum recursion depth exceeded", True),
        ("pickle", "MemoryError: ", True),
        ("deepcopy", "SystemError: error return without exception set", True),
        ("tolist", "ValueError: something", True),
    ],
)
def test_what_a_use_may_raise(name, error, fault):
    assert bool(Use(name, None, 1000, 0.0, error).fault()) is fault


# The child's reader, replaced for some files: one that crashes the interpreter, one that
# hangs, one that answers a value other than the file's, one that answers rows forever.
STAND_IN_READER = """
import os, time, numpy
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
"""


def test_the_driver_reports_each_fault_and_goes_on_in_a_fresh_child(tmp_path):
    names = ["first", "crash", "second", "hang", "third", "changed", "rows", "last"]
    for name in names:
        (tmp_path / f"{name}.pkl").write_bytes(pickle.dumps({"v": 1}))
    answers = judge([Job(str(tmp_path / f"{name}.pkl"), STAND_IN_READER, compare=True) for name in names],
                    timeout=4)
    faults = {name: answer.faults for name, answer in zip(names, answers)}
    assert [name for name in names if not faults[name]] == ["first", "second", "third", "last"]
    assert faults["crash"][0].startswith("exit -6") and faults["hang"][0].startswith("timeout")
    assert faults["changed"] == ["the value differs from pickle.load's"]
    assert [fault.split(":")[0] for fault in faults["rows"]] == ["tolist", "iteration", "the value differs from "
                                                                                         "pickle.load's"]
    assert all(answer.accepted for name, answer in zip(names, answers) if name not in ("crash", "hang"))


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
    """Whether the measures of the small files are the same but for the allocator's noise."""
    return abs(values[2] - values[0]) <= max(64, 0.01 * abs(values[0]))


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


def show(rows):
    return "\n".join(f"  {row.name:9} {row.value:.4g} / {row.bound} (x{row.value / row.bound:.3g}), {row.seconds:.3g} s"
                     f"{' drawn' if row.drawn else ' measured'}" for row in rows)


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
    assert [answer.faults for answer in answers] == [[], [], []]
    # The uses that grow with the parameter are drawn out to the largest file; those that do
    # not are measured on it.
    bounds = result_uses.bounds(budget(found["size"]))
    growing = [name for name in USES if not flat([answer.measure(name).value for answer in answers])]
    rows = [drawn(name, [param for param, _ in made], answers, found["largest"], bounds[name]) for name in growing]
    crooked = [f"{row.name} ({row.off_line:.1%})" for row in rows if row.off_line > 0.05]
    assert not crooked, f"the small files do not lie on a line: {crooked}"
    steady = tuple(name for name in USES if name not in growing)
    if steady:
        param, data = family.file(found["largest"])
        path = tmp_path / f"largest-{param}.pkl"
        path.write_bytes(data)
        [largest] = judge([Job(str(path), names=steady)])
        # Its measures beyond their bounds are listed below with the others; any other fault now.
        beyond_bounds = {use.fault() for use in largest.uses if use.error is None}
        assert largest.accepted and [fault for fault in largest.faults if fault not in beyond_bounds] == [], \
            largest.faults
        rows += [Measured(use.name, use.value, use.bound, use.seconds, False) for use in largest.uses]
    rows.sort(key=lambda row: list(USES).index(row.name))
    beyond = [row for row in rows if row.value > row.bound]
    assert not beyond, (f"the file of {found['largest']} ({found['size']} bytes, B = {budget(found['size'])}), "
                        f"accepted, beyond its budget:\n{show(beyond)}\nrefused at {found['refused']}: {found['line']}")


# --- the long run --------------------------------------------------------------------------------

def full(family_ids, cap, timeout):
    """Each family's largest accepted file, built and used for real, each use on its own (so
    that one that runs out of time or memory leaves the others their measures): its
    parameter, B, each measure over its bound and each use's seconds."""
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
        each = judge([Job(str(path), names=(name,)) for name in USES], limit=cap, timeout=timeout)
        answer = each[0]
        answer.uses = [use for one in each for use in one.uses]
        answer.faults = [f"{name}: {fault}" if not fault.startswith(name) else fault
                         for name, one in zip(USES, each) for fault in one.faults]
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
