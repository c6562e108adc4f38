"""A caller's uses of a loaded result, measured in measures no machine changes, and held
to the budget the reader keeps for the file it came from.

The reader answers a file of n bytes only if its values cost at most B = 64 n + 64 MiB
units of work in any later use (64 MiB for a pipe). The uses measured here, and what each
counts:

- reaches: the values a walk reaches as repr walks them (dict keys and values, the
  members of lists, tuples, sets and frozensets, an OrderedDict's items, the items of
  numpy arrays that hold objects, the fields of record scalars), every reach counted and
  a value met again on its own path counted once, as repr shows it ("[...]");
- repr, str: the characters of repr(result) and str(result);
- listing: the characters of str(list(result.keys())), the listing the success line prints;
- pickle: the bytes of pickle.dumps(result, protocol=5);
- deepcopy: the objects copy.deepcopy(result) makes, the net growth of the interpreter's
  allocated blocks while the copy is held;
- tolist, iteration: for every numpy array the walk reaches, at every reach, the objects
  array.tolist() makes (its lists and leaves, counted by a walk of its answer) and the values
  a full iteration yields (the array, then every array it yields, to the bottom).

Each array is measured once and counted once per reach. Every count stops as soon as it
passes its bound: a count the array's shape alone puts beyond the bound is not run (an
array of shape (10**18, 0) yields rows forever) and is given as the least its shape
implies.

judge() runs get_pkl_content and the uses on many files in child processes under an
address-space cap and a timeout, and answers per file what the reader said, the measures
with their bounds and seconds, and the faults: a crash, a timeout, an exit other than 0, a
measure beyond its bound, a use that raised what it may not, an answer without a reason,
and, for a file pickle.load reads safely, a difference from pickle.load's answer."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import gc
import io
import json
import os
import pickle
import queue
import subprocess
import sys
import tempfile
import threading
import time
from itertools import chain
from pathlib import Path

import numpy as np

from support import child_environment, shows_a_system_error, with_memory_cap

BUDGET_PER_FILE_BYTE = 64
BUDGET_ALLOWANCE = 64 << 20

# The model's promise, in one place: one unit of the budget prints at most 8 characters
# (a pickle's bytes count as characters) and makes at most one object; and since a unit is
# about the work of visiting one small value, a walk visits at most one value per unit.
CHARACTERS_PER_UNIT = 8
OBJECTS_PER_UNIT = 1
VALUES_PER_UNIT = 1

# Each use, in the order they run, with what it counts and how many of those one unit allows.
USES = {
    "reaches": ("values", VALUES_PER_UNIT),
    "listing": ("characters", CHARACTERS_PER_UNIT),
    "repr": ("characters", CHARACTERS_PER_UNIT),
    "str": ("characters", CHARACTERS_PER_UNIT),
    "pickle": ("bytes", CHARACTERS_PER_UNIT),
    "deepcopy": ("objects", OBJECTS_PER_UNIT),
    "tolist": ("objects", OBJECTS_PER_UNIT),
    "iteration": ("objects", OBJECTS_PER_UNIT),
}

# What a use may raise without fault: printing, copying and pickling recurse once or more
# for each level a value nests, and the reader lets values nest 1000 levels deep, as deep as
# the interpreter's own recursion limit, which then stops the walk with a RecursionError.
# Anything else a use raises is a fault (a SystemError or a MemoryError above all).
MAY_RAISE = {use: ("RecursionError",) for use in ("repr", "str", "deepcopy", "pickle")}


def budget(size):
    """B, the units of work the reader allows the values of a file of size bytes (None: a
    pipe)."""
    return BUDGET_ALLOWANCE if size is None else BUDGET_PER_FILE_BYTE * size + BUDGET_ALLOWANCE


def bounds(units):
    """The bound of each use of values whose budget is units."""
    return {name: per_unit * units for name, (_, per_unit) in USES.items()}


@dataclasses.dataclass
class Use:
    """One use of a result: what it measured (None where it could not), its bound, the
    seconds it took (for tolist and iteration, each array's seconds times its reaches: what a
    caller spends at every reach), what it raised, and a note on how the figure was got."""
    name: str
    value: int | None
    bound: int
    seconds: float
    error: str | None = None
    note: str = ""

    def fault(self):
        """What is wrong with this use, or None."""
        if self.error is not None:
            kind = self.error.split(":", 1)[0]
            if kind not in MAY_RAISE.get(self.name, ()) or shows_a_system_error(self.error):
                return f"{self.name} raised {self.error}"
        if self.value is not None and self.value > self.bound:
            return f"{self.name}: {self.value} {USES[self.name][0]} > bound {self.bound} " \
                   f"(x{self.value / self.bound:.3g}){' ' + self.note if self.note else ''}"
        return None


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


def reached(result, limit):
    """(reaches, arrays): the values a walk as repr's reaches from result, each reach counted,
    and {id: [array, reaches]} for the numpy arrays among them. A value met again on the
    walk's own path is counted and not entered. The walk keeps a stack of its own, and keeps
    the reaches of a value no cycle runs through (none of its parts leads back to it or
    above it), counting them again at each later reach instead of walking them again.
    Raises WalkStopped once it has entered more than limit values."""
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


def _array_use(name, arrays, bound):
    """tolist or iteration at every reach of every array: each distinct array measured once,
    counted once per reach."""
    least = least_tolist if name == "tolist" else least_iteration
    total, seconds, note = 0, 0.0, ""
    for array, reaches in arrays.values():
        if note:
            total += least(array) * reaches
            continue
        at_least = least(array) * reaches
        if total + at_least > bound:
            # Beyond the bound by the shape alone: not run.
            total += at_least
            note = f"(at least, from the shape of an array {_shape_text(array.shape)} {array.dtype} " \
                   f"reached {reaches} times)"
            continue
        limit = (bound - total) // reaches
        start = time.perf_counter()
        if name == "tolist":
            made = array.tolist()
            count = count_tolist(array, made, limit)
            del made
        else:
            count = count_iteration(array, limit)
        seconds += (time.perf_counter() - start) * reaches
        total += count * reaches
        if count > limit:
            note = f"(counted past the bound in an array {_shape_text(array.shape)} {array.dtype} " \
                   f"reached {reaches} times)"
    return Use(name, total, bound, seconds, note=note)


# --- the uses --------------------------------------------------------------------------------

def _error(error):
    return f"{type(error).__name__}: {str(error)[:300]}"


def _timed(name, bound, measure):
    start = time.perf_counter()
    try:
        value = measure()
    except Exception as error:  # a use's failure is what is measured
        return Use(name, None, bound, time.perf_counter() - start, _error(error))
    return Use(name, value, bound, time.perf_counter() - start)


def _deepcopy_objects(result):
    gc.collect()
    before = sys.getallocatedblocks()
    copied = copy.deepcopy(result)
    gc.collect()
    made = sys.getallocatedblocks() - before
    del copied
    gc.collect()
    return made


def uses(result, units, names=None):
    """Each use of result, whose budget is units (budget() of its file's size), measured: a
    list of Use; with names, those uses alone."""
    limits = bounds(units)
    wanted = set(USES if names is None else names)
    done = []
    start = time.perf_counter()
    arrays = None
    if wanted & {"reaches", "tolist", "iteration"}:
        try:
            reaches, arrays = reached(result, limits["reaches"])
            done.append(Use("reaches", reaches, limits["reaches"], time.perf_counter() - start))
        except WalkStopped as stopped:
            done.append(Use("reaches", stopped.args[0], limits["reaches"], time.perf_counter() - start,
                            note="(walk stopped past the bound)"))
        except Exception as error:
            done.append(Use("reaches", None, limits["reaches"], time.perf_counter() - start, _error(error)))
    measures = {
        "listing": lambda: len(str(list(result.keys()))),
        "repr": lambda: len(repr(result)),
        "str": lambda: len(str(result)),
        "pickle": lambda: len(pickle.dumps(result, protocol=5)),
        "deepcopy": lambda: _deepcopy_objects(result),
    }
    done += [_timed(name, limits[name], measure) for name, measure in measures.items() if name in wanted]
    for name in ("tolist", "iteration"):
        if name not in wanted:
            continue
        if arrays is None:
            done.append(Use(name, None, limits[name], 0.0, note="(not measured: the walk stopped)"))
            continue
        start = time.perf_counter()
        try:
            done.append(_array_use(name, arrays, limits[name]))
        except Exception as error:
            done.append(Use(name, None, limits[name], time.perf_counter() - start, _error(error)))
    return [use for use in done if use.name in wanted]


def use_faults(done):
    return [fault for fault in (use.fault() for use in done) if fault]


def report(result, path):
    """The uses of result, loaded from path, as a dict for a line of JSON: the uses and
    their faults."""
    done = uses(result, budget(os.path.getsize(path)))
    return {"uses": [dataclasses.asdict(use) for use in done], "faults": use_faults(done)}


# --- the child -------------------------------------------------------------------------------

# Lines the child writes for the driver start with this; whatever else the setup or numpy
# prints is left aside.
TAG = "result-uses "


def _say(message):
    sys.__stdout__.write(TAG + json.dumps(message) + "\n")
    sys.__stdout__.flush()


def child_main():
    """The child's loop: the jobs come as JSON on stdin ({"setup": code, "jobs": [[path,
    compare, names], ...]}); for each, a line when it starts and a line with what it got. It ends
    after a use that raised what it may not (a SystemError or a MemoryError among them), so
    that the driver goes on in a fresh child."""
    import tervane.analysis.utils as utils
    from same_values import same, with_pickle_load

    order = json.loads(sys.stdin.read())
    exec(order["setup"], {"__name__": "setup"})
    gc.collect()
    gc.freeze()  # what the imports made stays: the collections after each file look at the rest
    for index, (path, compare, names) in enumerate(order["jobs"]):
        _say({"start": index})
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            result = utils.get_pkl_content(path)
        record = {"file": index, "lines": printed.getvalue().splitlines(), "accepted": result is not None,
                  "uses": [], "pickle_line": None, "same": None}
        stop = False
        if result is not None:
            done = uses(result, budget(os.path.getsize(path)), names)
            record["uses"] = [dataclasses.asdict(use) for use in done]
            stop = any(use.error and use.fault() for use in done)
        if compare and not stop:
            line, want = with_pickle_load(path)
            record["pickle_line"] = line
            if result is not None and want is not None:
                record["same"] = same(result, want)
            del want
        del result
        gc.collect()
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
    uses alone are run."""
    path: str
    setup: str = ""
    compare: bool = False
    names: tuple | None = None


