"""The converter pattern, shown on optpipulse_convert (pi-pulse amplitude sweep)."""

import logging

import numpy as np
import pytest

from format_records import info_lines, record
from tervane.analysis.format import optpipulse_convert

AMP = np.linspace(0.0, 1.0, 41)


@pytest.fixture(autouse=True)
def info(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def test_population_planes_per_qubit(info):
    data = np.random.default_rng(0).random((5, 41, 2))
    image = optpipulse_convert(record([" Q1 ", "Q2"], {"population": data, "iq": data + 1j}, amp=list(AMP)))["image"]
    assert list(image) == ["Q1", "Q2"]
    for index, (waveforms, x_array) in enumerate(image.values()):
        assert waveforms.dtype == np.float64 and x_array.dtype == np.float64
        assert np.array_equal(waveforms, data[:, :, index]) and np.array_equal(x_array, AMP)
        assert not np.shares_memory(waveforms, data)
    assert image["Q1"][1] is not image["Q2"][1]
    assert info_lines(info) == [
        "optpipulse | qubit=Q1 | key=population | shape=(5, 41)",
        "optpipulse | qubit=Q2 | key=population | shape=(5, 41)",
    ]


def test_iq_magnitudes_are_single_precision_widened():
    data = np.full((2, 41, 1), 3 + 4j) + np.linspace(0, 1e-3, 41)[None, :, None]
    (waveforms, _), = optpipulse_convert(record(["Q1"], {"iq_avg": data}, amp=AMP))["image"].values()
    assert waveforms.dtype == np.float64 and waveforms[0, 0] == 5.0
    single = np.abs(data[:, :, 0].astype(np.complex64))
    assert np.array_equal(waveforms, waveforms.astype(np.float32))  # single-precision values
    np.testing.assert_allclose(waveforms, single, rtol=2 * np.finfo(np.float32).eps, atol=0)


def test_two_dimensional_data_goes_whole_to_every_qubit():
    data = np.arange(5 * 41.0).reshape(5, 41)
    image = optpipulse_convert(record(["Q1", "Q2"], {"population": data}, amp=AMP))["image"]
    assert all(np.array_equal(w, data) for w, _ in image.values())


def test_empty_qubit_list_reads_nothing_else():
    assert optpipulse_convert({"meta": {"other": {"qubits": []}}}) == {"image": {}}


@pytest.mark.parametrize(
    "rec,error,message",
    [
        ({"meta": {"axis": {}}, "data": {}}, KeyError, "'other'"),
        (record(["Q1"], {"population": [1.0]}), ValueError, "^optpipulse数据缺少AMP轴定义$"),
        ({"meta": {"other": {"qubits": ["Q1"]}, "axis": {"amp": {"def": AMP}}}}, KeyError, "'data'"),
        ({"meta": {"other": {"qubits": ["Q1"]}, "axis": {"amp": {}}}, "data": {}}, KeyError, "'def'"),
        (record([""], {}), AssertionError, "^量子比特名不能为空$"),
        (record(["   "], {}), AssertionError, "^量子比特名不能为空$"),
        (record([b"Q1"], {}), AssertionError, "^量子比特名不能为空$"),
        (record([None], {}), AttributeError, "strip"),
        ({"meta": {"other": {"qubits": None}}}, TypeError, "not iterable"),
    ],
)
def test_record_errors(rec, error, message):
    with pytest.raises(error, match=message):
        optpipulse_convert(rec)


def test_no_known_data_key_lists_the_keys_in_order():
    with pytest.raises(ValueError) as raised:
        optpipulse_convert(record(["Q1"], {"zeta": 1, "alpha": 2}, amp=AMP))
    assert str(raised.value) == (
        "未检测到有效数据关键词（population/iq_avg/iq），请确认数据中的实际关键词名称。当前可用关键词: ['zeta', 'alpha']"
    )


@pytest.mark.parametrize(
    "data,amp,message",
    [
        (np.zeros(41), AMP, "optpipulse数据格式不符合服务器要求：waveforms应为2维数组，实际为1维，形状(41,)"),
        (np.zeros((5, 41, 2, 1)), AMP, "optpipulse数据格式不符合服务器要求：waveforms应为2维数组，实际为4维，形状(5, 41, 2, 1)"),
        (np.zeros((5, 41)), [list(AMP)], "optpipulse数据格式不符合服务器要求：x_array应为1维数组，实际为2维，形状(1, 41)"),
        (np.zeros((5, 41)), AMP[:40], "optpipulse数据格式不符合服务器要求：waveforms的第1维长度(41)需与x_array的第0维长度(40)一致"),
    ],
)
def test_checks(data, amp, message, info):
    with pytest.raises(ValueError) as raised:
        optpipulse_convert(record(["Q1"], {"population": data}, amp=amp))
    assert str(raised.value) == message
    assert len(info_lines(info)) == 1  # the shape line comes before the checks


def test_qubit_beyond_the_qubit_axis_raises_numpys_index_error(info):
    with pytest.raises(IndexError, match="index 1 is out of bounds for axis 2 with size 1"):
        optpipulse_convert(record(["Q1", "Q2"], {"population": np.zeros((5, 41, 1))}, amp=AMP))
    assert len(info_lines(info)) == 1


def test_equal_stripped_names_keep_the_first_place_and_the_last_item():
    data = np.arange(2 * 41 * 3.0).reshape(2, 41, 3)
    image = optpipulse_convert(record(["Q1", "Q2", "Q1 "], {"population": data}, amp=AMP))["image"]
    assert list(image) == ["Q1", "Q2"]
    assert np.array_equal(image["Q1"][0], data[:, :, 2])


def test_the_record_is_left_unchanged():
    data = [[[0.5, 0.25]] * 41] * 2
    rec = record(["Q1", "Q2"], {"population": data}, amp=list(AMP))
    before = repr(rec)
    optpipulse_convert(rec)
    assert repr(rec) == before
