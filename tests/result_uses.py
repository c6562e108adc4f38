"""A caller's uses of a loaded result, measured, and held to what the reader counted of the
file it came from.

For a file it accepts, the reader keeps a count, in units, of what its value costs in any
later use, and refuses the file once that count passes B = 64 n + 64 MiB for a file of n
bytes (64 MiB for a pipe). The count is read with the runtime test module's counted_read
(the package itself never gives it out), whole and in the part that the value's walks at
every reach take. A unit prints at most 8 characters (a pickle's bytes count as
characters), needs at most 8 bytes of memory, makes at most one object, and a walk reaches
at most one value for it: a deep copy and a pickle of the value must keep within those
times the whole count, every other use within those times the part at every reach, and the
count within B. The uses, and what each measures:

- reaches: the values a walk reaches as repr walks them (dict keys and values, the
  members of lists, tuples, sets and frozensets, an OrderedDict's items, the items of
  numpy arrays that hold objects, the fields of record scalars), every reach counted and
  a value met again on its own path counted once, as repr shows it ("[...]");
- listing, repr, str: the characters of str(list(result.keys())) (the listing the success
  line prints), of repr(result) and of str(result), and the bytes each needs (str of a dict
  is its repr, which is measured once for both);
- pickle-p0 ... pickle-p5: the length of pickle.dumps(result, protocol=p), and the bytes
  the pickler needs for it;
- deepcopy: the bytes copy.deepcopy(result) needs (the copy and its memo);
- equality: the bytes of result == its deep copy, and of array == array.copy() for every
  distinct numpy array reached: the largest single comparison (comparing a value that holds
  itself ends at the recursion limit);
- tolist: for every numpy array the walk reaches, at every reach, the objects
  array.tolist() makes (its lists and leaves, counted by a walk of its answer) and the
  bytes its answer holds (a caller that lists every array at every reach, as a conversion
  of the result to plain values does, holds every answer);
- iteration: the values a full iteration of every array yields at every reach (the array,
  then every array it yields, to the bottom), and the bytes of the largest iteration;
- np.array: the bytes of np.array(x), x each distinct list and tuple reached and each of
  the result's values: the largest single call;
- copy: the bytes of array.copy() for every distinct array reached: the largest;
- hash: the bytes of hash(x) for every distinct value reached whose type hashes: the
  largest.

The bytes of a call are the peak of tracemalloc's traced memory while it runs (numpy's
data included), beyond what was traced when it started, less the same call's peak on a
trivial value, measured once in each process: the result {} for the calls on the result,
and for the calls on its parts an empty list, an empty array or the empty tuple (the fixed
cost of the machinery: the pickler's buffers and tables, repr's writer, an array's header).
They are the sizes this interpreter and this numpy allocate. tracemalloc runs only while
the uses run, not while a file loads; a collection before each call empties the
interpreter's free lists, so that what the call makes it allocates, and tracemalloc sees.
The calls on many parts (np.array, hash) are first measured all at once: where even that
keeps within the bound, each does.

Each array is measured once and counted once per reach. Every count stops as soon as it
passes its bound: a count that an array's shape alone puts beyond the bound is not run (an
array of shape (10**18, 0) yields rows forever) and is given as the least its shape
implies; a call whose memory passes its bound is stopped there (a timer looks at the
traced memory every few milliseconds) and is given as what it held then (np.array of a
list that holds itself follows its paths to numpy's deepest dimension).

judge() runs get_pkl_content, counted_read and the uses on many files in child processes
under an address-space cap and a timeout, and answers per file what the reader said, its
count, the measures with their bounds and seconds, and the faults: a crash, a timeout, an
exit other than 0, a count beyond B, a file counted_read refuses that get_pkl_content
accepted, a measure beyond its bound, a use that raised what it may not, an answer without
a reason, and, for a file pickle.load reads safely, a difference from pickle.load's
answer. A child measures a value once: the file after it with the same value (a file at
each protocol) is held to its own count with those measures."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import gc
import io
import json
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import warnings
from itertools import chain
from pathlib import Path

import numpy as np

from support import (RUNTIME_TEST_FOLDER, SANITIZED, child_environment, lines_of, runtime_test_folder,
                     shows_a_system_error, tagged_messages, with_memory_cap)

BUDGET_PER_FILE_BYTE = 64
BUDGET_ALLOWANCE = 64 << 20

# What one unit of the reader's count allows, in one place: it prints at most 8 characters
# (a pickle's bytes count as characters), needs at most 8 bytes, makes at most one object,
# and a walk reaches at most one value for it.
CHARACTERS_PER_UNIT = 8
BYTES_PER_UNIT = 8
OBJECTS_PER_UNIT = 1
VALUES_PER_UNIT = 1
PER_UNIT = {"values": VALUES_PER_UNIT, "characters": CHARACTERS_PER_UNIT, "bytes": BYTES_PER_UNIT,
            "objects": OBJECTS_PER_UNIT}

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Each call a caller makes, in the order they run, with its measures: the name of each and
# what it counts.
CALLS = {
    "reaches": {"reaches": "values"},
    "listing": {"listing": "characters", "listing bytes": "bytes"},
    "repr": {"repr": "characters", "repr bytes": "bytes"},
    "str": {"str": "characters", "str bytes": "bytes"},
    **{f"pickle-p{p}": {f"pickle-p{p}": "characters", f"pickle-p{p} bytes": "bytes"} for p in PROTOCOLS},
    "deepcopy": {"deepcopy bytes": "bytes"},
    "equality": {"equality bytes": "bytes"},
    "tolist": {"tolist": "objects", "tolist bytes": "bytes"},
    "iteration": {"iteration": "objects", "iteration bytes": "bytes"},
    "np.array": {"np.array bytes": "bytes"},
    "copy": {"copy bytes": "bytes"},
    "hash": {"hash bytes": "bytes"},
}
# Each measure: what it counts and how many of those one unit allows.
USES = {name: (counts, PER_UNIT[counts]) for measures in CALLS.values() for name, counts in measures.items()}
CALL_OF = {name: call for call, measures in CALLS.items() for name in measures}

# What a call may raise without fault. Printing, copying, pickling and comparing recurse
# once or more for each level a value nests, and the reader lets values nest 1000 levels
# deep, as deep as the interpreter's own recursion limit, which then stops the walk with a
# RecursionError (comparing a value that holds itself with its copy never ends otherwise).
# numpy refuses a list of ragged rows, and the truth of an array of several items, with a
# ValueError, and bytes beyond ASCII beside texts in a list with a UnicodeDecodeError (it
# decodes them as ASCII); hash refuses a tuple that holds a list with a TypeError. Anything else a call
# raises is a fault (a SystemError or a MemoryError above all).
_MAY_RAISE = {
    **{call: ("RecursionError",) for call in ("repr", "str", "deepcopy", *(f"pickle-p{p}" for p in PROTOCOLS))},
    "equality": ("RecursionError", "ValueError"),
    "np.array": ("ValueError", "UnicodeDecodeError"),
    "hash": ("TypeError",),
}
MAY_RAISE = {name: _MAY_RAISE.get(CALL_OF[name], ()) for name in USES}

# The part of the reader's count each measure is held to. A deep copy and a pickle meet each
# object once and copy or write it then, which the whole count holds ("units"); every other
# use walks the value at every reach, and is held to what the count gives its walk at every
# reach ("reach"), without what a deep copy or a pickle takes once of each object.
WHOLE_COUNT_CALLS = {"deepcopy", *(f"pickle-p{p}" for p in PROTOCOLS)}
HELD_TO = {name: "units" if CALL_OF[name] in WHOLE_COUNT_CALLS else "reach" for name in USES}


def budget(size):
    """B, the units the reader allows the values of a file of size bytes (None: a pipe)."""
    return BUDGET_ALLOWANCE if size is None else BUDGET_PER_FILE_BYTE * size + BUDGET_ALLOWANCE


def same_count(units):
    """A count of units that holds every use to all of them, for values no file gave."""
    return {"units": units, "reach": units}


def bounds(count):
    """The bound of each measure of a value of which the reader counted count (a dict of
    counted_read: "units", "reach", "bytes"): its units per unit of its part of the count."""
    return {name: per_unit * count[HELD_TO[name]] for name, (_, per_unit) in USES.items()}


@dataclasses.dataclass
class Use:
    """One measure of a use of a result: what it measured (None where it could not), its
    bound, the seconds the use took (for tolist and iteration, each array's seconds times
    its reaches: what a caller spends at every reach), what it raised, a note on how the
    figure was got, and whether it is the use's whole figure (else it was cut short at the
    bound, or not measured)."""
    name: str
    value: int | None
    bound: int
    seconds: float
    error: str | None = None
    note: str = ""
    exact: bool = True

    def fault(self):
        """What is wrong with this measure, or None."""
        if self.error is not None:
            kind = self.error.split(":", 1)[0]
            if kind not in MAY_RAISE.get(self.name, ()) or shows_a_system_error(self.error):
                return f"{self.name} raised {self.error}"
        # Under the sanitizers the interpreter runs on malloc and allocates otherwise: the
        # plain runs hold the bytes, there only their measure is kept.
        if SANITIZED and USES[self.name][0] == "bytes":
            return None
        if self.value is not None and self.value > self.bound:
            return f"{self.name}: {self.value} {USES[self.name][0]} > bound {self.bound} " \
                   f"(x{self.value / self.bound:.3g}){' ' + self.note if self.note else ''}"
        return None


# --- the count ---------------------------------------------------------------------------------

def runtime_test_module():
    """The runtime test module, from the folder the environment names (the parent builds it
    and names it to its children: support.runtime_test_folder)."""
    folder = os.environ.get(RUNTIME_TEST_FOLDER)
    if not folder:
        raise RuntimeError(f"{RUNTIME_TEST_FOLDER} names no folder of the runtime test module")
    sys.path.insert(0, folder)
    try:
        import _tervane_runtime_test
    finally:
        sys.path.remove(folder)
    return _tervane_runtime_test


def counted(path):
    """(count, refusal): what the reader counted of the file at path, as counted_read gives
    it ("units" of any use of its value, "reach" of them its walks at every reach, "bytes"
    charged while loading); or (None, the error) for a file it refuses."""
    with open(path, "rb") as file:
        try:
            value, count = runtime_test_module().counted_read(file, os.path.getsize(path))
        except Exception as error:  # the reader's refusal
            return None, _error(error)
    del value
    return count, None


def count_faults(count, size):
    """What is wrong with a count for a file of size bytes, as a list."""
    return [] if count is None or count["units"] <= budget(size) else \
        [f"the reader counted {count['units']} units, beyond the budget B = {budget(size)}"]


# --- the walk ----------------------------------------------------------------------------

def _parts(value):
    """What a repr of value goes on to, or None for a value that holds no other. An array
    holds its items where its dtype holds objects; a record scalar holds its fields."""
    if isinstance(value, dict):
        return chain.from_iterable(value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return iter(value)
    if isinstance(value, np.ndarray):
        return value.flat if value.dtype.hasobject else iter(())
    if isinstance(value, np.void) and value.dtype.names is not None:
        return iter([value[name] for name in value.dtype.names])
    return None


class WalkStopped(Exception):
    pass


def reached(result, limit, cycles=None):
    """(reaches, arrays): the values a walk as repr's reaches from result, each reach counted,
    and {id: [array, reaches]} for the numpy arrays among them. A value met again on the
    walk's own path is counted and not entered (and, with cycles, a list, noted there). The
    walk keeps a stack of its own, and keeps the reaches of a value no cycle runs through
    (none of its parts leads back to it or above it), counting them again at each later
    reach instead of walking them again. Raises WalkStopped once it has entered more than
    limit values."""
    held = []             # every value entered, so that no id here is taken by another
    known = {}            # id -> (reaches, {id: reaches} of arrays) of a value no cycle runs through
    arrays = {}           # id -> array
    on_path = {}          # id -> level on the path
    # A frame: [value, parts, level, reaches, arrays, lowest level reached back to]
    top = _parts(result)
    if top is None:
        return 1, {}
    held.append(result)
    on_path[id(result)] = 1
    if isinstance(result, np.ndarray):
        arrays[id(result)] = result
    stack = [[result, top, 1, 1, {id(result): 1} if isinstance(result, np.ndarray) else {}, 1 << 30]]
    entered = 1
    while True:
        frame = stack[-1]
        parts, level = frame[1], frame[2]
        descended = False
        for part in parts:
            key = id(part)
            if key in on_path:
                if cycles is not None and not cycles:
                    cycles.append(key)
                frame[3] += 1
                if on_path[key] < frame[5]:
                    frame[5] = on_path[key]
                continue
            seen = known.get(key)
            if seen is not None:
                frame[3] += seen[0]
                counts = frame[4]
                for array_id, times in seen[1].items():
                    counts[array_id] = counts.get(array_id, 0) + times
                continue
            inner = _parts(part)
            if inner is None:
                frame[3] += 1
                continue
            entered += 1
            if entered > limit:
                raise WalkStopped(entered)
            held.append(part)
            on_path[key] = level + 1
            if isinstance(part, np.ndarray):
                arrays[key] = part
                counts = {key: 1}
            else:
                counts = {}
            stack.append([part, inner, level + 1, 1, counts, 1 << 30])
            descended = True
            break
        if descended:
            continue
        stack.pop()
        value = frame[0]
        del on_path[id(value)]
        if frame[5] > level:
            known[id(value)] = (frame[3], frame[4])
        if not stack:
            return frame[3], {key: [arrays[key], times] for key, times in frame[4].items()}
        below = stack[-1]
        below[3] += frame[3]
        counts = below[4]
        for array_id, times in frame[4].items():
            counts[array_id] = counts.get(array_id, 0) + times
        if frame[5] < below[5]:
            below[5] = frame[5]


# --- what an array's tolist and iteration make ------------------------------------------------

def _product(numbers):
    total = 1
    for n in numbers:
        total *= n
    return total


def least_tolist(array):
    """The fewest objects array.tolist() can make: its lists and one object for each item."""
    shape = array.shape
    return sum(_product(shape[:i]) for i in range(len(shape))) + _product(shape)


def least_iteration(array):
    """The values a full iteration of array yields, from its shape: each level yields one
    value for each index down to it."""
    shape = array.shape
    return sum(_product(shape[:i]) for i in range(1, len(shape) + 1))


def count_tolist(array, made, limit):
    """The objects in made, array.tolist()'s answer: its lists, the tuples of its records and
    their fields, and the other leaves it holds; counted by a walk with its own stack, which
    ends as soon as the count passes limit."""
    count = 0
    pending = [(made, array.ndim, array.dtype)]
    while pending:
        value, levels, dtype = pending.pop()
        count += 1
        if count > limit:
            return count
        if levels:
            pending.extend((item, levels - 1, dtype) for item in value)
        elif dtype.names is not None and isinstance(value, tuple):
            pending.extend((item, 0, dtype.fields[name][0]) for item, name in zip(value, dtype.names))
    return count


def count_iteration(array, limit):
    """The values a full iteration of array yields, iterating each array it yields in turn
    (the items of an array of objects are not entered: the arrays among them are reached
    arrays of their own); ends as soon as the count passes limit."""
    if array.ndim == 0:
        return 0
    count = 0
    stack = [(iter(array), array.ndim)]
    while stack:
        items, levels = stack[-1]
        for item in items:
            count += 1
            if count > limit:
                return count
            if levels > 1:
                stack.append((iter(item), levels - 1))
                break
        else:
            stack.pop()
    return count


def _shape_text(shape):
    return str(shape) if len(shape) <= 6 else f"({shape[0]}, {shape[1]}, ... {len(shape)} axes)"


def _array_uses(watch, name, arrays, limits, base):
    """tolist or iteration at every reach of every array: each distinct array measured
    once, its objects counted once per reach; for tolist the bytes of every answer at every
    reach, for iteration the bytes of the largest. Answers the two measures."""
    tolist = name == "tolist"
    least = least_tolist if tolist else least_iteration
    bound, byte_bound = limits[name], limits[f"{name} bytes"]
    total, held, seconds, note, byte_note = 0, 0, 0.0, "", ""
    error = None
    _collect(watch)
    for array, reaches in arrays.values():
        at_least = least(array) * reaches
        # What tolist makes needs at least a slot of 8 bytes for each object but the top list.
        least_held = 8 * at_least if tolist else 0
        if note or byte_note:
            total, held = total + at_least, held + least_held
            continue
        if total + at_least > bound or held + least_held > byte_bound + base:
            # Beyond a bound by the shape alone: not run.
            total, held = total + at_least, held + least_held
            note = byte_note = f"(at least, from the shape of an array {_shape_text(array.shape)} {array.dtype} " \
                               f"reached {reaches} times)"
            continue
        limit = (bound - total) // reaches
        start = time.perf_counter()
        if tolist:
            made, peak, error, stopped = watch.measure(array.tolist, (byte_bound + base - held) // reaches)
            count = None if made is None else count_tolist(array, made, limit)
            del made
        else:
            count, peak, error, stopped = watch.measure(lambda: count_iteration(array, limit), byte_bound + base)
        seconds += (time.perf_counter() - start) * reaches
        held = held + peak * reaches if tolist else max(held, peak)
        if error is not None:
            break
        if stopped:
            total += at_least
            note = byte_note = f"(stopped past the bound of bytes in an array {_shape_text(array.shape)} " \
                               f"{array.dtype} reached {reaches} times)"
            continue
        total += count * reaches
        if count > limit:
            # The arrays after this one are counted from their shapes, objects and bytes alike.
            note = byte_note = f"(counted past the bound in an array {_shape_text(array.shape)} {array.dtype} " \
                               f"reached {reaches} times)"
    return [Use(name, total, bound, seconds, error, note, not note),
            Use(f"{name} bytes", max(0, held - base), byte_bound, seconds, error, byte_note, not byte_note)]


# --- measuring a call ----------------------------------------------------------------------------

class _PastBound(BaseException):
    """Raised into a call whose memory has passed its bound, to stop it there: a
    BaseException, so that no `except Exception` on its way keeps it."""


class _Watch:
    """Measures calls. tracemalloc runs while the watch is open (one frame; started by the
    watch where it was not running). A call that runs longer than DELAY seconds is looked
    at every INTERVAL seconds by a timer, which raises _PastBound into it once the traced
    memory has grown by more than its limit (the look allocates a little: a call that ends
    sooner is never looked at). Without an interval timer, or off the main thread, a call
    runs to its end."""

    DELAY = 0.05
    INTERVAL = 0.004

    def __init__(self):
        self.start = 0
        self.limit = None
        self._timer = hasattr(signal, "setitimer") and threading.current_thread() is threading.main_thread()
        self._previous = None
        self._started = False

    def __enter__(self):
        if not tracemalloc.is_tracing():
            tracemalloc.start(1)
            self._started = True
        if self._timer:
            self._previous = signal.signal(signal.SIGALRM, self._look)
        return self

    def __exit__(self, *_):
        self.limit = None
        if self._timer:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self._previous)
        if self._started:
            tracemalloc.stop()

    def _look(self, *_):
        if self.limit is not None and tracemalloc.get_traced_memory()[0] - self.start > self.limit:
            raise _PastBound

    def measure(self, call, limit=None):
        """(answer, bytes, error, stopped): what call() answered (None where it raised or was
        stopped), the peak of the traced memory while it ran beyond what was traced when it
        started (its answer held), the text of what it raised, and whether it was stopped
        for holding more than limit bytes. The collector is off while it runs."""
        answer = error = peak = None
        stopped = False
        gc.disable()
        if self._timer and limit is not None:
            signal.setitimer(signal.ITIMER_REAL, self.DELAY, self.INTERVAL)  # its answer is made before the start
        tracemalloc.reset_peak()
        self.start = tracemalloc.get_traced_memory()[0]
        try:
            try:
                self.limit = limit
                answer = call()
            finally:
                self.limit = None
                peak = tracemalloc.get_traced_memory()[1] - self.start
        except _PastBound:
            stopped = True
        except Exception as raised:  # a call's failure is what is measured
            error = _error(raised)
        if peak is None:  # stopped before the peak was read
            peak = tracemalloc.get_traced_memory()[1] - self.start
        if self._timer and limit is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
        gc.enable()
        return answer, peak, error, stopped


def _collect(watch):
    """A collection, which also empties the interpreter's free lists (so that what a call
    then makes, it allocates, and tracemalloc sees), and a measure of nothing, which fills
    them again with what a measure itself takes."""
    gc.collect()
    watch.measure(lambda: None)


def _error(error):
    return f"{type(error).__name__}: {str(error)[:300]}"


def _label(value):
    """A few words on a value, for the notes."""
    if isinstance(value, np.ndarray):
        return f"an array {_shape_text(value.shape)} {str(value.dtype)[:60]}"
    if isinstance(value, (list, tuple, dict, set, frozenset, str, bytes, bytearray)):
        return f"a {type(value).__name__} of {len(value)}"
    return f"a {type(value).__name__}"


class _Largest:
    """A use made of single calls on the parts of a result: its measure is the largest
    call's bytes, beyond the fixed cost of a call (base: of one that answers, of one that
    raises). A call that raised what the use may not, or held more than the bound, ends
    the use."""

    def __init__(self, name, bound, base, may_raise=()):
        self.name, self.bound, self.base = name, bound, base
        self.may_raise = MAY_RAISE[name] + tuple(may_raise)
        self.value, self.largest, self.error, self.note = 0, "", None, ""
        self.raised = {}
        self.seconds = 0.0
        self.ended = False
        self.exact = True

    def limit(self, base=None):
        return self.bound + max(base or self.base)

    def run(self, watch, label, call, base=None):
        """Measures call() (label: what it is called on); answers what it answered."""
        if self.ended:
            return None
        base = base or self.base
        start = time.perf_counter()
        answer, peak, error, stopped = watch.measure(call, self.limit(base))
        self.seconds += time.perf_counter() - start
        value = peak - base[error is not None]
        if value > self.value:
            self.value, self.largest = value, label
        if stopped:
            self.note, self.ended, self.exact = f"(stopped past the bound, at {label})", True, False
        elif error is not None:
            kind = error.split(":", 1)[0]
            if kind in self.may_raise and not shows_a_system_error(error):
                self.raised[kind] = self.raised.get(kind, 0) + 1
            else:
                self.error, self.note, self.ended = error, f"(at {label})", True
        return answer

    def run_each(self, watch, values, call):
        """call(value) for each of values: first all in one measure, whose peak is at least the
        peak of each call (they keep nothing); where that keeps within the bound, so does each,
        and that figure stands for the largest. Else each on its own."""
        if self.ended or not values:
            return
        raised = {}

        def all_at_once():
            for value in values:
                try:
                    call(value)
                except Exception as error:  # what a call may raise is counted; anything else ends it
                    kind = type(error).__name__
                    if kind not in self.may_raise:
                        raise
                    raised[kind] = raised.get(kind, 0) + 1

        start = time.perf_counter()
        _, peak, error, stopped = watch.measure(all_at_once, self.limit())
        self.seconds += time.perf_counter() - start
        if error is None and not stopped and peak - self.base[0] <= self.bound:
            if peak - self.base[0] > self.value:
                self.value, self.largest = peak - self.base[0], f"at most, of {len(values)} calls measured at once"
            for kind, times in raised.items():
                self.raised[kind] = self.raised.get(kind, 0) + times
            return
        _collect(watch)
        for value in values:
            self.run(watch, _label(value), lambda: call(value))

    def beyond(self, label, value, why):
        """A call not run, as its argument alone puts it beyond the bound: value, at least."""
        if value > self.value:
            self.value, self.largest = value, label
        self.note, self.ended, self.exact = f"(at least, from {why} of {label})", True, False

    def use(self):
        notes = [f"(largest: {self.largest})"] if self.largest else []
        if self.raised:
            notes.append("(raised: " + ", ".join(f"{kind} x{times}" for kind, times in self.raised.items()) + ")")
        notes += [self.note] if self.note else []
        return Use(self.name, max(0, self.value), self.bound, self.seconds, self.error, " ".join(notes), self.exact)


# --- the uses --------------------------------------------------------------------------------

# The calls on the result itself.
RESULT_CALLS = {
    "listing": lambda result: str(list(result.keys())),
    "repr": repr,
    "str": str,
    **{f"pickle-p{p}": (lambda result, p=p: pickle.dumps(result, protocol=p)) for p in PROTOCOLS},
    "deepcopy": copy.deepcopy,
}


def _result_call(watch, call, result, limits, base):
    """The measures of one call on the result, and what it answered."""
    byte_name = next(name for name, counts in CALLS[call].items() if counts == "bytes")
    _collect(watch)
    start = time.perf_counter()
    answer, peak, error, stopped = watch.measure(lambda: RESULT_CALLS[call](result), limits[byte_name] + base)
    seconds = time.perf_counter() - start
    done = []
    for name, counts in CALLS[call].items():
        if counts == "bytes":
            done.append(Use(name, max(0, peak - base), limits[name], seconds, error,
                            "(stopped past the bound)" if stopped else "", not stopped))
        else:
            done.append(Use(name, None if answer is None else len(answer), limits[name], seconds, error,
                            "(not measured: stopped past its bound of bytes)" if stopped else "", not stopped))
    return done, answer


def distinct(result):
    """Every distinct value (by identity) a walk as repr's reaches from result, the result
    first; the walk keeps a list of its own, and every value it found until the end."""
    seen, found, pending = set(), [], [result]
    while pending:
        value = pending.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        found.append(value)
        parts = _parts(value)
        if parts is not None:
            pending.extend(parts)
    return found


def _sample():
    """A value holding one of each kind the generator makes, to warm the calls up with."""
    from result_file_programs import KINDS

    return {name: make() for name, make in KINDS.items()}


_BASE = {}


def _warm_up():
    """Every call on a value holding every kind, once in a process, before the fixed costs
    are measured: what the interpreter and numpy make at a first call and keep is made
    then."""
    sample = _sample()
    for call in RESULT_CALLS.values():
        try:
            call(sample)
        except Exception:  # a kind the call refuses: each kind on its own
            for value in sample.values():
                with contextlib.suppress(Exception):
                    call({"v": value})
    for value in sample.values():
        for part in distinct(value):
            for use in (np.array, hash, lambda v: v == v):
                with contextlib.suppress(Exception):
                    use(part)
            if isinstance(part, np.ndarray):
                with contextlib.suppress(Exception):
                    part.tolist()
                    count_iteration(part, 10**6)
                    part == part.copy()


def _prepare():
    """Once in a process, before the first measure: _warm_up, the fixed costs (_baselines),
    and a run of the uses themselves on a small value, within its bounds and beyond them,
    so that what their own code makes at a first run (on Python 3.10, a frame for each
    function) is made then."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _warm_up()
    gc.collect()
    gc.freeze()
    try:
        with _Watch() as watch:
            _baselines(watch)
    finally:
        gc.unfreeze()
    for units in (1 << 40, 1):
        uses({"a": [np.zeros(2), (1, "x")], "b": np.zeros(3)}, same_count(units))
    # A hash that raises, measured on its own: beyond the bound of all at once, within each.
    uses(({},), same_count(40), names=("hash bytes",))


