"""What a caller's uses of an accepted result file cost per unit of what the reader counted
of it (and per unit of its budget), beside what the same use costs per item of a list of
small ints.

The reader counts what the values of a file cost in units of work in any later use, a
unit being about the work of visiting one small value, and answers a file of n bytes only
if that count is at most B = 64 n + 64 MiB. The tests hold every accepted file to its count
in characters, bytes and objects (tests/result_uses.py); this measures the seconds. The
count is read by the oracle's driver (result_uses.judge, with the runtime test module's
counted_read), in a child of its own. The files are, for each family of tests/result_file_programs.py,
the file of the largest parameter the reader accepts (found by the generator's own search,
as the oracle's --full run finds it), and each file of the catalogue of hostile files
(tests/hostile_files.py) that the reader accepts.

Each use runs in a child interpreter of its own, under an address-space cap of 8 GiB and a
timeout of 300 s for the use, one child at a time. The child first times the use on the
reference list L = list(range(256)) * 4096, best of 5, then loads the file with
get_pkl_content and times the use on what it answered, best of up to 3 runs (a run of more
than 10 s is not repeated). The uses, and their reference:

    repr       repr(result)                         / repr(L)
    str        str(result)                          / str(L)
    pickle     pickle.dumps(result, protocol=5)     / pickle.dumps(L, protocol=5)
    deepcopy   copy.deepcopy(result)                / copy.deepcopy(L)
    tolist     array.tolist(), for every numpy      / for v in L: pass
               array reached
    iteration  iterate every numpy array reached,   / for v in L: pass
               and every array it yields, to the
               bottom

tolist and iteration belong to arrays alone, which no list has; their reference is
therefore a walk of L that visits every item. The arrays are those the oracle's walk of
the result reaches (tests/result_uses.py: as repr walks the result, every reach counted),
each used once per reach, as many times in a row as it is reached. A file whose walk
reaches no array has no tolist and iteration rows. Each timed call includes freeing what
it answered, and the collector is off while a call is timed, on both sides.

One row per file and use: the family (or catalogue id), its parameter, the file's size,
B, the reader's count, the seconds of the use, its nanoseconds per unit of the count and
per unit of B, the reference's nanoseconds per int in the same child, the ratio of the
first to the last, and "met" where that ratio is at most 4 (no use spends more than 4 times
a small int's time per unit the reader counted), "NOT MET" otherwise; a use that timed out
(NOT MET), raised or crashed says so. Last, the worst ratio of each use. Every figure is
measured in this run. Run it on one core, e.g.

    OPENBLAS_NUM_THREADS=1 taskset -c 6 .venvs/3.11/bin/python bench/result_uses.py
    ... bench/result_uses.py small-int V0-(n,)       # only these families (and the catalogue)
    ... bench/result_uses.py --no-catalogue          # the families only
"""

import argparse
import contextlib
import copy
import gc
import io
import json
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from hostile_files import CATALOGUE  # noqa: E402
from result_file_programs import FAMILIES, FAMILY, SearchFailed, search_in_a_child  # noqa: E402
from result_uses import Job, WalkStopped, budget, judge, reached  # noqa: E402
from support import child_environment, with_memory_cap  # noqa: E402

CAP = 8 << 30  # bytes of address space for each child
TIMEOUT = 300  # seconds for the runs of one use
STARTUP = 600  # seconds more for the reference, the load and the walk
REFERENCE = list(range(256)) * 4096
REFERENCE_RUNS = 5
RUNS = 3
REPEAT_BELOW = 10.0  # seconds: a run that took longer is not repeated
GOAL = 4.0
USE_NAMES = ("repr", "str", "pickle", "deepcopy", "tolist", "iteration")
ARRAY_USES = ("tolist", "iteration")
TAG = "result-uses-bench "


# --- the child -------------------------------------------------------------------------------

def walk_list(items):
    for _ in items:
        pass


def iterate(array):
    """A full iteration of array: each array it yields is iterated in turn, to the bottom
    (what an array of objects holds is not entered)."""
    if array.ndim > 1:
        for row in array:
            iterate(row)
    elif array.ndim == 1:
        for _ in array:
            pass


def dumps(value):
    return pickle.dumps(value, protocol=5)


# Each use: (its call on a result, its call on the reference list).
CALLS = {
    "repr": (repr, repr),
    "str": (str, str),
    "pickle": (dumps, dumps),
    "deepcopy": (copy.deepcopy, copy.deepcopy),
    "tolist": (None, walk_list),
    "iteration": (None, walk_list),
}


def seconds_of(call, value):
    """The seconds of call(value), freeing its answer included."""
    start = time.perf_counter()
    call(value)
    return time.perf_counter() - start


def array_seconds(name, arrays):
    """The seconds of tolist or of a full iteration at every reach of every array: each
    distinct array is used as many times in a row as it is reached, so that the clock's
    own cost is not multiplied by the reaches; a 1-d array is iterated in the loop itself,
    as a caller iterates one."""
    total = 0.0
    for array, reaches in arrays:
        start = time.perf_counter()
        if name == "tolist":
            tolist = array.tolist
            for _ in range(reaches):
                tolist()
        elif array.ndim == 1:
            for _ in range(reaches):
                for _ in array:
                    pass
        else:
            for _ in range(reaches):
                iterate(array)
        total += time.perf_counter() - start
    return total


