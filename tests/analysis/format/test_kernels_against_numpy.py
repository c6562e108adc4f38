"""The converters' numeric results against the plain numpy and scipy steps, on data
of every layout numpy hands over, and malformed data."""

import warnings

import numpy as np
import pytest
import scipy.signal

from format_records import record
from tervane.analysis.format import (
    nnspectrum2d_convert, optpipulse_convert, rabicos_convert, s21_convert, s21vsflux_convert, t1fit_convert)

EPS32 = np.finfo(np.float32).eps
RNG = np.random.default_rng(11)


def s21_reference(trace):
    iq = np.asarray(trace).astype(np.complex64)
    return np.abs(iq), scipy.signal.detrend(np.unwrap(np.angle(iq)), type="linear")


def assert_s21_close(image, data):
    for index, (_, amp, phi) in enumerate(image.values()):
        ref_amp, ref_phi = s21_reference(data[:, index])
        unwrapped = np.unwrap(np.angle(data[:, index].astype(np.complex64)))
        np.testing.assert_allclose(amp, ref_amp, rtol=2 * EPS32, atol=0)
        np.testing.assert_allclose(phi, ref_phi, rtol=0, atol=8 * EPS32 * max(1.0, np.abs(unwrapped).max()))


def complex_data(points, qubits, scale=1.0):
    return (RNG.standard_normal((points, qubits)) + 1j * RNG.standard_normal((points, qubits))) * scale


