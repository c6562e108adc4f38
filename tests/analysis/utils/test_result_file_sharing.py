"""Result files whose values share their parts or hold themselves: a list that holds
itself, children that point back to their parent, one trace or array under many entries,
equal frozensets that are distinct objects, object arrays in cycles, keys that share their
hashes, values nested up to the reader's bound. get_pkl_content prints and answers what
its steps give with pickle.load: the same values, shared and cyclic where pickle.load's
are and distinct where pickle.load's are; and every use the oracle of result_uses makes of
what it loads (its text, its pickles, its copies, the lists and iterations of its arrays,
numpy's arrays of its lists, the hashes of its parts) keeps within what the reader counted
of the file."""

import collections
import contextlib
import pickle
import sys

import numpy as np
import pytest

import tervane.analysis.utils as utils
from result_uses import Job, judge
from same_values import same, with_pickle_load

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
STRING_DTYPE = getattr(getattr(np, "dtypes", None), "StringDType", None)
MERSENNE = 2**61 - 1  # the modulus of Python's hashes of numbers


@contextlib.contextmanager
def recursion_limit(limit):
    """Python's recursion limit raised to limit for the block: pickling recurses once or
    more for each level a value nests."""
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(max(before, limit))
    try:
        yield
    finally:
        sys.setrecursionlimit(before)


def written(tmp_path, value, protocol):
    path = tmp_path / "result.pkl"
    # pickle's Python writer, which writes what its C writer does: the C writer's
    # recursion has a bound of its own from Python 3.12 on, which no setting raises.
    with recursion_limit(20_000):
        path.write_bytes(pickle._dumps(value, protocol=protocol))
    return path


def loaded_as_pickle_loads_it(path, capsys):
    """get_pkl_content's answer for path, once its lines and value are those of its steps
    with pickle.load (which reads every file here)."""
    line, want = with_pickle_load(path)
    assert line.startswith("✅")
    got = utils.get_pkl_content(str(path))
    assert capsys.readouterr().out.splitlines() == ["📌 读取PKL文件：result.pkl", line]
    assert same(got, want)
    return got


def nested_frozensets(levels, innermost=1):
    """A frozenset nested levels deep, the innermost holding innermost."""
    value = frozenset({innermost})
    for _ in range(levels - 1):
        value = frozenset({value})
    return value


# Each value with what its loaded copy must show of its sharing, asked of the copy itself.
def list_holding_itself(first=0.5, times=23):
    """A list of a number and itself, again and again: protocol 0 appends it to itself one
    reach at a time, protocol 1 and later all at once; numpy's array of it stops at the
    number."""
    items = [first]
    items += [items] * times
    return {"x": items}


def parent_of_children():
    parent = {}
    parent["children"] = [{"parent": parent, "i": i} for i in range(1000)]
    return parent


def children_chosen_from_outside():
    # The family is a cycle; the picks reach into it from outside, where a walk of a pick
    # meets the parent and its other children again.
    parent = parent_of_children()
    children = parent["children"]
    return {"family": parent, "picks": [children[7], children[7], children[500]]}


def list_and_array_holding_itself():
    items = [np.arange(3.0)]
    items += [items] * 12
    return {"v": items}


def lists_all_holding_each_other():
    # Nine lists, each holding the other eight: repr(result) visits some eight million
    # values, a walk through every path.
    lists = [[] for _ in range(9)]
    for i, holder in enumerate(lists):
        holder.extend(held for j, held in enumerate(lists) if j != i)
    return {"v": lists}


def bytearrays_beside_texts(reaches=3, length=10, longest=100):
    """One bytearray reached again and again, beside a list of texts, one of them long:
    numpy's array of the list takes each byte for a number, and makes it a text as wide
    as the longest."""
    raw = bytearray(b"\x01" * length)
    return {"v": [raw] * reaches + [["x" * longest] + ["y"] * (length - 1)]}


def list_of_nothing_but_itself():
    items = []
    items += [items] * 20
    return {"v": items}