def _baselines(watch):
    """The fixed cost of each call, as (of a call that answers, of one that raises),
    measured once in a process (after _warm_up): the calls on the result on {}, the calls
    on its parts on an empty tuple or array (and a ragged list, a tuple holding a list,
    arrays whose truth is asked), each measured as the uses measure it, the last of three
    runs."""
    if _BASE:
        return _BASE
    limits = bounds(same_count(1 << 40))

    def last_of_three(measure):
        return [measure() for _ in range(3)][-1]

    def of_result(call):
        measured, _ = _result_call(watch, call, {}, limits, 0)
        return next(use.value for use in measured if USES[use.name][0] == "bytes")

    def of_part(call):
        largest = _Largest("hash bytes", 1 << 40, (0, 0))
        _collect(watch)
        largest.run(watch, "", call)
        return largest.value

    for call in RESULT_CALLS:
        _BASE[call] = (last_of_three(lambda: of_result(call)),) * 2
    result, copied = {}, {}
    empty, holding, arrays, arrays_copy = np.empty(0), np.empty(1, dtype=object), [np.zeros(2)], [np.zeros(2)]
    holding[0] = np.zeros(2)
    empty_copy, holding_copy = empty.copy(), holding.copy()
    empty_list, ragged, holding_a_list, limit = [], [[1], [1, 2]], ([],), 10
    trivial = {
        "equality": (lambda: result == copied, lambda: arrays == arrays_copy),
        "array equality": (lambda array=empty, other=empty_copy: array == other,
                           lambda array=holding, other=holding_copy: array == other),
        "np.array": (lambda: np.array(empty_list), lambda: np.array(ragged)),
        "copy": (empty.copy, empty.copy),
        "hash": (lambda: hash(()), lambda: hash(holding_a_list)),
        "tolist": (empty.tolist, empty.tolist),
        "iteration": (lambda: count_iteration(empty, limit),) * 2,
    }
    for call, pair in trivial.items():
        _BASE[call] = tuple(last_of_three(lambda: of_part(make)) for make in pair)
    return _BASE


