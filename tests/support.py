"""Helpers shared by the tests: the reference-leak check, a fresh interpreter, what a
caller does with a loaded result, and the build of the runtime test module."""

import contextlib
import functools
import gc
import inspect
import json
import os
import queue
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent

# Whether the tests run under AddressSanitizer and UndefinedBehaviorSanitizer, as
# scripts/sanitize runs them. There a process's resident memory also holds the
# sanitizer's shadow, the guard zones around each block and the freed blocks it keeps
# back; Python's objects come from malloc, so sys.getallocatedblocks() answers 0; and a
# wild access that plain numpy may crash on ends in a report instead.
SANITIZED = os.environ.get("TERVANE_SANITIZED") == "1"


def assert_no_leak(operation, *, raises=None, calls=200, rounds=6):
    """Calls operation() calls times per round; fails if the allocated blocks grow
    in every round by a quarter block per call or more. With raises, each call
    must raise that exception (the raising path is what is checked)."""

    def run():
        for _ in range(calls):
            if raises is None:
                operation()
                continue
            try:
                operation()
            except raises:
                pass
            else:
                raise AssertionError(f"{operation!r} did not raise {raises!r}")

    run()  # fills caches that live for the process
    gc.collect()
    samples = []
    for _ in range(rounds):
        run()
        gc.collect()
        samples.append(sys.getallocatedblocks())
    growth = [after - before for before, after in zip(samples, samples[1:])]
    # A leak grows every round by about a block per call; caches and allocator
    # noise grow by a few blocks now and then.
    if min(growth) >= 0.25 * calls:
        raise AssertionError(f"allocated blocks grow with every round: {samples}")


def with_memory_cap(limit, code):
    """A child program that first caps its own address space at limit bytes beyond what
    it has mapped at that moment (the bare interpreter; under AddressSanitizer also the
    terabytes the sanitizer reserves at start), where the system allows it, and
    imports the result-file loader as utils, then runs code: numpy and the loader come
    out of limit. Where there is no /proc/self/status to read the mapped size from, the
    cap is limit bytes in all."""
    return (
        "import resource, sys\n"
        "try:\n"
        "    with open('/proc/self/status') as status:\n"
        "        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))\n"
        "except (OSError, StopIteration):\n"
        "    mapped = 0\n"
        "try:\n"
        f"    resource.setrlimit(resource.RLIMIT_AS, (mapped + {limit}, mapped + {limit}))\n"
        "except (ValueError, OSError):\n"
        "    pass  # not every system limits address space\n"
        "del mapped\n"
        "import tervane.analysis.utils as utils\n" + code)


def use(result):
    """What a caller does with a loaded result: its text, repr(result), a deep copy of it,
    then the hash of each hashable part. The parts are reached by one walk through dicts (keys and values),
    lists, tuples, sets, frozensets and numpy arrays (their dtype, and their items where
    the dtype holds objects); each distinct part is visited once, by its id, and every
    part hash() takes without TypeError is hashed. The walk keeps its own list of what is
    left, so that values nested thousands of levels deep do not make it recurse, and
    holds every part it met until the end, so that no id it knows is taken by a later
    object (the lists tolist makes, for one): its work is bounded by the objects the
    result holds. Answers the text and how many parts were hashed.

    Self-contained, so that a child program can run it from USE."""
    import copy

    import numpy

    text = repr(result)
    copy.deepcopy(result)
    met, held, pending, hashed = set(), [], [result], 0
    while pending:
        value = pending.pop()
        if id(value) in met:
            continue
        met.add(id(value))
        held.append(value)
        try:
            hash(value)
        except TypeError:
            pass
        else:
            hashed += 1
        if isinstance(value, dict):
            pending.extend(value.keys())
            pending.extend(value.values())
        elif isinstance(value, (list, tuple, set, frozenset)):
            pending.extend(value)
        elif isinstance(value, numpy.ndarray):
            pending.append(value.dtype)
            if value.dtype.hasobject:
                pending.extend(value.ravel().tolist())
    return text, hashed


# use's definition as code, for a child program to run after its load: USE + "use(result)".
USE = inspect.getsource(use)

# What CPython's SystemErrors say: the reader's failure line gives only the text of the
# error it met.
SYSTEM_ERROR_TEXTS = ("SystemError", "without setting an exception", "with an exception set",
                      "error return without exception set", "bad argument to internal function",
                      "invalid maximum character passed to PyUnicode_New")


def shows_a_system_error(text):
    """Whether text holds the name or the message of a SystemError."""
    return any(part in text for part in SYSTEM_ERROR_TEXTS)


