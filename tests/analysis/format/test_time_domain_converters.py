"""t1fit_convert, t2fit_convert (and ramsey_convert) and singleshot_convert."""

import logging

import numpy as np
import pytest

from format_records import info_lines, record
from tervane.analysis.format import ramsey_convert, singleshot_convert, t1fit_convert, t2fit_convert

RNG = np.random.default_rng(31)
EPS32 = np.finfo(np.float32).eps
DELAY = np.arange(50.0)


@pytest.mark.parametrize("key,dtype", [("population", np.float64), ("iq_avg", np.float32), ("iq", np.float32)])
def test_delay_scans_of_two_dimensional_data(key, dtype):
    data = RNG.random((50, 3)) + (0 if key == "population" else 1j)
    image = t1fit_convert(record(["Q1", "Q2", "Q3"], {key: data}, delay=DELAY))["image"]
    for index, (delay_array, population) in enumerate(image.values()):
        assert delay_array.shape == (50,) and population.dtype == dtype
        expected = data[:, index] if key == "population" else np.abs(data[:, index].astype(np.complex64))
        np.testing.assert_allclose(population, expected, rtol=2 * EPS32)


def test_three_dimensional_iq_is_cut_after_the_shape_line(caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((50, 7, 2)) + 1j
    image = t2fit_convert(record(["Q1", "Q2"], {"iq": data}, delay=DELAY))["image"]
    np.testing.assert_allclose(image["Q2"][1], np.abs(data[:, 0, 1].astype(np.complex64)), rtol=2 * EPS32)
    assert info_lines(caplog)[:2] == ["t2fit | qubit=Q1 | key=iq | shape=(50, 7)",
                                      "t2fit | qubit=Q1 | iq 2维数据剔除最后维后形状：(50,)"]


@pytest.mark.parametrize(
    "data,delay,message",
    [
        (np.zeros((50, 7, 2)), DELAY, r"^t2fit数据格式不符合服务器要求：population应为1维数组，实际为2维，形状\(50, 7\)$"),
        (np.zeros((2, 2, 2, 2)), DELAY, r"^t2fit数据格式不符合服务器要求：population应为1维数组，实际为4维"),
        (np.zeros(21), np.arange(20.0),
         r"^t2fit数据格式不符合服务器要求：population的第0维长度\(21\)需与delay_array的第0维长度\(20\)一致$"),
        (np.zeros(20), [np.arange(20.0)], r"^t2fit数据格式不符合服务器要求：delay_array应为1维数组，实际为2维"),
        (np.zeros(20), None, "^t2fit数据缺少delay轴定义$"),
    ],
)
def test_delay_scan_errors(data, delay, message):
    axes = {} if delay is None else {"delay": delay}
    with pytest.raises(ValueError, match=message):
        t2fit_convert(record(["Q1"], {"population": data}, **axes))


def test_ramsey_is_t1fit():
    data = RNG.random((50, 2))
    rec = record(["Q1", "Q2"], {"population": data}, delay=DELAY)
    ours, theirs = ramsey_convert(rec)["image"], t1fit_convert(rec)["image"]
    assert all(np.array_equal(a[1], b[1]) for a, b in zip(ours.values(), theirs.values()))


def test_single_shots_of_every_qubit(caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((2, 1000, 3))
    image = singleshot_convert(record(["Q1", "Q2", "Q3"], {"population": data, "zeta": 1}))["image"]
    s0, s1 = image["Q2"]
    assert s0.dtype == s1.dtype == np.complex64 and s0.shape == (1000,)
    assert np.array_equal(s0, data[0, :, 1].astype(np.complex64)) and np.array_equal(s1.imag, np.zeros(1000))
    assert info_lines(caplog)[0] == "singleshot | qubit=Q1 | key=population | shape=(2, 1000, 3)"
    both = singleshot_convert(record(["Q1"], {"iq": data, "iq_avg": data + 1j}))["image"]["Q1"]
    assert np.array_equal(both[0], (data[0, :, 0] + 1j).astype(np.complex64))


@pytest.mark.parametrize(
    "data,error,message",
    [
        (np.zeros((2, 1000)), ValueError,
         r"^singleshot数据需要至少3维数组（当前iq数据维度：2），数据形状：\(2, 1000\)，请确认数据格式是否符合要求$"),
        (np.zeros((1, 10, 3)), IndexError, "index 1 is out of bounds for axis 0 with size 1"),
        (np.zeros((2, 10, 1)), IndexError, "index 1 is out of bounds for axis 2 with size 1"),
        (np.zeros((2, 10, 3, 4)), ValueError, r"^singleshot数据格式不符合服务器要求：s0应为1维数组，实际为2维，形状\(10, 4\)$"),
    ],
)
def test_single_shot_errors(data, error, message):
    with pytest.raises(error, match=message):
        singleshot_convert(record(["Q1", "Q2"], {"iq": data}))


@pytest.mark.parametrize("convert", [t1fit_convert, t2fit_convert, ramsey_convert, singleshot_convert])
def test_empty_qubit_list(convert):
    assert convert({"meta": {"other": {"qubits": []}}}) == {"image": {}}
