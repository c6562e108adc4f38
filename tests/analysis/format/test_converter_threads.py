"""Other Python threads run while a converter's kernels work on a large record."""

import sys
import threading
import time

import numpy as np
import pytest

from format_records import record
from tervane.analysis.format import optpipulse_convert, rb_convert, s21_convert, t1fit_convert

# Axes of at most 400 values: numpy lets other threads run while it copies larger
# arrays, and the axis copies must not be what lets the other thread in.
POINTS = 400
RNG = np.random.default_rng(17)


def iq(points, qubits):
    return RNG.standard_normal((points, qubits)) + 1j * RNG.standard_normal((points, qubits))


def rb_record():
    # Numbers as objects: numpy makes the float64 array holding the GIL, where it
    # would let go of it to copy a float64 array.
    population = RNG.random((2, 2, 40, 3000)).astype(object)
    other = {"qubits": ["Q1", "Q2"], "signal": "population"}
    return {"meta": {"other": other, "axis": {"cycle": {"def": np.arange(40.0)}}}, "data": {"population": population}}


CASES = {
    "one large plane": (optpipulse_convert,
                        lambda: record(["Q1"], {"iq_avg": iq(5000 * POINTS, 1).reshape(5000, POINTS, 1)},
                                       amp=np.arange(float(POINTS)))),
    "a batch shared among threads": (
        t1fit_convert, lambda: record([f"Q{i}" for i in range(3000)], {"iq_avg": iq(POINTS, 3000)},
                                      delay=np.arange(float(POINTS)))),
    "phases": (s21_convert, lambda: record([f"Q{i}" for i in range(600)], {"iq_avg": iq(POINTS, 600)},
                                           freq=np.arange(float(POINTS)))),
    "averages": (rb_convert, rb_record),
}


class Counter(threading.Thread):
    """Counts in Python as often as it gets the GIL, giving it up between counts."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.started = threading.Event()
        self.stop = threading.Event()

    def run(self):
        self.started.set()
        while not self.stop.is_set():
            self.count += 1
            time.sleep(0.0001)


def same(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a, b)


@pytest.mark.parametrize("case", CASES)
def test_another_thread_counts_during_a_conversion(case):
    convert, make = CASES[case]
    rec = make()
    expected = convert(rec)
    # With a switch interval this long the interpreter never takes the GIL from the
    # converting thread: the counter can only move while the converter itself has
    # let go of it.
    interval = sys.getswitchinterval()
    counter = Counter()
    sys.setswitchinterval(1000.0)
    try:
        counter.start()
        counter.started.wait()
        advanced = False
        for _ in range(20):
            before = counter.count
            result = convert(rec)
            advanced = counter.count > before
            assert same(result, expected)
            if advanced:
                break
    finally:
        counter.stop.set()
        sys.setswitchinterval(interval)
        counter.join()
    assert advanced