def child_environment(**env):
    """This process's environment with env added, and the stand-ins of the outside
    packages and these helpers first on the module path."""
    environment = dict(os.environ, **env)
    paths = [str(ROOT / "stand_ins"), str(TESTS), environment.get("PYTHONPATH", "")]
    environment["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    return environment


# The environment variable that names the runtime test module's folder to a child.
RUNTIME_TEST_FOLDER = "TERVANE_RUNTIME_TEST_FOLDER"


class BuildFailed(Exception):
    """The runtime test module could not be built."""


@contextlib.contextmanager
def _exclusive(lock_path):
    """Holds an exclusive lock on lock_path: pytest-xdist workers (and test runs side by
    side) build the runtime test module one at a time. The system drops the lock when
    its holder ends, however it ends."""
    with open(lock_path, "a+b") as lock:
        if fcntl is not None:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        else:
            while True:
                try:
                    msvcrt.locking(lock.fileno(), msvcrt.LK_NBLCK, 1)
                    break
                except OSError:
                    time.sleep(0.2)
        yield  # closing the file releases the lock


@functools.lru_cache(maxsize=None)
def runtime_test_folder():
    """Builds the runtime's own test module, _tervane_runtime_test, for this interpreter
    (once in a process: the build is brought up to date the first time); answers its
    folder. Raises BuildFailed where it cannot be built."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise BuildFailed("cmake is needed to build the runtime test module")
    tag = sysconfig.get_config_var("SOABI") or f"py{sys.version_info[0]}{sys.version_info[1]}"
    build = ROOT / "build" / "runtime-test" / tag
    build.mkdir(parents=True, exist_ok=True)
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DTERVANE_RUNTIME_TESTS=ON",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    # The first worker builds; the others wait and then find the module up to date.
    with _exclusive(build.parent / f"{tag}.lock"):
        for command in (configure, [cmake, "--build", str(build), "--target", "_tervane_runtime_test"]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise BuildFailed(f"building the runtime test module failed:\n{done.stdout}\n{done.stderr}")
    return build


def run_python(code, **env):
    """Runs code in a fresh interpreter; answers the finished process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_environment(**env))


# Recording objects for the tests of evaluation order: each writes what it is asked
# into a list shared by the objects of one test, so that the list shows the order in
# which the package asked them.


def recorded(events, name, value, *operations):
    """value as an instance of a subclass of its type that writes "name.operation" to
    events before each listed operation: a special method ("__len__", "__format__",
    "__lt__", ...), or, for any other name, each look-up of that attribute. The
    operation then does what it does for the value's own type."""
    base = type(value)

    def noting(operation):
        inherited = getattr(base, operation)

        def method(self, *args):
            events.append(f"{name}.{operation}")
            return inherited(self, *args)

        return method

    looked_up = {op for op in operations if not op.startswith("__")}
    namespace = {op: noting(op) for op in operations if op.startswith("__")}
    if looked_up:
        def __getattribute__(self, attribute):
            if attribute in looked_up:
                events.append(f"{name}.{attribute}")
            return base.__getattribute__(self, attribute)

        namespace["__getattribute__"] = __getattribute__
    return type(f"Recorded{base.__name__.title()}", (base,), namespace)(value)


class StandIn:
    """Stands in for a module, a logger or a record: each read of an attribute is
    written to events as "name.attribute" and answered with the value given for it;
    an attribute given no value is a function that writes its call as
    "attribute: argument" (a log line, an echo)."""

    def __init__(self, events, name, **values):
        object.__setattr__(self, "_events", events)
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, attribute):
        self._events.append(f"{self._name}.{attribute}")
        if attribute in self._values:
            return self._values[attribute]
        return lambda argument, *rest, **keywords: self._events.append(f"{attribute}: {argument}")


def asked_in_order(run, monkeypatch, module, name, *arguments):
    """What run(events, *arguments) asked, in order, with module.name (the logging
    module, a logger) standing in as a recorder; an exception it raises ends the list."""
    events = []
    monkeypatch.setattr(module, name, StandIn(events, name))
    try:
        run(events, *arguments)
    except Exception as error:
        events.append(f"{type(error).__name__}: {error}")
    return events


def lines_of(stream):
    """(a queue of the lines of stream, the thread that reads them into it): a thread of its
    own reads them as they come and puts None after the last, so that the caller can wait
    for a line with a timeout."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return lines, reader


def tagged_messages(lines, tag, first_wait, wait):
    """The messages (JSON after tag on a line of their own) among a child's lines (a queue of
    lines_of), as they come, until its output ends. A message that says {"start": ...} begins
    a case: the next must come within wait seconds of it, the first within first_wait.
    Raises TimeoutError where none comes in time."""
    deadline = time.monotonic() + first_wait
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise TimeoutError from None
        if line is None:
            return
        if not line.startswith(tag):
            continue
        message = json.loads(line[len(tag):])
        if "start" in message:
            deadline = time.monotonic() + wait
        yield message
