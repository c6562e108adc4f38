"""No converter leaks references, on its converting paths or its raising ones."""

import numpy as np
import pytest

import tervane.analysis.format as fmt
from format_records import record
from support import assert_no_leak

IQ2 = np.random.default_rng(0).standard_normal((16, 2)) + 1j
IQ3 = np.random.default_rng(1).standard_normal((3, 16, 2)) + 1j
AXES = {"amp": np.arange(16.0), "lamb": list(range(16)), "freq": np.arange(16.0), "read_bias": np.arange(3.0)}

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
]


@pytest.mark.parametrize("name,data", CONVERTING)
def test_converting(name, data):
    rec = record(["Q1", "Q2"], data, **AXES)
    function = getattr(fmt, name)
    try:
        function(rec)
        raises = None
    except ValueError:
        raises = ValueError
    # scipy's raising path fills caches of its own for a while: a longer warm-up.
    assert_no_leak(lambda: function(rec), raises=raises, calls=200 if raises is None else 400)


RAISING = [
    (record(["Q1"], {}), ValueError),  # missing axis (s21mulit: the same)
    (record([" "], {}), (AssertionError, ValueError)),  # s21mulit_convert keeps the blank name
    (record([None], {}), (AttributeError, AssertionError)),
    (record(["Q1"], {"zeta": 1}, **AXES), ValueError),
    (record(["Q1", "Q2", "Q3"], {"iq_avg": IQ3, "iq": IQ3, "population": IQ3.real}, **AXES),
     (IndexError, AssertionError, ValueError)),
    (record(["Q1"], {"iq_avg": np.zeros(5), "population": np.zeros(5)}, **AXES), (ValueError, IndexError)),
    (record(["Q1"], {"iq_avg": [[1, 2], [3]], "population": [[1], [2, 3]]}, **AXES), ValueError),
    ({"meta": {}}, KeyError),
]


@pytest.mark.parametrize("name", [n for n in dir(fmt) if n.endswith("_convert")])
@pytest.mark.parametrize("rec,error", RAISING)
def test_raising(name, rec, error):
    assert_no_leak(lambda: getattr(fmt, name)(rec), raises=error, calls=100)
