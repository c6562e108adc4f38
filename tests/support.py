"""Helpers shared by the tests: the reference-leak check and a fresh interpreter."""

import gc
import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent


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
    """A child program that first caps its own address space at limit bytes, where the
    system allows it, and imports the result-file loader as utils, then runs code."""
    return (
        "import resource, sys\n"
        "try:\n"
        f"    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))\n"
        "except (ValueError, OSError):\n"
        "    pass  # not every system limits address space\n"
        "import tervane.analysis.utils as utils\n" + code)


def child_environment(**env):
    """This process's environment with env added, and the stand-ins of the outside
    packages and these helpers first on the module path."""
    environment = dict(os.environ, **env)
    paths = [str(ROOT / "stand_ins"), str(TESTS), environment.get("PYTHONPATH", "")]
    environment["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    return environment


def run_python(code, **env):
    """Runs code in a fresh interpreter; answers the finished process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_environment(**env))