def _values(result):
    values = getattr(result, "values", None)
    return list(values()) if callable(values) else []


WALK_STOPPED = "(not measured: the walk stopped)"


def _copies_and_comparisons(watch, result, copied, arrays, cycles, limits):
    """The copy of every distinct array, and the comparisons: of the result with its deep
    copy (copied: None where there is none), of every array with its copy. Answers the two
    measures."""
    # Comparing a value that holds itself with its copy ends at the recursion limit, which
    # numpy, met inside its own comparison of records, gives as a TypeError.
    equal = _Largest("equality bytes", limits["equality bytes"], _BASE["equality"], ("TypeError",) if cycles else ())
    copies = _Largest("copy bytes", limits["copy bytes"], _BASE["copy"])
    # numpy compares arrays of objects item by item in C: in a value that holds itself
    # through them, it goes down until the recursion limit (on Python 3.10, until the end
    # of the stack). Such a value is not compared, nor such arrays.
    endless = bool(cycles) and any(array.dtype.hasobject for array, _ in (arrays or {}).values())
    _collect(watch)
    if endless:
        equal.note, equal.exact = "(not compared: a value that holds itself through arrays of objects)", False
    elif copied is not None:
        equal.run(watch, "the result", lambda: result == copied)
    else:
        equal.note, equal.exact = "(the result not compared: no deep copy of it)", False
    if arrays is None:
        equal.note, copies.note, equal.exact, copies.exact = WALK_STOPPED, WALK_STOPPED, False, False
    for array, _ in (arrays or {}).values():
        label = _label(array)
        if array.nbytes > copies.limit():
            copies.beyond(label, array.nbytes, "the size")
            continue
        the_copy = copies.run(watch, label, array.copy)
        if the_copy is None or endless and array.dtype.hasobject:
            pass
        elif array.size > equal.limit(_BASE["array equality"]):
            equal.beyond(label, array.size, "the size")  # an answer of a byte for each item
        else:
            equal.run(watch, label, lambda array=array, other=the_copy: array == other, _BASE["array equality"])
        del the_copy
    return [equal.use(), copies.use()]