def say(**message):
    sys.__stdout__.write(TAG + json.dumps(message) + "\n")
    sys.__stdout__.flush()


def child():
    """One use of one file: the order comes as JSON on stdin ({"path", "setup", "use",
    "timeout"}); the child says the reference's seconds per int, whether the file was
    accepted, for tolist and iteration the arrays reached, then the seconds of each run,
    or what a run raised. The system ends the child once the runs outlast the timeout."""
    import tervane.analysis.utils as utils

    order = json.loads(sys.stdin.read())
    name, path = order["use"], order["path"]
    on_result, on_reference = CALLS[name]
    exec(order["setup"], {"__name__": "setup"})
    gc.collect()
    gc.disable()
    best = min(seconds_of(on_reference, REFERENCE) for _ in range(REFERENCE_RUNS))
    say(reference=best / len(REFERENCE))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = utils.get_pkl_content(path)
    if result is None:
        lines = printed.getvalue().splitlines()
        say(refused=lines[-1] if lines else "")
        return
    if name in ARRAY_USES:
        try:
            _, found = reached(result, budget(os.path.getsize(path)))
        except WalkStopped:
            say(raised="the walk of the result stopped past the budget")
            return
        arrays = list(found.values())
        say(arrays=len(arrays), reaches=sum(reaches for _, reaches in arrays))
        if not arrays:
            return

        def run():
            return array_seconds(name, arrays)
    else:
        def run():
            return seconds_of(on_result, result)
    gc.collect()
    signal.alarm(order["timeout"])  # the default action ends the process, in C code as well
    for _ in range(RUNS):
        start = time.perf_counter()
        try:
            seconds = run()
        except Exception as error:  # what a use raises is reported
            say(raised=f"{type(error).__name__}: {str(error)[:200]}", seconds=time.perf_counter() - start)
            return
        say(run=seconds)
        if seconds > REPEAT_BELOW:
            break
        gc.collect()
    signal.alarm(0)
    say(done=True)


# --- the driver ------------------------------------------------------------------------------

CHILD = f"import runpy\nrunpy.run_path({str(Path(__file__).resolve())!r}, run_name='child')\n"