def trace_of_every_qubit():
    trace = np.random.default_rng(1).random(100_000).tolist()
    return {"qubits": [{"name": f"Q{q}", "trace": trace} for q in range(64)]}


def array_of_every_entry():
    points = np.random.default_rng(2).random(100_000)
    return {"entries": [{"index": i, "points": points} for i in range(200)]}


def equal_frozensets():
    return {"v": [frozenset({1, 2}) for _ in range(1029)]}


def couplers_as_keys_of_small_dicts():
    return {"v": [{frozenset({i % 64, (i + 1) % 64}): i} for i in range(20_000)]}


def couplers_as_keys_of_one_dict():
    # 20,000 pairs, 64 of them unequal: the dict keeps the first of each, which the file
    # then holds once, under the list and as the dict's key.
    pairs = [frozenset({i % 64, (i + 1) % 64}) for i in range(20_000)]
    return {"pairs": pairs, "by_pair": {pair: i for i, pair in enumerate(pairs)},
            "chain": {frozenset({i, i + 1}): i for i in range(20_000)}}


def tuple_in_its_own_list():
    # pickle writes the tuple's list, meets the tuple again inside it, and throws the
    # first, unfinished copy away (POP or POP_MARK) for the one already in the memo.
    value = ([],)
    value[0].append(value)
    return {"v": value, "again": value}


def object_array_holding_itself():
    array = np.empty(1, dtype=object)
    array[0] = array
    return {"v": array}


def object_arrays_holding_each_other():
    first, second = np.empty(1, dtype=object), np.empty(2, dtype=object)
    first[0], second[0], second[1] = second, first, second
    return {"first": first, "second": second}


def object_array_holding_a_list_of_itself():
    array = np.empty((1, 1), dtype=object)
    array[0, 0] = [array, "q"]
    return {"v": array}