def _arrays_made(watch, result, parts, limits):
    """np.array of every distinct list and tuple reached (parts: every distinct value
    reached, None where the walk stopped) and of each of the result's values."""
    made = _Largest("np.array bytes", limits["np.array bytes"], _BASE["np.array"])
    if parts is None:
        made.note, made.exact = WALK_STOPPED, False
        return made.use()
    targets, ids = [], set()
    for value in chain((part for part in parts if isinstance(part, (list, tuple))), _values(result)):
        if id(value) not in ids:
            ids.add(id(value))
            targets.append(value)
    # np.array of an array copies it: one beyond the bound by its size is not run.
    for value in targets:
        if isinstance(value, np.ndarray) and value.nbytes > made.limit():
            made.beyond(_label(value), value.nbytes, "the size")
    _collect(watch)
    made.run_each(watch, targets, np.array)
    return made.use()


def uses(result, count, names=None):
    """Each use of result, of which the reader counted count, measured: a list of Use in
    the order of USES; with names, those measures alone (and the calls they need)."""
    limits = bounds(count)
    wanted = set(USES if names is None else names)
    if not wanted:
        return []
    calls = {CALL_OF[name] for name in wanted}
    if "equality" in calls:
        calls |= {"deepcopy", "copy"}  # it compares the result and the arrays with their copies
    done = []
    arrays = parts = None
    cycles = []
    if calls - set(RESULT_CALLS):
        start = time.perf_counter()
        try:
            reaches, arrays = reached(result, limits["reaches"], cycles)
            done.append(Use("reaches", reaches, limits["reaches"], time.perf_counter() - start))
        except WalkStopped as stopped:
            done.append(Use("reaches", stopped.args[0], limits["reaches"], time.perf_counter() - start,
                            note="(walk stopped past the bound)", exact=False))
        except Exception as error:
            done.append(Use("reaches", None, limits["reaches"], time.perf_counter() - start, _error(error)))
        if arrays is not None and calls & {"np.array", "hash"}:
            parts = distinct(result)
    if not _BASE:
        _prepare()
    # What is alive now is set aside from the collector, so that the collections before the
    # calls (which empty the free lists) look at what the calls make alone.
    gc.freeze()
    try:
        # numpy's warnings (the truth of an empty array) are left aside, as the children that
        # judge files leave them.
        with _Watch() as watch, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            copied = None
            # str of a dict is its repr (object's str calls the type's repr): measured once.
            str_is_repr = type(result).__str__ is object.__str__
            for call in RESULT_CALLS:
                if call == "str" and str_is_repr and "str" in calls:
                    as_repr = f"(as repr: str of a {type(result).__name__} is its repr)"
                    done += [dataclasses.replace(use, name=name, bound=limits[name],
                                                 note=" ".join(filter(None, [as_repr, use.note])))
                             for name, use in zip(CALLS["str"], [use for use in done if CALL_OF[use.name] == "repr"])]
                elif call in calls or call == "repr" and str_is_repr and "str" in calls:
                    measured, answer = _result_call(watch, call, result, limits, _BASE[call][0])
                    done += measured
                    if call == "deepcopy":
                        copied = answer
                    del answer
            if "copy" in calls:
                done += _copies_and_comparisons(watch, result, copied, arrays, cycles, limits)
            copied = None
            for name in ("tolist", "iteration"):
                if name not in calls:
                    continue
                if arrays is None:
                    done += [Use(name, None, limits[name], 0.0, note=WALK_STOPPED, exact=False),
                             Use(f"{name} bytes", None, limits[f"{name} bytes"], 0.0, note=WALK_STOPPED,
                                 exact=False)]
                    continue
                start = time.perf_counter()
                try:
                    done += _array_uses(watch, name, arrays, limits, _BASE[name][0])
                except Exception as error:
                    done += [Use(use, None, limits[use], time.perf_counter() - start, _error(error))
                             for use in (name, f"{name} bytes")]
            if "np.array" in calls:
                done.append(_arrays_made(watch, result, parts, limits))
            if "hash" in calls:
                hashed = _Largest("hash bytes", limits["hash bytes"], _BASE["hash"])
                if parts is None:
                    hashed.note, hashed.exact = WALK_STOPPED, False
                else:
                    _collect(watch)
                    hashed.run_each(watch, [value for value in parts if type(value).__hash__ is not None], hash)
                done.append(hashed.use())
    finally:
        gc.unfreeze()
    order = list(USES)
    return sorted((use for use in done if use.name in wanted), key=lambda use: order.index(use.name))


