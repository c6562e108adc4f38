"""s21_convert, s21mulit_convert and s21vsflux_convert."""

import logging

import numpy as np
import pytest

from format_records import info_lines, record
from tervane.analysis.format import s21_convert, s21mulit_convert, s21vsflux_convert

EPS32 = np.finfo(np.float32).eps
FREQ = np.linspace(4e9, 5e9, 101)


def test_a_phase_that_wraps_many_times_is_flat_after_detrending():
    trace = np.exp(-0.3j * np.arange(101))
    image = s21_convert(record(["Q1"], {"iq_avg": trace[:, None]}, freq=FREQ))["image"]
    x_array, amp, phi = image["Q1"]
    assert (x_array.dtype, amp.dtype, phi.dtype) == (np.float64, np.float32, np.float32)
    np.testing.assert_allclose(amp, 1.0, atol=2 * EPS32)
    np.testing.assert_allclose(phi, 0.0, atol=30 * 4 * EPS32)


def test_iq_keeps_element_0_of_the_middle_axis_and_logs_it_first(caplog):
    caplog.set_level(logging.INFO)
    data = np.random.default_rng(3).standard_normal((101, 500, 2)) * (1 + 1j)
    image = s21_convert(record([" Q1 ", "Q2"], {"iq": data}, freq=FREQ))["image"]
    np.testing.assert_allclose(image["Q2"][1], np.abs(data[:, 0, 1].astype(np.complex64)), rtol=2 * EPS32)
    assert info_lines(caplog)[:2] == ["s21 | qubit=Q1 | iq 2维数据剔除最后维后形状：(101,)",
                                      "s21 | qubit=Q1 | key=iq | shape=(101,)"]


def test_columns_of_two_dimensional_data_and_one_trace_for_every_qubit(caplog):
    caplog.set_level(logging.INFO)
    data = np.random.default_rng(4).standard_normal((101, 2)) + 1j
    image = s21_convert(record(["Q1", "Q2"], {"iq": data, "population": data.real}, freq=FREQ))["image"]
    np.testing.assert_allclose(image["Q2"][1], np.abs(data[:, 1].astype(np.complex64)), rtol=2 * EPS32)
    assert len(info_lines(caplog)) == 2  # no cut of 2-D iq data
    image = s21_convert(record(["Q1", "Q2"], {"iq_avg": data[:, 0]}, freq=FREQ))["image"]
    assert np.array_equal(image["Q1"][2], image["Q2"][2])


@pytest.mark.parametrize(
    "data,freq,error,message",
    [
        (np.zeros((101, 3, 2)), FREQ, ValueError,
         r"^s21数据格式不符合服务器要求：iq_avg应为1维数组，实际为2维，形状\(101, 3\)$"),
        (np.ones((100, 2)), FREQ, ValueError,
         r"^s21数据格式不符合服务器要求：amp的第0维长度\(100\)需与x_array的第0维长度\(101\)一致$"),
        (np.ones((101, 2)), [FREQ], ValueError, r"^s21数据格式不符合服务器要求：x_array应为1维数组，实际为2维"),
        (np.ones((101, 1)), FREQ, IndexError, "index 1 is out of bounds for axis 1 with size 1"),
    ],
)
def test_s21_errors(data, freq, error, message):
    with pytest.raises(error, match=message):
        s21_convert(record(["Q1", "Q2"], {"iq_avg": data}, freq=freq))


def test_only_iq_avg_and_iq_are_sought():
    with pytest.raises(ValueError) as raised:
        s21_convert(record(["Q1"], {"population": [1.0]}, freq=FREQ))
    assert str(raised.value) == (
        "未检测到有效数据关键词（iq_avg/iq），请确认数据中的实际关键词名称。当前可用关键词: ['population']"
    )
    with pytest.raises(ValueError, match="^数据缺少freq定义$"):
        s21_convert(record(["Q1"], {"iq_avg": [1.0]}, bias=FREQ))


def test_multi_peak_converts_the_first_qubit_under_its_own_name(caplog):
    caplog.set_level(logging.INFO)
    data = np.random.default_rng(5).standard_normal((101, 2)) + 1j
    image = s21mulit_convert(record([" Q1 ", 7], {"iq_avg": data}, freq=FREQ))["image"]
    assert list(image) == [" Q1 "]
    np.testing.assert_allclose(image[" Q1 "][1], np.abs(data[:, 0].astype(np.complex64)), rtol=2 * EPS32)
    assert info_lines(caplog) == ["s21multi | qubit= Q1  | key=iq_avg | shape=(101,)"]
    assert list(s21mulit_convert(record(["   "], {"iq_avg": data}, freq=FREQ))["image"]) == ["   "]
    with pytest.raises(AssertionError, match="^量子比特名不能为空$"):
        s21_convert(record(["   "], {"iq_avg": data}, freq=FREQ))


@pytest.mark.parametrize(
    "qubits,error,message",
    [([], IndexError, "list index out of range"), ([""], AssertionError, "^量子比特名不能为空$"),
     ([None], AssertionError, "^量子比特名不能为空$")],
)
def test_multi_peak_errors(qubits, error, message):
    with pytest.raises(error, match=message):
        s21mulit_convert(record(qubits, {}))


def test_multi_peak_checks_carry_its_prefix():
    with pytest.raises(ValueError, match=r"^s21multi数据格式不符合服务器要求：amp的第0维长度\(100\)需与x_array的第0维长度\(101\)一致$"):
        s21mulit_convert(record(["Q1"], {"iq_avg": np.ones(100)}, freq=FREQ))


def test_flux_planes_cross_the_axis_names():
    data = np.random.default_rng(6).standard_normal((3, 5, 2)) + 1j
    image = s21vsflux_convert(record(["Q1", "Q2"], {"iq": data}, freq=np.arange(5.0), read_bias=np.arange(3.0)))
    volt, freq, s = image["image"]["Q2"]
    assert volt.shape == (5,) and freq.shape == (3,) and s.shape == (3, 5) and s.dtype == np.float32
    np.testing.assert_allclose(s, np.abs(data[:, :, 1].astype(np.complex64)), rtol=2 * EPS32)


@pytest.mark.parametrize(
    "data,axes,message",
    [
        (np.zeros((5, 3, 2)), {"freq": np.arange(5.0), "read_bias": np.arange(3.0)},
         r"^s21vsflux数据格式不符合服务器要求：s的第0维长度\(5\)需与freq的第0维长度\(3\)一致$"),
        (np.zeros((3, 5)), {"freq": np.arange(5.0)}, "^s21vsflux数据缺少read_bias轴定义$"),
        (np.zeros((3, 5)), {"freq": ["x"]}, "could not convert string to float"),
        (np.zeros(5), {"freq": np.arange(5.0), "read_bias": np.arange(3.0)},
         r"^s21vsflux数据格式不符合服务器要求：s应为2维数组，实际为1维，形状\(5,\)$"),
    ],
)
def test_flux_errors(data, axes, message):
    with pytest.raises(ValueError, match=message):
        s21vsflux_convert(record(["Q1", "Q2"], {"iq_avg": data}, **axes))


@pytest.mark.parametrize("convert", [s21_convert, s21vsflux_convert])
def test_empty_qubit_list(convert):
    assert convert({"meta": {"other": {"qubits": []}}}) == {"image": {}}
