"""delta_convert, drag_convert and rabicos_convert."""

import logging

import numpy as np
import pytest

from format_records import info_lines, record
from tervane.analysis.format import delta_convert, drag_convert, optpipulse_convert, rabicos_convert

EPS32 = np.finfo(np.float32).eps
RNG = np.random.default_rng(7)


def test_delta_keeps_iq_magnitudes_single_precision_and_populations_double():
    iq = RNG.standard_normal((3, 41, 2)) + 1j * RNG.standard_normal((3, 41, 2))
    amp = np.linspace(0, 1, 41)
    image = delta_convert(record(["Q1", "Q2"], {"iq_avg": iq}, amp=amp))["image"]
    same = optpipulse_convert(record(["Q1", "Q2"], {"iq_avg": iq}, amp=amp))["image"]
    for name, (waveforms, x_array) in image.items():
        assert waveforms.dtype == np.float32 and waveforms.shape == (3, 41) and x_array.shape == (41,)
        assert np.array_equal(waveforms.astype(np.float64), same[name][0])
    population = -RNG.random((3, 41, 2))
    (waveforms, _), _ = delta_convert(record(["Q1", "Q2"], {"population": population}, amp=amp))["image"].values()
    assert waveforms.dtype == np.float64 and np.array_equal(waveforms, population[:, :, 0])  # not negated


def test_drag_puts_the_axis_first_and_checks_it_first(caplog):
    data = RNG.random((2, 11, 2))
    x, y0y1 = drag_convert(record(["Q1", "Q2"], {"population": data}, lamb=np.arange(11.0)))["image"]["Q2"]
    assert x.shape == (11,) and np.array_equal(y0y1, data[:, :, 1])
    with pytest.raises(ValueError) as raised:
        drag_convert(record(["Q1"], {"population": np.zeros(11)}, lamb=[[1.0, 2.0]]))
    assert str(raised.value) == "drag数据格式不符合服务器要求：x应为1维数组，实际为2维，形状(1, 2)"
    with pytest.raises(ValueError, match="^drag数据缺少LAMB轴定义$"):
        drag_convert(record(["Q1"], {"population": data}, amp=np.arange(11.0)))


@pytest.mark.parametrize(
    "axes,expected",
    [({"amp": [1.0, 2.0], "drive_amp": [3.0, 4.0]}, [1.0, 2.0]), ({"drive_amp": [3.0, 4.0]}, [3.0, 4.0])],
)
def test_rabicos_reads_amp_before_drive_amp(axes, expected):
    image = rabicos_convert(record(["Q1"], {"population": [[-1.0], [2.0]]}, **axes))["image"]
    x_array, amp_array = image["Q1"]
    assert list(x_array) == expected and list(amp_array) == [1.0, 2.0]  # magnitudes of populations


def test_rabicos_without_an_amplitude_axis():
    with pytest.raises(ValueError, match="^rabicos数据缺少amp轴定义$"):
        rabicos_convert(record(["Q1"], {"population": [[1.0]]}, lamb=[1.0]))


def test_rabicos_columns_and_log_lines(caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((21, 2)) + 1j * RNG.standard_normal((21, 2))
    image = rabicos_convert(record(["Q1", "Q2"], {"iq_avg": data}, amp=np.arange(21.0)))["image"]
    for index, (x_array, amp_array) in enumerate(image.values()):
        assert x_array.shape == (21,) and amp_array.dtype == np.float64
        np.testing.assert_allclose(amp_array, np.abs(data[:, index]), rtol=2 * np.finfo(np.float64).eps)
    assert info_lines(caplog) == ["rabicos | qubit=Q1 | key=iq_avg | shape=(21, 2)",
                                  "rabicos | qubit=Q2 | key=iq_avg | shape=(21, 2)"]
    single = data.astype(np.complex64)
    _, amp_array = rabicos_convert(record(["Q1", "Q2"], {"iq_avg": single}, amp=np.arange(21.0)))["image"]["Q1"]
    assert amp_array.dtype == np.float32


def test_rabicos_keeps_position_0_of_the_middle_axis_of_iq(caplog):
    caplog.set_level(logging.INFO)
    data = RNG.standard_normal((21, 5, 2)) + 0j
    image = rabicos_convert(record(["Q1", "Q2"], {"iq": data}, amp=np.arange(21.0)))["image"]
    assert np.array_equal(image["Q2"][1], np.abs(data[:, 0, 1]))
    assert info_lines(caplog)[:2] == ["rabicos | qubit=Q1 | key=iq | shape=(21, 5, 2)",
                                      "rabicos | qubit=Q1 | iq 3维数据剔除中间维后形状：(21, 2)"]


@pytest.mark.parametrize(
    "data,error,message",
    [
        (np.zeros((21, 3)), AssertionError, "^数据的 qubit 维度 3 与 qubits 数量不匹配$"),
        (np.zeros(21), IndexError, "tuple index out of range"),
        (np.zeros((21, 2, 2)) + 0j, ValueError,
         r"^rabicos数据格式不符合服务器要求：amp_array应为1维数组，实际为2维，形状\(21, 2\)$"),
        (np.zeros((20, 2)), ValueError,
         r"^rabicos数据格式不符合服务器要求：amp_array的第0维长度\(20\)需与x_array的第0维长度\(21\)一致$"),
    ],
)
def test_rabicos_errors(data, error, message):
    with pytest.raises(error, match=message):
        rabicos_convert(record(["Q1", "Q2"], {"iq_avg": data}, amp=np.arange(21.0)))


@pytest.mark.parametrize("convert", [delta_convert, drag_convert, rabicos_convert])
def test_empty_qubit_list(convert):
    assert convert({"meta": {"other": {"qubits": []}}}) == {"image": {}}
