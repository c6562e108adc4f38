"""The deep comparison of a loaded result with what pickle.load gives, the loading steps of
get_pkl_content done with pickle.load, and numpy's own rebuilders, shared by the
result-file tests."""

import collections
import pickle

import numpy as np

# numpy's rebuilders of arrays, scalars and arrays over bytes, as numpy's own reductions
# name them (numpy 2 keeps them under numpy._core, numpy 1 under numpy.core).
reconstruct = np.zeros(1).__reduce__()[0]
scalar = np.float64(0).__reduce__()[0]
frombuffer = np.zeros(1).__reduce_ex__(5)[0]

# The values whose identity a loaded result keeps as the file has it: one of them reached
# twice is one object reached twice, and two of them stay two.
SHARED = (list, tuple, dict, set, frozenset, bytearray, np.ndarray)


def with_pickle_load(path):
    """The loading steps of get_pkl_content with pickle.load: the line after the reading
    line, and the answer."""
    try:
        with open(path, "rb") as file:
            result = pickle.load(file)
        return f"✅ PKL文件读取成功，数据结构包含： {list(result.keys())}", result
    except Exception as error:
        return f"❌ 读取失败：{error}", None


def same(got, want):
    """Equal values of the same types all the way down, arrays equal byte for byte
    (objects compared one by one) with dtypes of the same state (flags, alignment and
    metadata included, which dtype equality leaves out), dicts in the same order, sets
    with members of the same types, and the same pattern of sharing: a container or an
    array reached twice in want is one object reached twice in got, distinct ones are
    distinct in got. Cycles end where a pair is met again; the walk keeps a list of its
    own, so values nested thousands of levels deep compare as well."""
    paired = {}      # id(part of want) -> (that part, the part of got it stands for)
    paired_got = {}  # id(part of got) -> (that part, the part of want it stands for)
    # Every part met stays referred to from paired and paired_got until the end, so no id
    # in them is taken by a later object (the lists tolist makes, for one).
    pending = [(got, want)]
    while pending:
        g, w = pending.pop()
        if type(g) is not type(w):
            return False
        if isinstance(w, SHARED):
            known, known_got = paired.get(id(w)), paired_got.get(id(g))
            if known is not None or known_got is not None:
                if known is None or known_got is None or known[1] is not g or known_got[1] is not w:
                    return False
                continue
            paired[id(w)] = (w, g)
            paired_got[id(g)] = (g, w)
        parts = _parts(g, w)
        if parts is None:
            return False
        pending.extend(reversed(parts))
    return True


def _parts(g, w):
    """The pairs of parts that g and w are the same if they are, or None when they differ
    at this level; g and w are of one type."""
    if isinstance(w, np.ndarray):
        if (g.shape, g.dtype.__reduce__()) != (w.shape, w.dtype.__reduce__()):
            return None
        if w.dtype.hasobject:
            # Items that are objects (or texts of numpy 2's string dtype, whose bytes
            # hold addresses): compared one by one, an array that holds itself included.
            return [(g.tolist(), w.tolist())]
        return [] if g.tobytes() == w.tobytes() else None
    if isinstance(w, np.dtype):
        return [] if g.__reduce__() == w.__reduce__() else None
    if isinstance(w, np.void):
        if g.dtype.__reduce__() != w.dtype.__reduce__():
            return None
        return [(g.tolist(), w.tolist())]
    if isinstance(w, (list, tuple)):
        return list(zip(g, w)) if len(g) == len(w) else None
    if isinstance(w, dict):
        # OrderedDict and the other dicts alike: keys in the same order, each of the
        # same type as its counterpart.
        if len(g) != len(w):
            return None
        parts = []
        for (gk, gv), (wk, wv) in zip(g.items(), w.items()):
            parts += [(gk, wk), (gv, wv)]
        if isinstance(w, collections.defaultdict):
            parts.append((g.default_factory, w.default_factory))
        return parts
    if isinstance(w, (set, frozenset)):
        return _members(g, w)
    return [] if g == w else None


def _members(g, w):
    """The members of the sets g and w paired by equality, or None when some member of w
    has no equal in g. Members that share their hash are paired by ==; a member alone of
    its hash in both sets is paired without it (and compared part by part as the rest),
    so that frozensets nested a thousand deep need no deep == of Python's."""
    if len(g) != len(w):
        return None
    got_by_hash, want_by_hash = {}, {}
    for members, by_hash in ((g, got_by_hash), (w, want_by_hash)):
        for member in members:
            by_hash.setdefault(hash(member), []).append(member)
    parts = []
    for key, wanted in want_by_hash.items():
        candidates = got_by_hash.get(key, [])
        if len(candidates) != len(wanted):
            return None
        if len(wanted) == 1:
            parts.append((candidates[0], wanted[0]))
            continue
        for member in wanted:
            match = next((i for i, c in enumerate(candidates) if c == member), None)
            if match is None:
                return None
            parts.append((candidates.pop(match), member))
    return parts