def may_take(done, count):
    """Whether the measures done of a value stand for the same value held to another count:
    a whole figure does; one cut short at its bound (given as at least what it came to, or
    not measured) does where the new bound is no larger."""
    limits = bounds(count)
    return all(use.exact or limits[use.name] <= use.bound for use in done)


def again(done, count):
    """The measures done of a value, for the same value (the same types, values and sharing all
    the way down) read from another file, of which the reader counted count: each use of it
    makes and holds what it did for the first."""
    limits = bounds(count)
    return [dataclasses.replace(use, bound=limits[use.name], note=" ".join(filter(None, [
        use.note, "(measured on the same value of the file before)"]))) for use in done]


def use_faults(done):
    return [fault for fault in (use.fault() for use in done) if fault]


def report(result, path):
    """The uses of result, loaded from path, held to what the reader counted of the file, as
    a dict for a line of JSON: the count (as counted_read gives it), the uses and their
    faults."""
    count, refusal = counted(path)
    if refusal is not None:
        return {"count": None, "uses": [],
                "faults": [f"counted_read refused the file get_pkl_content accepted: {refusal}"]}
    done = uses(result, count)
    return {"count": count, "uses": [vars(use) for use in done],
            "faults": count_faults(count, os.path.getsize(path)) + use_faults(done)}


