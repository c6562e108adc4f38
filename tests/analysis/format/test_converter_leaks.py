"""No converter leaks references, on its converting paths or its raising ones."""

import numpy as np
import pytest
import scipy.signal

import tervane.analysis.format as fmt
from format_records import record
from support import assert_no_leak

IQ2 = np.random.default_rng(0).standard_normal((16, 2)) + 1j
IQ3 = np.random.default_rng(1).standard_normal((3, 16, 2)) + 1j
AXES = {"amp": np.arange(16.0), "lamb": list(range(16)), "freq": np.arange(16.0), "read_bias": np.arange(3.0),
        "bias": np.arange(3.0), "delay": np.arange(16.0), "cycle": np.arange(16.0)}

@pytest.fixture(scope="module", autouse=True)
def scipy_warmed_up():
    """scipy's detrend fills caches of its own over its first few hundred calls (its
    plain use shows the same growth); the converters reach it where numpy does the
    phase step, so it is warmed up before the counting starts."""
    traces = [np.ones(16), np.ones((3, 16)), np.where(np.arange(16) == 5, np.nan, 1.0)]
    traces += [trace.astype(np.float32) for trace in traces]
    for _ in range(1000):
        for trace in traces:
            try:
                scipy.signal.detrend(np.unwrap(trace), type="linear")
            except ValueError:
                pass


CONVERTING = [
    ("optpipulse_convert", {"iq_avg": IQ3}),
    ("optpipulse_convert", {"population": IQ3.real.tolist()}),
    ("delta_convert", {"iq": IQ3}),
    ("drag_convert", {"population": IQ3.real}),
    ("s21_convert", {"iq_avg": IQ2}),
    ("s21_convert", {"iq_avg": np.where(np.arange(16)[:, None] == 5, np.nan, IQ2)}),  # raises from scipy
    ("nns21_convert", {"iq": IQ3.transpose(1, 0, 2).copy()}),
    ("s21mulit_convert", {"iq_avg": IQ2}),
    ("s21vsflux_convert", {"iq_avg": IQ3}),
    ("nns21vsflux_convert", {"iq_avg": IQ3.astype(">c8")}),
    ("rabicos_convert", {"iq_avg": IQ2}),
    ("rabicos_convert", {"iq": IQ3.transpose(1, 0, 2)}),
    ("singleshot_convert", {"iq_avg": IQ3}),
    ("nnspectrum2d_convert", {"population": IQ3.real}),
    ("spectrum2d_convert", {"iq": np.asfortranarray(IQ3)}),
    ("t1fit_convert", {"iq": IQ3.transpose(1, 0, 2)}),
    ("ramsey_convert", {"population": IQ2.real}),
    ("t2fit_convert", {"iq_avg": IQ2}),
    ("powershift_convert", {"iq_avg": np.ones((16, 16, 2), complex)}),
    ("nnspectrum_convert", {"iq": IQ3.transpose(1, 0, 2)}),
    ("spectrum_convert", {"population": IQ2.real}),
]


def test_rb_converting():
    rec = record(["Q1", "Q2"], {"population": np.random.default_rng(2).random((2, 2, 16, 4))}, **AXES)
    rec["meta"]["other"]["signal"] = "population"
    assert_no_leak(lambda: fmt.rb_convert(rec), calls=300)


@pytest.mark.parametrize("name,data", CONVERTING)
def test_converting(name, data):
    rec = record(["Q1", "Q2"], data, **AXES)
    function = getattr(fmt, name)
    try:
        function(rec)
        raises = None
    except ValueError:
        raises = ValueError
    assert_no_leak(lambda: function(rec), raises=raises, calls=300)


# Records that every converter refuses, each with the error of its own first failed step.
RAISING = [
    record(["Q1"], {}),
    record([" "], {}),
    record([None], {}),
    record(["Q1"], {"zeta": 1}, **AXES),
    record(["Q1", "Q2", "Q3"], {"iq_avg": IQ3, "iq": IQ3, "population": IQ3.real}, **AXES),
    record(["Q1"], {"iq_avg": np.zeros(5), "population": np.zeros(5)}, **AXES),
    record(["Q1"], {"iq_avg": [[1, 2], [3]], "population": [[1], [2, 3]]}, **AXES),
    {"meta": {}},
    [],
]
ERRORS = (ValueError, AssertionError, AttributeError, KeyError, IndexError, TypeError)


@pytest.mark.parametrize("name", [n for n in dir(fmt) if n.endswith("_convert")])
@pytest.mark.parametrize("rec", RAISING)
def test_raising(name, rec):
    # Where numpy and scipy do a step, their own caches fill over the first few hundred
    # calls: the longer warm-up of calls=300 lets them settle before the counting.
    assert_no_leak(lambda: getattr(fmt, name)(rec), raises=ERRORS, calls=300)
