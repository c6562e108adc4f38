"""optpipulse_update, drag_update and delta_update: their values, lines and own checks."""

import numpy as np
import pytest

from tervane.analysis.update import delta_update, drag_update, optpipulse_update

RECORD = {"image": {"Q1": (np.zeros((2, 3)), np.linspace(0, 1, 3))}}


def analysis(**file_result):
    return {"results": [file_result]}


@pytest.mark.parametrize("position,conf", [(0.5, 0.9), (np.float64(0.5), np.float32(0.9))], ids=["float", "numpy"])
def test_optpipulse_scales_the_best_position(log, position, conf):
    assert optpipulse_update(RECORD, analysis(params=[[0.3, position]], confs=[[0.8, conf]])) == {
        "gate.R.Q1.params.amp": pytest.approx(0.1)}
    assert log() == [("INFO", "OptPi更新 | 比特：Q1 | 共峰位置：0.50000 | 置信度：0.9000 | 最终AMP：0.10000")]


def test_optpipulse_with_fewer_positions_than_confidences_raises():
    with pytest.raises(IndexError):
        optpipulse_update(RECORD, analysis(params=[[0.3]], confs=[[0.1, 0.9]]))


def test_drag_takes_the_first_of_equal_intersections(log):
    result = analysis(intersections_list=[[[0.013, 0.4], [0.02, 0.6]]], intersections_confs_list=[[0.9, 0.9]])
    assert drag_update(RECORD, result) == {"gate.R.Q1.params.beta": 0.013}
    assert log() == [("INFO", "Drag更新 | 比特：Q1 | 原始beta：0.000000e+00 | 偏差：1.300000e-02 | "
                              "最终beta：1.300000e-02 | 置信度：0.90")]


def test_drag_without_intersections_skips_even_with_confidences(log):
    assert drag_update(RECORD, analysis(intersections_list=[[]], intersections_confs_list=[[0.9]])) == {}
    assert log() == [("WARNING", "Q1 无有效交点")]


@pytest.mark.parametrize(
    "intersections,error", [([[0.01, 0.4]], IndexError), ([0.01, 0.02], TypeError)], ids=["short", "no-element-0"]
)
def test_drag_intersections_of_the_wrong_shape_raise(intersections, error):
    with pytest.raises(error):
        drag_update(RECORD, analysis(intersections_list=[intersections], intersections_confs_list=[[0.1, 0.9]]))


def test_delta_stores_the_valley_unchanged_and_sums_up(log):
    update = delta_update(RECORD, analysis(params=[[0.2, 0.137]], confs=[[0.5, 0.8]]))
    assert update == {"gate.R.Q1.params.delta": 0.137}
    assert log() == [
        ("INFO", "Delta更新 | 比特：Q1 | 谷值位置：0.13700 | 置信度：0.8000 | 原始delta：0.10000 | 最终delta：0.13700"),
        ("INFO", "Delta参数更新完成，共更新1个比特"),
    ]


@pytest.mark.parametrize(
    "params,confs,line",
    [
        ((0.1, 0.2), [0.9, 0.8], "Q1 谷值参数/置信度格式错误"),
        ([0.1, 0.2], np.array([0.9, 0.8]), "Q1 谷值参数/置信度格式错误"),
        ([0.1, 0.2, 0.3], [0.9, 0.8], "Q1 谷值位置与置信度数量不匹配"),
        ([], [], "Q1 无有效谷值点"),
        ([None], [0.9], "Q1 无有效谷值点"),
    ],
)
def test_delta_checks_the_qubits_lists_before_choosing(log, params, confs, line):
    assert delta_update(RECORD, analysis(params=[params], confs=[confs])) == {}
    assert log() == [("WARNING", line), ("INFO", "Delta参数更新完成，共更新0个比特")]