# --- the child -------------------------------------------------------------------------------

# Lines the child writes for the driver start with this; whatever else the setup or numpy
# prints is left aside.
TAG = "result-uses "


def _say(message):
    sys.__stdout__.write(TAG + json.dumps(message) + "\n")
    sys.__stdout__.flush()


def child_main():
    """The child's loop: the jobs come as JSON on stdin ({"setup": code, "jobs": [[path,
    compare, names], ...]}); for each, a line when it starts and a line with what it got. A
    file get_pkl_content accepts is read again with counted_read, for the reader's count of
    it. A value the same as the one of the file before (as same_values.same finds it: the
    same types, values and sharing all the way down; a file at each protocol) takes that
    one's measures (may_take), held to its own count. It ends after a use that
    raised what it may not (a SystemError or a MemoryError among them), so that the driver
    goes on in a fresh child."""
    import tervane.analysis.utils as utils
    from same_values import same, with_pickle_load

    order = json.loads(sys.stdin.read())
    exec(order["setup"], {"__name__": "setup"})
    runtime_test_module()
    gc.collect()
    gc.freeze()  # what the imports made stays: the collections after each file look at the rest
    previous = None  # the last value measured, with its names and measures
    for index, (path, compare, names) in enumerate(order["jobs"]):
        _say({"start": index})
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            result = utils.get_pkl_content(path)
        record = {"file": index, "lines": printed.getvalue().splitlines(), "accepted": result is not None,
                  "count": None, "count_refusal": None, "uses": [], "pickle_line": None,
                  "same": None}
        stop = False
        if result is not None:
            record["count"], record["count_refusal"] = counted(path)
        if record["count"] is not None:
            if previous is not None and previous[1] == names and may_take(previous[2], record["count"]) \
                    and same(result, previous[0]):
                done = again(previous[2], record["count"])
            else:
                done = uses(result, record["count"], names)
                previous = (result, names, done)
            record["uses"] = [vars(use) for use in done]
            stop = any(use.error and use.fault() for use in done)
        if compare and not stop:
            line, want = with_pickle_load(path)
            record["pickle_line"] = line
            if result is not None and want is not None:
                record["same"] = same(result, want)
            del want
        if stop:
            previous = None
        del result
        gc.collect()
        gc.freeze()  # again: the uses give back to the collector what they set aside
        _say(record)
        if stop:
            return
    _say({"end": True})


