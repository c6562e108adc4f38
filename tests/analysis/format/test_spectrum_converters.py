"""nnspectrum2d_convert, spectrum2d_convert, powershift_convert and nnspectrum_convert."""

import logging

import numpy as np
import pytest

from format_records import info_lines, record
from tervane.analysis.format import (
    nnspectrum2d_convert, nnspectrum_convert, powershift_convert, spectrum2d_convert, spectrum_convert)

RNG = np.random.default_rng(21)
EPS32 = np.finfo(np.float32).eps


@pytest.mark.parametrize("convert,prefix", [(nnspectrum2d_convert, "nnspectrum2d"), (spectrum2d_convert, "spectrum2d")])
def test_two_dimensional_spectrum_items(convert, prefix, caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((21, 101, 2)) + 1j * RNG.standard_normal((21, 101, 2))
    image = convert(record(["Q1", "Q2"], {"iq_avg": data, "population": data.real}, freq=np.arange(101.0),
                           bias=np.arange(21.0)))["image"]
    for index, (s_t, bias, freq) in enumerate(image.values()):
        assert (s_t.shape, bias.shape, freq.shape) == ((101, 21), (21,), (101,))
        assert s_t.dtype == np.complex64 and np.array_equal(s_t, data[:, :, index].astype(np.complex64).T)
    assert image["Q1"][1] is not image["Q2"][1]
    assert info_lines(caplog) == [f"{prefix} | qubit=Q1 | key=iq_avg | shape=(21, 101)",
                                  f"{prefix} | qubit=Q2 | key=iq_avg | shape=(21, 101)"]


def test_two_dimensional_spectrum_element_types():
    plane = RNG.random((21, 101))
    pop = nnspectrum2d_convert(record(["Q1", "Q2"], {"population": plane}, freq=np.arange(101.0), bias=np.arange(21.0)))
    assert all(np.array_equal(item[0], plane.T) and item[0].dtype == np.float64 for item in pop["image"].values())
    real_iq = nnspectrum2d_convert(record(["Q1"], {"iq": plane}, freq=np.arange(101.0), bias=np.arange(21.0)))
    assert real_iq["image"]["Q1"][0].dtype == np.complex64


@pytest.mark.parametrize(
    "axes,data,message",
    [
        ({"bias": np.arange(3.0)}, np.zeros((3, 5)), "^spectrum2d数据缺少freq轴定义$"),
        ({"freq": np.arange(5.0)}, np.zeros((3, 5)), "^spectrum2d数据缺少bias轴定义$"),
        ({"freq": np.arange(5.0), "bias": np.arange(3.0)}, np.zeros((5, 3)),
         r"^spectrum2d数据格式不符合服务器要求：s的第0维长度\(5\)需与bias的第0维长度\(3\)一致$"),
        ({"freq": np.arange(4.0), "bias": np.arange(3.0)}, np.zeros((3, 5)),
         r"^spectrum2d数据格式不符合服务器要求：s的第1维长度\(5\)需与freq的第0维长度\(4\)一致$"),
        ({"freq": np.arange(5.0), "bias": np.arange(3.0)}, np.zeros(5),
         r"^spectrum2d数据格式不符合服务器要求：s应为2维数组，实际为1维，形状\(5,\)$"),
    ],
)
def test_two_dimensional_spectrum_errors(axes, data, message):
    with pytest.raises(ValueError, match=message):
        spectrum2d_convert(record(["Q1"], {"population": data}, **axes))


def test_powershift_items_are_views_of_one_array_with_shared_axes():
    data = RNG.standard_normal((51, 11, 2)) + 1j
    rec = record(["Q1", "Q2"], {"iq": data, "population": data.real}, freq=np.arange(51.0), amp=np.arange(11.0))
    image = powershift_convert(rec)["image"]
    (f1, p1, s1), (f2, p2, s2) = image.values()
    assert f1 is f2 and p1 is p2 and f1.shape == (51,) and p1.shape == (11,)
    assert s1.shape == (11, 51) and s1.dtype == np.complex128 and np.array_equal(s2, data[:, :, 1].T)
    assert s1.base is s2.base and not np.shares_memory(s1, data)


@pytest.mark.parametrize(
    "axes,data,error,message",
    [
        ({"freq": [1.0]}, np.zeros((1, 1, 1)), ValueError, r"^数据中缺少 amp 轴，当前轴: \['freq'\]$"),
        ({"amp": [1.0], "bias": [1.0]}, np.zeros((1, 1, 1)), ValueError, r"^数据中缺少 freq 轴，当前轴: \['amp', 'bias'\]$"),
        ({"amp": [[1.0, 2.0]], "freq": [1.0]}, None, AssertionError, "^轴需为一维数组$"),
        ({"amp": np.arange(3.0), "freq": np.arange(5.0)}, np.zeros((5, 3)), ValueError,
         r"^iq_avg维度不符合预期: \(5, 3\)，仅支持3维多比特数据 \(m, n, k\)（k=比特数）$"),
        ({"amp": np.arange(11.0), "freq": np.arange(51.0)}, np.zeros((11, 51, 2)), AssertionError,
         "^abs_s点数需与power轴一致$"),
        ({"amp": np.arange(11.0), "freq": np.arange(50.0)}, np.zeros((51, 11, 2)), AssertionError,
         "^abs_s点数需与freq轴一致$"),
        ({"amp": np.arange(11.0), "freq": np.arange(51.0)}, np.zeros((51, 11, 1)), IndexError, "out of bounds"),
    ],
)
def test_powershift_errors(axes, data, error, message):
    rec = record(["Q1", "Q2"], {} if data is None else {"population": data}, **axes)
    with pytest.raises(error, match=message):
        powershift_convert(rec)


def test_powershift_tests_the_record_even_without_qubits():
    rec = record([], {"population": np.zeros((1, 1, 1))}, freq=[1.0], amp=[1.0])
    assert powershift_convert(rec) == {"image": {}}
    with pytest.raises(ValueError):
        powershift_convert(record([], {"population": np.zeros((1, 1))}, freq=[1.0], amp=[1.0]))


def test_nnspectrum_reads_def_first_then_the_qubits_own_frequencies():
    data = RNG.random((101, 2))
    rec = record(["Q1", " Q2"], {"population": data}, freq=np.arange(101.0))
    rec["meta"]["axis"]["freq"]["$gate.R.Q2.params.frequency"] = list(np.arange(101.0) + 0.5)
    image = spectrum_convert(rec)["image"]
    assert isinstance(image["Q1"], list) and np.array_equal(image["Q1"][0], np.arange(101.0))
    assert np.array_equal(image["Q2"][0], np.arange(101.0) + 0.5) and np.array_equal(image["Q2"][1], data[:, 1])
    del rec["meta"]["axis"]["freq"]["def"]
    with pytest.raises(KeyError, match="'def'"):
        nnspectrum_convert(rec)
    rec["meta"]["axis"]["freq"] = [1.0]
    with pytest.raises(AttributeError, match="get"):
        nnspectrum_convert(rec)


def test_nnspectrum_cuts_three_dimensional_iq_after_its_shape_line(caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((101, 500, 2)) + 1j
    image = nnspectrum_convert(record(["Q1", "Q2"], {"iq": data}, freq=np.arange(101.0)))["image"]
    freq, s = image["Q2"]
    assert s.dtype == np.float32
    np.testing.assert_allclose(s, np.abs(data[:, 0, 1].astype(np.complex64)), rtol=2 * EPS32)
    assert info_lines(caplog)[:2] == ["nnspectrum | qubit=Q1 | key=iq | shape=(101, 500)",
                                      "nnspectrum | qubit=Q1 | iq 2维数据剔除最后维后形状：(101,)"]
    with pytest.raises(ValueError, match=r"^nnspectrum数据格式不符合服务器要求：s应为1维数组，实际为2维，形状\(101, 500\)$"):
        nnspectrum_convert(record(["Q1"], {"iq_avg": data}, freq=np.arange(101.0)))


@pytest.mark.parametrize("convert", [nnspectrum2d_convert, spectrum2d_convert, nnspectrum_convert])
def test_empty_qubit_list(convert):
    assert convert({"meta": {"other": {"qubits": []}}}) == {"image": {}}