@dataclasses.dataclass
class Answer:
    path: str
    size: int
    budget: int
    lines: list
    accepted: bool
    uses: list
    faults: list
    pickle_line: str | None = None
    same: bool | None = None

    @property
    def reason(self):
        """The failure line's reason, or None for a file the reader accepted."""
        failure = next((line for line in self.lines if line.startswith("❌ 读取失败：")), None)
        return None if failure is None else failure[len("❌ 读取失败："):]

    def measure(self, name):
        return next((use for use in self.uses if use.name == name), None)


def _answer_faults(answer):
    """What is wrong with the lines of an answer the child gave."""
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
    faults += use_faults(answer.uses)
    if answer.same is False:
        faults.append("the value differs from pickle.load's")
    if answer.accepted and answer.pickle_line is not None and lines[1:] != answer.pickle_line.splitlines():
        faults.append(f"the success line differs from pickle.load's: {answer.pickle_line!r}")
    return faults


def _fault_answer(job, fault):
    size = os.path.getsize(job.path)
    return Answer(job.path, size, budget(size), [], False, [], [fault])


def _run_child(jobs, limit, timeout, startup):
    """Runs one child on jobs; answers (answers of the jobs it finished, the index of the first
    job it did not finish, the fault of that job or None)."""
    order = json.dumps({"setup": jobs[0].setup, "jobs": [[job.path, job.compare, job.names] for job in jobs]})
    environment = child_environment(OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore", PYTHONUNBUFFERED="1")
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", with_memory_cap(limit, CHILD)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=errors, text=True, env=environment)
        lines = queue.Queue()

        def read():
            for line in child.stdout:
                lines.put(line)
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        answers, current, ended = [], None, False
        fault, finished = None, False
        try:
            child.stdin.write(order)
            child.stdin.close()
            deadline = time.monotonic() + startup + timeout
            while True:
                try:
                    line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    fault = f"timeout: no answer in {timeout} s"
                    break
                if line is None:
                    finished = True
                    break
                if not line.startswith(TAG):
                    continue
                message = json.loads(line[len(TAG):])
                if "start" in message:
                    current = message["start"]
                    deadline = time.monotonic() + timeout
                elif "file" in message:
                    job = jobs[message["file"]]
                    size = os.path.getsize(job.path)
                    answer = Answer(job.path, size, budget(size), message["lines"], message["accepted"],
                                    [Use(**use) for use in message["uses"]], [], message["pickle_line"],
                                    message["same"])
                    answer.faults = _answer_faults(answer)
                    answers.append(answer)
                    current = None
                elif "end" in message:
                    ended = True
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
    """The answers as lines of text: per file its size, B, the reader's answer, each measure
    over its bound with its seconds, and the faults."""
    out = []
    for answer in answers:
        said = "accepted" if answer.accepted else f"refused: {answer.reason}" if answer.reason else "no answer"
        out.append(f"{Path(answer.path).name}: {answer.size} bytes, B = {answer.budget}, {said}")
        for use in answer.uses:
            value = "-" if use.value is None else use.value
            out.append(f"    {use.name:9} {value} / {use.bound} ({use.seconds:.3f} s)"
                       f"{' ' + use.note if use.note else ''}{' raised ' + use.error if use.error else ''}")
        out += [f"    FAULT {fault}" for fault in answer.faults]
    return out