def run_use(path, setup, name):
    """The child for one use of one file: a dict of what it said, with "ending" (None for a
    child that ended normally, else how it ended)."""
    order = json.dumps({"path": str(path), "setup": setup, "use": name, "timeout": TIMEOUT})
    environment = child_environment(OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    try:
        done = subprocess.run([sys.executable, "-c", with_memory_cap(CAP, CHILD)], input=order,
                              capture_output=True, text=True, env=environment, timeout=STARTUP + TIMEOUT + 60)
        out, err, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        out = (expired.stdout or b"").decode(errors="replace") if isinstance(expired.stdout, bytes) \
            else expired.stdout or ""
        err, code = "", None
    said = {"runs": []}
    for line in out.splitlines():
        if line.startswith(TAG):
            message = json.loads(line[len(TAG):])
            if "run" in message:
                said["runs"].append(message["run"])
            else:
                said.update(message)
    if code is None:
        said["ending"] = "no answer (the load or the reference hung)"
    elif code == -signal.SIGALRM:
        said["ending"] = "timed out"
    elif code < 0:
        said["ending"] = f"crashed ({signal.Signals(-code).name})"
    elif code != 0:
        said["ending"] = f"exit {code}: {err.strip().splitlines()[-1] if err.strip() else ''}"
    else:
        said["ending"] = None
    return said


HEADER = (f"{'file':<36}{'use':<10}{'parameter':>14}{'size':>10}{'B':>12}{'count':>12}{'seconds':>10}"
          f"{'ns/unit':>9}{'ns/B':>9}{'ref ns':>8}{'ratio':>8}  verdict")


def row(label, param, size, units, name, said, worst, failed):
    """The line of one use of one file, of which the reader counted units, or None for
    tolist and iteration of a file whose walk reaches no array; notes the ratio in worst and
    a use that did not finish in failed."""
    head = f"{label:<36}{name:<10}{param:>14}{size:>10}{budget(size):>12}{units:>12}"
    reference = said.get("reference")
    if "refused" in said:
        return head + f"{'':>52}  REFUSED: {said['refused']}"
    if said.get("arrays") == 0 and said["ending"] is None:
        return None
    seconds = min(said["runs"]) if said["runs"] else said.get("seconds")
    if seconds is None or reference is None:
        why = said.get("raised") or said["ending"] or "no figure"
        failed.setdefault(name, []).append(f"{label} ({why})")
        shown = f">{TIMEOUT}" if said["ending"] == "timed out" else "-"
        reference = f"{reference * 1e9:.2f}" if reference else "-"
        return head + f"{shown:>10}{'':>18}{reference:>8}{'':>8}  NOT MET: {why}"
    per_unit = seconds / units
    ratio = per_unit / reference
    if "raised" in said:
        verdict = f"raised {said['raised']}"
        failed.setdefault(name, []).append(f"{label} (raised after {seconds:.3g} s)")
    else:
        verdict = "met" if ratio <= GOAL else "NOT MET"
        if said["ending"] is not None:
            verdict += f" (a later run: {said['ending']})"
        if worst.get(name) is None or ratio > worst[name][0]:
            worst[name] = (ratio, label)
    return head + (f"{seconds:>10.4g}{per_unit * 1e9:>9.3g}{seconds / budget(size) * 1e9:>9.3g}"
                   f"{reference * 1e9:>8.2f}{ratio:>8.2f}  {verdict}")


def report_file(label, param, path, setup, units, worst, failed):
    size = path.stat().st_size
    for name in USE_NAMES:
        said = run_use(path, setup, name)
        line = row(label, param, size, units, name, said, worst, failed)
        if line is not None:
            print(line, flush=True)
        if "refused" in said:
            return


def families(ids, folder, worst, failed):
    for family_id in ids:
        try:
            found = search_in_a_child(family_id, folder)  # as the oracle's --full run finds the files
        except SearchFailed as failure:
            print(f"{family_id:<36}the search failed: {str(failure)[:200]}", flush=True)
            failed.setdefault("search", []).append(family_id)
            continue
        if found["largest"] is None:
            print(f"{family_id:<36}even the first file is refused: {found['line']}", flush=True)
            continue
        param, data = FAMILY[family_id].file(found["largest"])
        path = folder / f"{family_id.replace('/', '_')}-{param}.pkl"
        path.write_bytes(data)
        [answer] = judge([Job(str(path), names=())], limit=CAP, timeout=TIMEOUT)  # read for its count
        if answer.units is None:
            print(f"{family_id:<36}no count: {answer.faults or answer.lines[-1:]}", flush=True)
            failed.setdefault("count", []).append(family_id)
        else:
            report_file(family_id, param, path, "", answer.units, worst, failed)
        path.unlink()


def catalogue(folder, worst, failed):
    """The catalogue's files the reader accepts (as the oracle's driver finds them, with their
    counts), each used as the families' files are."""
    paths = []
    for entry in CATALOGUE:
        path = folder / f"{entry.id}.pkl"
        path.write_bytes(entry.data(str(folder / f"{entry.id}.marker")))
        paths.append(path)
    answers = judge([Job(str(path), entry.setup, names=()) for entry, path in zip(CATALOGUE, paths)])
    for entry, path, answer in zip(CATALOGUE, paths, answers):
        if answer.accepted and answer.units is not None:
            report_file(entry.id, "-", path, entry.setup, answer.units, worst, failed)
        elif answer.accepted:
            print(f"{entry.id:<36}no count: {answer.faults}", flush=True)
            failed.setdefault("count", []).append(entry.id)
    refused = sum(not answer.accepted for answer in answers)
    print(f"({refused} of the catalogue's {len(CATALOGUE)} files refused, not used)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", metavar="FAMILY", help="only these families (default: all)")
    parser.add_argument("--no-catalogue", action="store_true", help="skip the catalogue's files")
    arguments = parser.parse_args()
    unknown = [family_id for family_id in arguments.families if family_id not in FAMILY]
    if unknown:
        parser.error(f"no such family: {', '.join(unknown)} (the families: {', '.join(FAMILY)})")
    ids = arguments.families or [family.id for family in FAMILIES]
    import numpy

    print(f"Python {sys.version.split()[0]}, numpy {numpy.__version__}; each use in a child of its own on "
          f"CPUs {sorted(os.sched_getaffinity(0))}, address space capped at {CAP >> 30} GiB, {TIMEOUT} s for the "
          f"use")
    print("B = 64 x file size + 64 MiB units; count = the units the reader counted of the file; ns/unit = "
          "seconds / count; ns/B = seconds / B; ref ns = the same use of L = list(range(256)) * 4096 per int, "
          "best of 5, in the same child; ratio = ns/unit / ref ns")
    print("tolist and iteration, which a list has not, are set beside a walk of L that visits every item "
          "(for v in L: pass)")
    print(f"seconds: best of up to {RUNS} runs; verdict: met where ratio <= {GOAL:g}")
    print(HEADER, flush=True)
    worst, failed = {}, {}
    with tempfile.TemporaryDirectory(prefix="result-uses-") as folder:
        families(ids, Path(folder), worst, failed)
        if not arguments.no_catalogue:
            catalogue(Path(folder), worst, failed)
    print()
    print("worst ratio of each use:")
    for name in USE_NAMES:
        text = f"{worst[name][0]:.2f} ({worst[name][1]})" if name in worst else "-"
        verdict = "" if name not in worst else "met" if worst[name][0] <= GOAL else "NOT MET"
        print(f"  {name:<10}{text:<60}{verdict}")
        if failed.get(name):
            print(f"  {'':<10}not finished: {', '.join(failed[name])}")
    if failed.get("search"):
        print(f"searches that failed: {', '.join(failed['search'])}")
    if failed.get("count"):
        print(f"files without a count: {', '.join(failed['count'])}")


if __name__ == "__main__":
    main()
elif __name__ == "child":
    child()