CHILD = "import result_uses\nresult_uses.child_main()\n"


# --- the driver ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Job:
    """A file to judge: with setup, code its child runs first; with compare, the file is one
    pickle.load reads safely, whose answer the reader's is compared with; with names, those
    measures alone are taken (and none with names=(): the file is read, and counted where
    accepted)."""
    path: str
    setup: str = ""
    compare: bool = False
    names: tuple | None = None


@dataclasses.dataclass
class Answer:
    """What the child got of a file: the lines get_pkl_content printed, whether it accepted
    the file, the reader's count of it (as counted_read gives it), the measures, the
    faults."""
    path: str
    size: int
    budget: int
    lines: list
    accepted: bool
    uses: list
    faults: list
    pickle_line: str | None = None
    same: bool | None = None
    count: dict | None = None
    count_refusal: str | None = None

    @property
    def units(self):
        """The units the reader counted of the file's value, or None."""
        return None if self.count is None else self.count["units"]

    @property
    def reason(self):
        """The failure line's reason, or None for a file the reader accepted."""
        failure = next((line for line in self.lines if line.startswith("❌ 读取失败：")), None)
        return None if failure is None else failure[len("❌ 读取失败："):]

    def measure(self, name):
        return next((use for use in self.uses if use.name == name), None)


def _answer_faults(answer):
    """What is wrong with an answer the child gave."""
    lines, faults = answer.lines, []
    head = f"📌 读取PKL文件：{os.path.basename(answer.path)}"
    if len(lines) < 2 or lines[0] != head or answer.accepted and len(lines) != 2:
        faults.append(f"not an answer: {lines[:4]}")
    elif answer.accepted != lines[1].startswith("✅ PKL文件读取成功，数据结构包含： "):
        faults.append(f"answered {'a value' if answer.accepted else 'None'} after {lines[1]!r}")
    elif not answer.accepted and (not lines[1].startswith("❌ 读取失败：") or not answer.reason.strip()):
        faults.append(f"a failure line without a reason: {lines[1]!r}")
    if any(shows_a_system_error(line) for line in lines):
        faults.append(f"a SystemError in the answer: {lines}")
    if answer.accepted and answer.count_refusal is not None:
        faults.append(f"counted_read refused the file get_pkl_content accepted: {answer.count_refusal}")
    faults += count_faults(answer.count, answer.size)
    faults += use_faults(answer.uses)
    if answer.same is False:
        faults.append("the value differs from pickle.load's")
    if answer.accepted and answer.pickle_line is not None and lines[1:] != answer.pickle_line.splitlines():
        faults.append(f"the success line differs from pickle.load's: {answer.pickle_line!r}")
    return faults


