"""The converters warn exactly as the plain numpy and scipy steps warn on the same
data: the same warnings, of the same category, as many times, whichever way the
converter computes (native averaging and kernels, or numpy)."""

import warnings

import numpy as np
import pytest
import scipy.signal

from format_records import record
from tervane.analysis.format import optpipulse_convert, rb_convert, s21_convert, t1fit_convert


def rb_record(population):
    population = np.asarray(population, dtype=np.float64)
    qubits = [f"Q{i}" for i in range(population.shape[1])]
    other = {"qubits": qubits, "signal": "population"}
    return {"meta": {"other": other, "axis": {"cycle": {"def": np.arange(float(population.shape[2]))}}},
            "data": {"population": population}}


def rb_plain(rec):
    pop_data = np.array(rec["data"]["population"], dtype=np.float64)
    while pop_data.ndim > 3:
        pop_data = pop_data.mean(axis=-1)
    return [1.0 - pop_data[0]]


def rb_ours(rec):
    return [np.array([y_main for _, (y_main, _) in rb_convert(rec)["image"].values()])]


def column_records(data, key="iq_avg"):
    data = np.asarray(data)
    return record([f"Q{i}" for i in range(data.shape[-1])], {key: data},
                  freq=np.arange(float(data.shape[0])), delay=np.arange(float(data.shape[0])),
                  amp=np.arange(float(data.shape[1])) if data.ndim == 3 else [])


def s21_plain(rec):
    data = np.asarray(rec["data"]["iq_avg"])
    out = []
    for index in range(data.shape[1]):
        iq = data[:, index].astype(np.complex64)
        out += [np.abs(iq), scipy.signal.detrend(np.unwrap(np.angle(iq)), type="linear")]
    return out


def s21_ours(rec):
    return [array for _, amp, phi in s21_convert(rec)["image"].values() for array in (amp, phi)]


def t1fit_plain(rec):
    data = np.asarray(rec["data"]["iq_avg"])
    return [np.abs(data[:, index].astype(np.complex64)) for index in range(data.shape[1])]


def t1fit_ours(rec):
    return [population for _, population in t1fit_convert(rec)["image"].values()]


def optpipulse_plain(rec):
    data = np.asarray(rec["data"]["iq_avg"])
    return [np.abs(data[:, :, index].astype(np.complex64)).astype(np.float64) for index in range(data.shape[2])]


def optpipulse_ours(rec):
    return [waveforms for waveforms, _ in optpipulse_convert(rec)["image"].values()]


def with_values(shape, **at):
    """Random data of the shape with the given values at the given flat positions."""
    data = np.random.default_rng(3).random(shape) + 0.5j
    for position, value in at.items():
        data.flat[int(position[1:])] = value
    return data


def population(shape, **at):
    data = np.random.default_rng(5).random(shape)
    for position, value in at.items():
        data.flat[int(position[1:])] = value
    return data


# (name, plain steps, converter, record): the converter's arrays, in the plain steps' order.
CASES = [
    # Trailing axes averaged away: empty ones warn of the empty slice, and divide
    # nothing by nothing where something is left.
    ("rb empty axes, no cycles", rb_plain, rb_ours, rb_record(np.zeros((1, 1, 0, 0)))),
    ("rb empty last axis", rb_plain, rb_ours, rb_record(np.zeros((1, 3, 20, 0)))),
    ("rb two empty axes", rb_plain, rb_ours, rb_record(np.zeros((2, 1, 4, 0, 0)))),
    ("rb empty inner axis", rb_plain, rb_ours, rb_record(np.zeros((1, 2, 4, 0, 3)))),
    ("rb no cycles, three empty axes", rb_plain, rb_ours, rb_record(np.zeros((1, 1, 0, 0, 0)))),
    ("rb no cycles, full averages", rb_plain, rb_ours, rb_record(np.zeros((2, 1, 0, 5)))),
    ("rb sums that overflow", rb_plain, rb_ours, rb_record(population((1, 2, 3, 4), p0=1.7e308, p1=1.7e308))),
    ("rb inf - inf", rb_plain, rb_ours,
     rb_record(population((1, 1, 2, 16), p0=np.nan, p1=np.inf, p9=-np.inf))),
    ("rb not a number", rb_plain, rb_ours, rb_record(population((2, 2, 3, 5), p7=np.nan))),
    ("rb ordinary", rb_plain, rb_ours, rb_record(population((2, 3, 6, 5, 2)))),
    # Phases: the shortest traces, and a value that single precision cannot hold.
    ("s21 one point", s21_plain, s21_ours, column_records(with_values((1, 2)))),
    ("s21 two points", s21_plain, s21_ours, column_records(with_values((2, 3)))),
    ("s21 cast overflows", s21_plain, s21_ours, column_records(with_values((300, 1), p7=1e300))),
    # Magnitudes: empty traces, one large column, many columns.
    ("t1fit empty trace", t1fit_plain, t1fit_ours, column_records(np.zeros((0, 2), complex))),
    ("t1fit one large column overflows", t1fit_plain, t1fit_ours,
     column_records(with_values((20000, 1), p4500=complex(1e300, 1.0)))),
    ("t1fit large batch overflows", t1fit_plain, t1fit_ours,
     column_records(with_values((4000, 40), p3999=complex(-1e300, 1.0)))),
    ("optpipulse huge magnitudes", optpipulse_plain, optpipulse_ours,
     column_records(with_values((2, 5000, 1), p3=complex(3e38, 3e38), p4=complex(np.inf, np.nan)))),
]


def run_recording(steps, rec):
    """steps(rec), with every warning recorded; answers (arrays or exception, warnings)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = steps(rec)
        except Exception as error:  # noqa: BLE001 - the same failure is expected of both
            outcome = (type(error), str(error))
    return outcome, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("name,plain,ours,rec", CASES, ids=[case[0] for case in CASES])
def test_warnings_and_results_equal_numpys(name, plain, ours, rec):
    expected, expected_warnings = run_recording(plain, rec)
    result, result_warnings = run_recording(ours, rec)
    assert result_warnings == expected_warnings
    if isinstance(expected, tuple):
        assert result == expected
        return
    assert len(result) == len(expected)
    for a, b in zip(result, expected):
        assert a.dtype == b.dtype and a.shape == b.shape
        eps = np.finfo(a.dtype).eps
        np.testing.assert_allclose(a, b, rtol=4 * eps, atol=8 * eps, equal_nan=True)


def test_empty_averages_follow_numpys_error_settings():
    rec = rb_record(np.zeros((1, 2, 3, 0)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Mean of empty slice"):
            rb_convert(rec)
    with warnings.catch_warnings(), np.errstate(invalid="raise"):
        warnings.simplefilter("ignore")
        with pytest.raises(FloatingPointError, match="invalid value encountered in divide"):
            rb_convert(rec)