SHARED_VALUES = {
    "list-holding-itself": (list_holding_itself, lambda r: len(r["x"]) == 24 and all(x is r["x"] for x in r["x"][1:])),
    "list-and-array-holding-itself": (list_and_array_holding_itself,
                                      lambda r: len(r["v"]) == 13 and all(x is r["v"] for x in r["v"][1:])),
    "bytearrays-beside-texts": (bytearrays_beside_texts, lambda r: r["v"][0] is r["v"][2]),
    "parent-of-children": (parent_of_children,
                           lambda r: len(r["children"]) == 1000 and all(c["parent"] is r for c in r["children"])),
    "children-chosen-from-outside": (children_chosen_from_outside,
                                     lambda r: r["picks"][0] is r["picks"][1] is r["family"]["children"][7]
                                     and r["picks"][2]["parent"] is r["family"]),
    "trace-of-every-qubit": (trace_of_every_qubit, lambda r: len({id(q["trace"]) for q in r["qubits"]}) == 1),
    "array-of-every-entry": (array_of_every_entry, lambda r: len({id(e["points"]) for e in r["entries"]}) == 1),
    "equal-frozensets": (equal_frozensets, lambda r: len({id(f) for f in r["v"]}) == 1029 and set(r["v"]) == {
        frozenset({1, 2})}),
    "couplers-as-keys-of-small-dicts": (couplers_as_keys_of_small_dicts,
                                        lambda r: len({id(k) for d in r["v"] for k in d}) == 20_000),
    "couplers-as-keys-of-one-dict": (couplers_as_keys_of_one_dict,
                                     lambda r: all(k is r["pairs"][i] for i, k in enumerate(r["by_pair"]))),
    "tuple-in-its-own-list": (tuple_in_its_own_list, lambda r: r["v"][0][0] is r["v"] is r["again"]),
    "object-array-holding-itself": (object_array_holding_itself, lambda r: r["v"][0] is r["v"]),
    "object-arrays-holding-each-other": (object_arrays_holding_each_other,
                                         lambda r: r["first"][0] is r["second"] and r["second"][0] is r["first"]
                                         and r["second"][1] is r["second"]),
    "object-array-holding-a-list-of-itself": (object_array_holding_a_list_of_itself,
                                              lambda r: r["v"][0, 0][0] is r["v"]),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make, shared", SHARED_VALUES.values(), ids=SHARED_VALUES.keys())
def test_a_file_of_shared_or_cyclic_values_loads_as_pickle_loads_it(tmp_path, capsys, make, shared, protocol):
    got = loaded_as_pickle_loads_it(written(tmp_path, make(), protocol), capsys)
    assert shared(got)


# Lists that hold only lists, some of them again and again, round a cycle: numpy's array of
# one goes round it in every branch as deep as it takes dimensions, 64 levels.
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make", [list_of_nothing_but_itself, lists_all_holding_each_other])
def test_lists_numpy_would_follow_round_a_cycle_in_every_branch_are_refused(tmp_path, capsys, make, protocol):
    path = written(tmp_path, make(), protocol)
    assert with_pickle_load(path)[0] == "✅ PKL文件读取成功，数据结构包含： ['v']"
    assert utils.get_pkl_content(str(path)) is None
    assert capsys.readouterr().out.splitlines()[1:] == [
        "❌ 读取失败：the file's values take more work to walk than its size allows"]


# 4.7 KB, whose list numpy would make 1.1 GB of texts of.
@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_bytearrays_reached_again_beside_a_long_text_are_refused(tmp_path, capsys, protocol):
    path = written(tmp_path, bytearrays_beside_texts(reaches=300, length=1000, longest=1000), protocol)
    assert utils.get_pkl_content(str(path)) is None
    assert capsys.readouterr().out.splitlines()[1:] == [
        "❌ 读取失败：the file's values take more work to walk than its size allows"]


def nested_object_arrays(levels):
    value = 0
    for _ in range(levels):
        array = np.empty(1, dtype=object)
        array[0] = value
        value = array
    return {"v": value}


# numpy compares arrays of objects by their items with no check of the recursion limit,
# which overflows CPython 3.10's C stack some 360 levels deep.
@pytest.mark.parametrize("levels, loads", [(100, True), (101, False)])
def test_arrays_of_objects_nest_at_most_100_levels_deep(tmp_path, capsys, levels, loads):
    path = written(tmp_path, nested_object_arrays(levels), 4)
    got = utils.get_pkl_content(str(path))
    line = capsys.readouterr().out.splitlines()[1]
    if loads:
        assert line == "✅ PKL文件读取成功，数据结构包含： ['v']" and same(got, with_pickle_load(path)[1])
    else:
        assert got is None and line == "❌ 读取失败：the file nests arrays of objects more than 100 levels deep"


# Each item of a long double near the largest exponent takes numpy 60 to 175 us to print:
# 18 KB of one array of 1000 of them, reached 1043 times, would take repr 81 s.
def test_long_doubles_count_the_time_numpy_takes_to_print_them(tmp_path, capsys):
    items = np.full(1000, np.finfo(np.longdouble).max / 3, dtype=np.longdouble)
    path = written(tmp_path, {"v": [items] * 1043}, 4)
    assert utils.get_pkl_content(str(path)) is None
    assert capsys.readouterr().out.splitlines()[1:] == [
        "❌ 读取失败：the file's values take more work to walk than its size allows"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_value_nested_to_the_bound_loads(tmp_path, capsys, protocol):
    # The dict is the 1000th level: 999 frozensets in it, the innermost holding an int.
    value = loaded_as_pickle_loads_it(written(tmp_path, {"v": nested_frozensets(999)}, protocol), capsys)["v"]
    for _ in range(998):
        (value,) = value
    assert value == frozenset({1})


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_value_nested_beyond_the_bound_is_refused(tmp_path, capsys, protocol):
    path = written(tmp_path, {"v": nested_frozensets(1000)}, protocol)
    assert with_pickle_load(path)[0] == "✅ PKL文件读取成功，数据结构包含： ['v']"
    assert utils.get_pkl_content(str(path)) is None
    assert capsys.readouterr().out.splitlines() == [
        "📌 读取PKL文件：result.pkl", "❌ 读取失败：the file nests values more than 1000 levels deep"]


STRING_ARRAYS = {
    "texts": lambda: np.array(["a", "bcd"], dtype=STRING_DTYPE()),
    "texts-and-missing": lambda: np.array(["Q1", None, "a text longer than sixteen bytes", ""],
                                          dtype=STRING_DTYPE(na_object=None)),
}


@pytest.mark.skipif(STRING_DTYPE is None, reason="this numpy has no string dtype of its own")
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make", STRING_ARRAYS.values(), ids=STRING_ARRAYS.keys())
def test_an_array_of_numpys_string_dtype_loads_as_pickle_loads_it(tmp_path, capsys, make, protocol):
    array = make()
    got = loaded_as_pickle_loads_it(written(tmp_path, {"v": array, "again": array}, protocol), capsys)
    assert got["v"] is got["again"]
    assert got["v"].tolist() == array.tolist() and got["v"].dtype == array.dtype


def keys_of_ints():
    # -1 and -2 share their hash, and 0 and the multiples of 2**61 - 1 share theirs.
    return [-1, -2, *(k * MERSENNE for k in range(1, 51)), *range(10**4 - 52)]


def keys_of_floats():
    # 0.5 and 2.0**60 share their hash, as do 1.5 times the powers 2**(61 k).
    return [0.5, 2.0**60, *(1.5 * 2.0 ** (61 * k) for k in range(-16, 17)), *(i / 7 for i in range(10**4 - 35))]


def keys_of_tuples():
    # (i, -1) and (i, -2) share their hash.
    return [(i, last) for i in range(5000) for last in (-1, -2)]


def keys_of_frozensets():
    # {i, -1} and {i, -2} share their hash.
    return [frozenset({i, last}) for i in range(5000) for last in (-1, -2)]


KEYS = {"ints": keys_of_ints, "floats": keys_of_floats, "tuples": keys_of_tuples, "frozensets": keys_of_frozensets}


def keyed(keys):
    """keys in a dict, a set, a frozenset and an OrderedDict (in reverse)."""
    return {"dict": {key: i for i, key in enumerate(keys)}, "set": set(keys), "frozenset": frozenset(keys),
            "ordered": collections.OrderedDict((key, -i) for i, key in enumerate(reversed(keys)))}


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("keys", KEYS.values(), ids=KEYS.keys())
def test_keys_and_members_that_share_their_hashes_load_as_pickle_loads_them(tmp_path, capsys, keys, protocol):
    keys = keys()
    assert len(set(keys)) == len(keys) == 10**4
    got = loaded_as_pickle_loads_it(written(tmp_path, keyed(keys), protocol), capsys)
    assert list(got["dict"]) == keys and got["set"] == set(keys)


# The files the tests above load, a group of them to a child of the oracle: each value at
# the protocols its test writes it at. The child measures the uses of a value once, and
# holds each file of the same value to its own count.
ORACLE_GROUPS = {
    **{name: ([make], PROTOCOLS) for name, (make, _) in SHARED_VALUES.items()},
    "nested-to-the-bound": ([lambda: {"v": nested_frozensets(999)}], PROTOCOLS),
    "keys-sharing-their-hashes": ([lambda keys=keys: keyed(keys()) for keys in KEYS.values()], [2, 4, 5]),
    "string-arrays": ([lambda make=make: (lambda array: {"v": array, "again": array})(make())
                       for make in STRING_ARRAYS.values()] if STRING_DTYPE is not None else [], PROTOCOLS),
}


@pytest.mark.parametrize("makes, protocols", ORACLE_GROUPS.values(), ids=ORACLE_GROUPS.keys())
def test_every_use_of_a_loaded_file_keeps_to_its_budget(tmp_path, makes, protocols):
    jobs = []
    for i, make in enumerate(makes):
        for protocol in protocols:
            folder = tmp_path / f"{i}-{protocol}"
            folder.mkdir()
            jobs.append(Job(str(written(folder, make(), protocol))))  # compared with pickle.load's above
    answers = judge(jobs)
    assert [(answer.path, answer.faults) for answer in answers if answer.faults or not answer.accepted] == []


def cycle():
    items = []
    items.append(items)
    return items


def object_array_cycle(length):
    """length object arrays, each holding the next and the last the first."""
    arrays = [np.empty(1, dtype=object) for _ in range(length)]
    for array, following in zip(arrays, arrays[1:] + arrays[:1]):
        array[0] = following
    return arrays[0]


def shared_pair(make):
    part = make()
    return [part, part]


def family():
    parent = {}
    parent["children"] = [{"parent": parent} for _ in range(3)]
    return parent


# Pairs (got, want) that differ only in what is shared, what holds what, or the types of
# keys and members: same tells them apart. Each side is made afresh.
DIFFERENT = {
    "want-shares-a-list": (lambda: [[1], [1]], lambda: shared_pair(lambda: [1])),
    "got-shares-a-list": (lambda: shared_pair(lambda: [1]), lambda: [[1], [1]]),
    "got-shares-equal-frozensets": (lambda: shared_pair(lambda: frozenset({1, 2})),
                                    lambda: [frozenset({1, 2}), frozenset({1, 2})]),
    "want-shares-an-array": (lambda: [np.zeros(2), np.zeros(2)], lambda: shared_pair(lambda: np.zeros(2))),
    "cycle-of-two-for-a-cycle-of-one": (lambda: (lambda m: m.append([m]) or m)([]), cycle),
    "list-holding-itself-for-a-list-holding-a-copy": (lambda: [[[]]], cycle),
    "children-of-another-parent": (lambda: {"children": [{"parent": family()} for _ in range(3)]}, family),
    "object-arrays-in-a-cycle-of-two": (lambda: object_array_cycle(2), lambda: object_array_cycle(1)),
    "int-member-for-a-float": (lambda: frozenset({1}), lambda: frozenset({1.0})),
    "member-holding-an-int-for-a-float": (lambda: {(1, 2)}, lambda: {(1, 2.0)}),
    "one-member-of-a-shared-hash-differs": (lambda: {0.5, 2.0**60, 3.0}, lambda: {0.5, 2.0**60, 4.0}),
    "float-key-for-an-int": (lambda: {1.0: "a"}, lambda: {1: "a"}),
    "keys-in-another-order": (lambda: collections.OrderedDict(b=2, a=1), lambda: collections.OrderedDict(a=1, b=2)),
    "dict-for-an-ordered-dict": (lambda: {"a": 1}, lambda: collections.OrderedDict(a=1)),
    # 1 and 1.0 share their hash, and so every level above them does.
    "deep-frozensets-differing-at-the-bottom": (lambda: nested_frozensets(3000, 1), lambda: nested_frozensets(3000, 1.0)),
}

ALIKE = {
    "cycles-of-one": (cycle, cycle),
    "parents-of-children": (family, family),
    "object-arrays-in-cycles-of-three": (lambda: object_array_cycle(3), lambda: object_array_cycle(3)),
    "shared-hashes-met-in-other-orders": (lambda: {0.5, 2.0**60, -1, -2}, lambda: {-2, -1, 2.0**60, 0.5}),
    "frozensets-nested-thousands-deep": (lambda: nested_frozensets(3000), lambda: nested_frozensets(3000)),
    "equal-frozensets-as-keys-and-members": (lambda: {frozenset({1, 2}): {frozenset({1, 2})}},
                                             lambda: {frozenset({2, 1}): {frozenset({2, 1})}}),
}


@pytest.mark.parametrize("got, want", DIFFERENT.values(), ids=DIFFERENT.keys())
def test_same_tells_apart_values_that_share_hold_or_type_otherwise(got, want):
    assert not same(got(), want())


@pytest.mark.parametrize("got, want", ALIKE.values(), ids=ALIKE.keys())
def test_same_finds_alike_values_alike_however_they_cycle_and_nest(got, want):
    assert same(got(), want())