def _fault_answer(job, fault):
    size = os.path.getsize(job.path)
    return Answer(job.path, size, budget(size), [], False, [], [fault])


def judge_environment(**env):
    """The environment of a child that judges files: child_environment's, with the folder of
    the runtime test module (built here, where it is not up to date) named for counted_read."""
    return child_environment(**{RUNTIME_TEST_FOLDER: str(runtime_test_folder())}, **env)


def _run_child(jobs, limit, timeout, startup):
    """Runs one child on jobs; answers (answers of the jobs it finished, the index of the first
    job it did not finish, the fault of that job or None)."""
    order = json.dumps({"setup": jobs[0].setup, "jobs": [[job.path, job.compare, job.names] for job in jobs]})
    environment = judge_environment(OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore", PYTHONUNBUFFERED="1")
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", with_memory_cap(limit, CHILD)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=errors, text=True, env=environment)
        lines, reader = lines_of(child.stdout)
        answers, current, ended = [], None, False
        fault, finished = None, False
        try:
            child.stdin.write(order)
            child.stdin.close()
            try:
                for message in tagged_messages(lines, TAG, startup + timeout, timeout):
                    if "start" in message:
                        current = message["start"]
                    elif "file" in message:
                        job = jobs[message["file"]]
                        size = os.path.getsize(job.path)
                        answer = Answer(job.path, size, budget(size), message["lines"], message["accepted"],
                                        [Use(**use) for use in message["uses"]], [], message["pickle_line"],
                                        message["same"], message["count"], message["count_refusal"])
                        answer.faults = _answer_faults(answer)
                        answers.append(answer)
                        current = None
                    elif "end" in message:
                        ended = True
                finished = True
            except TimeoutError:
                fault = f"timeout: no answer in {timeout} s"
        finally:
            if not finished:
                child.kill()  # a child that hung, or one this process stops waiting for
        child.wait()
        reader.join()
        errors.seek(0)
        said = errors.read()[-2000:]
    if fault is None and (child.returncode != 0 or not ended and current is not None):
        fault = f"exit {child.returncode}: {said}"
    if fault is not None and current is None:
        # The child ended badly between files: the last file it answered takes the fault.
        if answers:
            answers[-1].faults.append(fault)
            return answers, len(answers), None
        current = 0
    return answers, len(answers) if current is None else current, fault


def judge(jobs, *, limit=3 << 30, timeout=60.0, startup=30.0):
    """get_pkl_content and the uses of what it accepted, for each job, in children capped at
    limit bytes of address space: several files to a child (those of one setup), a fresh
    child after a fault. Each file has timeout seconds (the first of a child startup more).
    Answers an Answer for each job, in order."""
    answers = {}
    groups = {}
    for index, job in enumerate(jobs):
        groups.setdefault(job.setup, []).append(index)
    for indices in groups.values():
        while indices:
            batch = [jobs[i] for i in indices]
            done, stopped_at, fault = _run_child(batch, limit, timeout, startup)
            if fault is None and stopped_at == 0:
                fault = "the child ended without an answer"
            for i, answer in zip(indices, done):
                answers[i] = answer
            if fault is not None:
                answers[indices[stopped_at]] = _fault_answer(jobs[indices[stopped_at]], fault)
                stopped_at += 1
            indices = indices[stopped_at:]
    return [answers[i] for i in range(len(jobs))]


def table(answers):
    """The answers as lines of text: per file its size, B, the reader's answer and count,
    each measure over its bound with its seconds, and the faults."""
    out = []
    for answer in answers:
        said = "accepted" if answer.accepted else f"refused: {answer.reason}" if answer.reason else "no answer"
        count = "" if answer.count is None else \
            f", counted {answer.units} units, {answer.count['reach']} at every reach ({answer.count['bytes']} bytes charged)"
        out.append(f"{Path(answer.path).name}: {answer.size} bytes, B = {answer.budget}, {said}{count}")
        for use in answer.uses:
            value = "-" if use.value is None else use.value
            out.append(f"    {use.name:16} {value} / {use.bound} ({use.seconds:.3f} s)"
                       f"{' ' + use.note if use.note else ''}{' raised ' + use.error if use.error else ''}")
        out += [f"    FAULT {fault}" for fault in answer.faults]
    return out