LAYOUTS = {
    "contiguous": lambda d: d,
    "fortran": np.asfortranarray,
    "strided": lambda d: np.repeat(d, 2, axis=0)[::2],
    "reversed": lambda d: d[::-1].copy()[::-1],
    "big-endian": lambda d: d.astype(d.dtype.newbyteorder(">")),
    "single": lambda d: d.astype(np.complex64),
    "big-endian single": lambda d: d.astype(np.dtype(">c8")),
    "real": lambda d: d.real.copy(),
    "integers": lambda d: (d.real * 1000).astype(np.int64),
    "big-endian integers": lambda d: (d.real * 1000).astype(">i4"),
    "unsigned": lambda d: np.abs(d.real * 1000).astype(np.uint16),
    "booleans": lambda d: d.real > 0,
    "half": lambda d: d.real.astype(np.float16),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("points", [1, 2, 3, 257])
def test_s21_equals_numpy_and_scipy(layout, points):
    data = LAYOUTS[layout](complex_data(points, 3, scale=10.0 ** RNG.uniform(-3, 3)))
    image = s21_convert(record(["Q1", "Q2", "Q3"], {"iq_avg": data}, freq=np.arange(float(points))))["image"]
    assert_s21_close(image, data)


@pytest.mark.parametrize("step", [0.3, -2.9, 3.1, np.pi, -np.pi])
def test_unwrapping_phases_that_wrap_many_times(step):
    data = np.exp(1j * step * np.arange(5000))[:, None] * np.array([1.0, 2.0 + 1e-3j])
    image = s21_convert(record(["Q1", "Q2"], {"iq_avg": data}, freq=np.arange(5000.0)))["image"]
    assert_s21_close(image, data)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_magnitude_planes_equal_numpy(layout):
    data = LAYOUTS[layout](complex_data(40, 6)).reshape(2, 20, 6)
    for convert, expected in [(optpipulse_convert, np.float64), (s21vsflux_convert, np.float32)]:
        rec = record(["Q1", "Q2", "Q3"], {"iq_avg": data}, amp=np.arange(20.0), freq=np.arange(20.0),
                     read_bias=np.arange(2.0))
        for index, item in enumerate(convert(rec)["image"].values()):
            plane = item[0] if convert is optpipulse_convert else item[2]
            reference = np.abs(data[:, :, index].astype(np.complex64))
            assert plane.dtype == expected
            np.testing.assert_allclose(plane, reference, rtol=2 * EPS32, atol=0)
            assert plane.flags.c_contiguous == reference.flags.c_contiguous


def test_population_casts_keep_numpys_memory_layout():
    data = np.asfortranarray(RNG.random((4, 20, 3)))
    waveforms, _ = optpipulse_convert(record(["Q1"], {"population": data}, amp=np.arange(20.0)))["image"]["Q1"]
    reference = data[:, :, 0].astype(np.float64)
    assert np.array_equal(waveforms, reference)
    assert (waveforms.flags.c_contiguous, waveforms.flags.f_contiguous) == (
        reference.flags.c_contiguous, reference.flags.f_contiguous)


def rounded_magnitude(values):
    """|z| of the values cast to complex64, in double precision, rounded once to float32."""
    iq = np.asarray(values).astype(np.complex64)
    return np.hypot(iq.real.astype(np.float64), iq.imag.astype(np.float64)).astype(np.float32)


# Many qubits side by side: the rows of the record are read as runs of memory.
WIDE_LAYOUTS = {
    "one run": lambda d: d,
    "rows of a wider array": lambda d: np.hstack([d, d[:, :5]])[:, : d.shape[1]],
    "single": lambda d: d.astype(np.complex64),
    "columns apart": lambda d: np.repeat(d, 2, axis=1)[:, ::2],
    "big-endian": lambda d: d.astype(np.dtype(">c16")),
}


# The larger records are shared among threads, in shares that split the qubits
# off the groups' width.
@pytest.mark.parametrize("points,qubits", [(301, 20), (8000, 37)])
@pytest.mark.parametrize("layout", WIDE_LAYOUTS)
def test_many_qubits_equal_numpy(layout, points, qubits):
    names = [f"Q{i}" for i in range(qubits)]
    data = WIDE_LAYOUTS[layout](complex_data(points, qubits))
    image = t1fit_convert(record(names, {"iq_avg": data}, delay=np.arange(float(points))))["image"]
    for index, (_, amp) in enumerate(image.values()):
        np.testing.assert_array_max_ulp(amp, rounded_magnitude(data[:, index]), maxulp=1)
        np.testing.assert_allclose(amp, np.abs(data[:, index].astype(np.complex64)), rtol=2 * EPS32, atol=0)
    assert_s21_close(s21_convert(record(names, {"iq_avg": data}, freq=np.arange(float(points))))["image"], data)
    planes = np.stack([data, data[::-1]])
    image = nnspectrum2d_convert(
        record(names, {"iq_avg": planes}, freq=np.arange(float(points)), bias=np.arange(2.0)))["image"]
    for index, (s, _, _) in enumerate(image.values()):
        assert np.array_equal(s, planes[:, :, index].astype(np.complex64).T)


@pytest.mark.parametrize("qubits", [1, 2, 3, 6, 23, 37])
@pytest.mark.parametrize("key", ["iq_avg", "population"])
def test_planes_equal_numpy(qubits, key):
    # Qubit counts on and off the transposes' width; the largest is shared among threads.
    planes = complex_data(16 * 601, qubits).reshape(16, 601, qubits)
    if key == "population":
        planes = planes.real.copy()
    names = [f"Q{i}" for i in range(qubits)]
    image = nnspectrum2d_convert(record(names, {key: planes}, freq=np.arange(601.0), bias=np.arange(16.0)))["image"]
    for index, (s, _, _) in enumerate(image.values()):
        expected = planes[:, :, index].astype(np.float64 if key == "population" else np.complex64).T
        assert s.dtype == expected.dtype and s.strides == expected.strides
        assert np.array_equal(s, expected)


@pytest.mark.parametrize("scale", [2.0**-66, 2.0**-63, 2.0**-61, 1e-25, 1e25, 2.0**62, 2.0**63, 2.0**65])
def test_magnitudes_near_the_ends_of_the_single_precision_range(scale):
    # Around 2^-63 and 2^63 the magnitude changes between the single-precision
    # root and the double-precision one; both stay within one unit in the last
    # place, without a warning.
    data = complex_data(203, 9, scale).astype(np.complex64).astype(complex)
    tiny = float(np.float32(1e-44))  # subnormal in single precision, exactly
    data[::3, 0] = 0.0
    data[::2, 1] = complex(scale, tiny)
    data[::2, 2] = complex(-tiny, 0.0)
    data[5, 3] = complex(np.nan, scale)
    data[6, 3] = complex(scale, -np.inf)
    names = [f"Q{i}" for i in range(9)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image = t1fit_convert(record(names, {"iq_avg": data}, delay=np.arange(203.0)))["image"]
    amps = [amp for _, amp in image.values()]
    assert np.isnan(amps[3][5]) and amps[3][6] == np.inf
    data[5:7, 3] = 1.0
    amps[3][5:7] = 1.0
    for index, amp in enumerate(amps):
        np.testing.assert_array_max_ulp(amp, rounded_magnitude(data[:, index]), maxulp=1)


SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, 3e38]


def test_special_values_in_magnitudes_equal_numpy():
    data = np.array([[complex(re, im)] for re in SPECIAL for im in SPECIAL])
    data = np.hstack([data, data])
    image = rabicos_convert(record(["Q1", "Q2"], {"iq_avg": data.astype(np.complex64)}, amp=np.arange(49.0)))
    np.testing.assert_array_equal(image["image"]["Q1"][1], np.abs(data[:, 0].astype(np.complex64)))
    plane = np.stack([data, data])
    waveforms, _ = optpipulse_convert(record(["Q1"], {"iq_avg": plane}, amp=np.arange(49.0)))["image"]["Q1"]
    np.testing.assert_array_equal(waveforms, np.abs(plane[:, :, 0].astype(np.complex64)).astype(np.float64))


def test_special_values_in_phases_behave_as_scipy():
    data = np.ones((8, 2), complex) * np.exp(0.5j * np.arange(8))[:, None]
    data[3, 1] = complex(np.inf, 1.0)
    image = s21_convert(record(["Q1", "Q2"], {"iq_avg": data}, freq=np.arange(8.0)))["image"]
    assert_s21_close(image, data)
    data[5, 1] = complex(np.nan, 0.0)
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        s21_convert(record(["Q1", "Q2"], {"iq_avg": data}, freq=np.arange(8.0)))


def test_a_warning_in_one_share_of_a_large_batch_comes_through():
    # The overflow happens in the last qubits' share only; numpy redoes the cast and warns.
    data = complex_data(8000, 37)
    data[5, 36] = 1e300
    planes = np.stack([data, data])
    names = [f"Q{i}" for i in range(37)]
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        image = nnspectrum2d_convert(record(names, {"iq_avg": planes}, freq=np.arange(8000.0), bias=np.arange(2.0)))
    for index, (s, _, _) in enumerate(image["image"].values()):
        with np.errstate(over="ignore"):
            assert np.array_equal(s, planes[:, :, index].astype(np.complex64).T)


def test_numpys_cast_warnings_come_through():
    data = np.array([[[1e300 + 0j], [1.0]]])
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        image = s21vsflux_convert(record(["Q1"], {"iq_avg": data}, freq=np.arange(2.0), read_bias=np.arange(1.0)))
    assert image["image"]["Q1"][2].tolist() == [[np.inf, 1.0]]
    with pytest.warns(np.exceptions.ComplexWarning):
        optpipulse_convert(record(["Q1"], {"population": np.ones((2, 3), complex)}, amp=np.arange(3.0)))


def test_no_warning_for_ordinary_data():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s21_convert(record(["Q1"], {"iq_avg": complex_data(50, 1)}, freq=np.arange(50.0)))


@pytest.mark.parametrize(
    "data,error,message",
    [
        (np.array([], complex).reshape(0, 1), ValueError, "cannot reshape array of size 0"),
        (np.array(1 + 1j), ValueError, "at least one dimensional"),
        ([[1 + 1j, 2j], [3j]], ValueError, "inhomogeneous"),
        (np.array([["a"], ["b"]], object), (TypeError, ValueError), None),
    ],
)
def test_malformed_data_raises_numpys_or_scipys_error(data, error, message):
    with pytest.raises(error, match=message):
        s21_convert(record(["Q1"], {"iq_avg": data}, freq=np.arange(2.0)))


def test_object_arrays_of_numbers_go_through_numpy():
    data = np.array([[1 + 1j], [2.0], [3j]], dtype=object)
    _, amp, _ = s21_convert(record(["Q1"], {"iq_avg": data}, freq=np.arange(3.0)))["image"]["Q1"]
    np.testing.assert_allclose(amp, [np.sqrt(2), 2, 3], rtol=2 * EPS32)


# A single qubit: its magnitudes go from the record's elements straight to the
# output where the points lie side by side, else through the blocks.
ONE_COLUMN = {
    "side by side": lambda d: d[:, None],
    "single": lambda d: d.astype(np.complex64)[:, None],
    "column of a wider array": lambda d: np.stack([d, d[::-1]], axis=1)[:, :1],
    "big-endian": lambda d: d.astype(np.dtype(">c16"))[:, None],
}


@pytest.mark.parametrize("layout", ONE_COLUMN)
@pytest.mark.parametrize("points", [1, 7, 4099, 20011])
def test_one_column_magnitudes_equal_numpy(layout, points):
    # Values that single precision holds exactly, and whose magnitudes it holds: the
    # kernel serves the whole record (a rounding of the cast or a magnitude too large
    # sends it to numpy).
    values = (complex_data(points, 1)[:, 0] * 10.0 ** RNG.uniform(-30, 30, points)).astype(np.complex64).astype(complex)
    tiny = float(np.float32(1e-45))
    parts = [np.nan, np.inf, -np.inf, 0.0, -0.0]
    special = [complex(re, im) for re in parts for im in parts] + [complex(tiny, 0.0), complex(-0.0, -tiny)]
    values[::97] = np.resize(special, len(values[::97]))
    data = ONE_COLUMN[layout](values)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (_, population), = t1fit_convert(record(["Q1"], {"iq_avg": data}, delay=np.arange(float(points))))[
            "image"].values()
        (waveforms, _), = optpipulse_convert(
            record(["Q1"], {"iq_avg": data.reshape(1, points, 1)}, amp=np.arange(float(points))))["image"].values()
    reference = np.abs(data[:, 0].astype(np.complex64))
    finite = np.isfinite(reference)
    assert population.dtype == np.float32 and waveforms.dtype == np.float64
    np.testing.assert_array_equal(population[~finite], reference[~finite])
    np.testing.assert_array_max_ulp(population[finite], rounded_magnitude(data[finite, 0]), maxulp=1)
    assert np.array_equal(waveforms[0], population.astype(np.float64), equal_nan=True)


# Real data in two or three columns is copied straight column by column.
REAL_LAYOUTS = ["real", "integers", "big-endian integers", "unsigned", "booleans", "half"]


@pytest.mark.parametrize("qubits", [2, 3])
@pytest.mark.parametrize("layout", REAL_LAYOUTS + ["fortran real", "strided real"])
def test_population_columns_equal_numpy(layout, qubits):
    data = complex_data(3 * 257, qubits).reshape(3, 257, qubits)
    if layout in REAL_LAYOUTS:
        data = LAYOUTS[layout](data)
    else:
        data = LAYOUTS[layout.split()[0]](data.real.copy())
    names = [f"Q{i}" for i in range(qubits)]
    image = optpipulse_convert(record(names, {"population": data}, amp=np.arange(257.0)))["image"]
    for index, (waveforms, _) in enumerate(image.values()):
        expected = data[:, :, index].astype(np.float64)
        assert waveforms.dtype == np.float64 and np.array_equal(waveforms, expected)
