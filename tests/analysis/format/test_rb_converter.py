"""rb_convert: the whole record checked first, then one excitation curve per qubit."""

import numpy as np
import pytest

import tervane.analysis.format as fmt
from support import recorded
from tervane.analysis.format import rb_convert

CYCLE = np.arange(20.0)


def rb_record(population, qubits=("Q1", "Q2", "Q3"), signal="population", cycle=CYCLE):
    other = {"qubits": list(qubits)}
    if signal is not None:
        other["signal"] = signal
    return {"meta": {"other": other, "axis": {"cycle": {"def": cycle}}}, "data": {"population": population}}


def test_one_gate_group_gives_zero_references():
    population = np.full((1, 3, 20), 0.25)
    image = rb_convert(rb_record(population, signal="Population"))["image"]
    assert list(image) == ["Q1", "Q2", "Q3"]
    x_array, (y_main, y_ref) = image["Q2"]
    assert isinstance(image["Q2"], list) and x_array is image["Q1"][0]
    assert np.array_equal(y_main, np.full(20, 0.75)) and np.array_equal(y_ref, np.zeros(20))


def test_two_gate_groups_and_averaged_trailing_axes():
    population = np.random.default_rng(41).random((2, 3, 20, 5, 4))
    image = rb_convert(rb_record(population.tolist()))["image"]
    reduced = population.mean(axis=-1).mean(axis=-1)
    for index, (_, (y_main, y_ref)) in enumerate(image.values()):
        np.testing.assert_allclose(y_main, 1.0 - reduced[0, index], rtol=0, atol=1e-15)
        np.testing.assert_allclose(y_ref, 1.0 - reduced[1, index], rtol=0, atol=1e-15)
    assert not np.shares_memory(image["Q1"][1][0], population)


def test_blank_names_are_skipped_and_keep_positions():
    population = np.arange(60.0).reshape(1, 3, 20) / 100
    image = rb_convert(rb_record(population, qubits=[" Q1", "   ", "Q3 "]))["image"]
    assert list(image) == ["Q1", "Q3"]
    assert np.array_equal(image["Q3"][1][0], 1.0 - population[0, 2])


@pytest.mark.parametrize(
    "rec,message",
    [
        ([1, 2], "rb数据缺少meta/data字段"),
        ({"meta": {}}, "rb数据缺少meta/data字段"),
        ({"meta": {}, "data": {}}, "rb数据缺少qubits定义"),
        (rb_record(np.zeros((1, 0, 20)), qubits=[]), "rb数据缺少qubits定义"),
        ({"meta": {"other": {"qubits": ["Q1"]}}, "data": {}}, "rb数据缺少cycle轴定义"),
        (rb_record(np.zeros((1, 3, 20)), cycle=[[1.0, 2.0]], signal="iq"),
         "rb数据格式不符合要求：x_array应为1维数组，实际为2维，形状(1, 2)"),
        (rb_record(np.zeros((1, 3, 20)), signal=None), "rb仅支持population数据，当前signal="),
        (rb_record(np.zeros((1, 3, 20)), signal="IQ"), "rb仅支持population数据，当前signal=iq"),
        ({**rb_record(None), "data": {"iq": 1}}, "rb数据缺少population字段"),
        (rb_record(np.zeros((3, 20))), "rb数据格式不符合服务器要求：population至少为3维数组，实际为2维，形状(3, 20)"),
        (rb_record(np.zeros((2, 20, 3))), "cycle 长度 20 与 population 点数 3 不匹配"),
        (rb_record(np.zeros((2, 4, 20))), "qubit 数量不匹配：数据维度 (2, 4, 20) vs meta qubits 3"),
        (rb_record(np.zeros((3, 4, 20))), "qubit 数量不匹配：数据维度 (3, 4, 20) vs meta qubits 3"),
        (rb_record(np.zeros((3, 3, 20))), "rb数据格式不符合服务器要求：gate组数应为1或2，实际为3"),
    ],
)
def test_whole_record_checks_in_order(rec, message):
    with pytest.raises(ValueError) as raised:
        rb_convert(rec)
    assert str(raised.value) == message


def test_other_errors_pass_through():
    with pytest.raises(AttributeError):
        rb_convert({"meta": None, "data": {}})
    with pytest.raises(AttributeError):
        rb_convert(rb_record(np.zeros((1, 3, 20)), signal=3))
    with pytest.raises(AttributeError):
        rb_convert(rb_record(np.zeros((1, 3, 20)), qubits=["Q1", None, "Q3"]))


@pytest.mark.filterwarnings("ignore:invalid value encountered in divide")
def test_empty_trailing_axes_average_as_numpy_does():
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        image = rb_convert(rb_record(np.zeros((1, 3, 20, 0))))["image"]
    assert np.isnan(image["Q1"][1][0]).all()


def test_np_array_is_found_before_the_axis_is_read_and_the_type_after(monkeypatch):
    # np.array(axes["cycle"]["def"], dtype=np.float64), then the same for the population.
    events = []

    class Numpy:
        def __getattr__(self, name):
            if name in ("array", "float64"):
                events.append(f"np.{name}")
            return getattr(np, name)

    monkeypatch.setattr(fmt, "np", Numpy())
    record = rb_record(np.full((1, 1, 20), 0.25), qubits=["Q1"])
    record["meta"]["axis"]["cycle"] = recorded(events, "cycle", {"def": CYCLE}, "__getitem__")
    rb_convert(record)
    assert events[:5] == ["np.array", "cycle.__getitem__", "np.float64", "np.array", "np.float64"]
