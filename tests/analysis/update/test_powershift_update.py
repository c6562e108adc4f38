"""powershift_update: the walk over the result's qubit list and the amplitude rule."""

import math

import numpy as np
import pytest

from support import assert_no_leak
from tervane.analysis.update import powershift_update

RECORD = {"image": {"Q1": (np.zeros(3), np.zeros(2), np.zeros((2, 3)))}}


def analysis(q_list, confs, keypoints_list):
    return {"results": [{"q_list": q_list, "confs": confs, "keypoints_list": keypoints_list}]}


def amplitudes(*amps):
    return [[6e9 + i * 1e8, amp] for i, amp in enumerate(amps)]


def test_three_points_average_the_first_two(log):
    update = powershift_update(RECORD, analysis(["Q1"], [0.9], [amplitudes(0.2, 0.3, 0.7)]))
    assert update == {"gate.R.Q1.params.amp": 0.25}
    assert type(update["gate.R.Q1.params.amp"]) is np.float64
    assert log() == [
        ("DEBUG", "Q1 检测到3个有效点，取前2个点平均值"),
        ("INFO", "PowerShift更新 | 比特：Q1 | 置信度：0.9000 | inflection_amp：0.2500 | 目标AMP：0.2500"),
        ("INFO", "PowerShift AMP更新完成，共更新1个比特"),
    ]


@pytest.mark.parametrize("amps,mean", [((0.2, 0.3), 0.25), ((0.2, 0.3, 0.4, 0.5), 0.35)])
def test_other_counts_average_all_points(log, amps, mean):
    assert powershift_update(RECORD, analysis(["Q1"], [0.9], [amplitudes(*amps)])) == {
        "gate.R.Q1.params.amp": pytest.approx(mean)}
    assert log()[0] == ("WARNING", f"Q1 检测到{len(amps)}个有效点，取所有点平均值")


def test_only_list_points_with_a_non_negative_number_count(log):
    points = [(6e9, 0.5), [6e9], [6e9, "0.5"], [6e9, -0.1], [6e9, math.nan], [6e9, None], [6e9, 0], [6e9, 0.04, "x"]]
    assert powershift_update(RECORD, analysis(["Q1"], [0.9], [points])) == {"gate.R.Q1.params.amp": 0.02}
    assert log()[0] == ("WARNING", "Q1 检测到2个有效点，取所有点平均值")


@pytest.mark.parametrize("points", [amplitudes(0.3), [], [(6e9, 0.2), (6e9, 0.3)]], ids=["one", "none", "tuples"])
def test_one_usable_point_or_none_skips_the_qubit(log, points):
    assert powershift_update(RECORD, analysis(["Q1"], [0.9], [points])) == {}
    count = 1 if len(points) == 1 else 0
    assert log() == [("WARNING", f"Q1 检测到{count}个有效点，跳过更新"), ("INFO", "PowerShift AMP更新完成，共更新0个比特")]


@pytest.mark.parametrize(
    "amps,stored,line",
    [
        ((0.95, 0.95), 0.05, "Q1 目标AMP0.9500 超出合理范围，使用经验值0.05"),
        ((0.005, 0.005), 0.05, "Q1 目标AMP0.0050 超出合理范围，使用经验值0.05"),
        ((0.9, 0.9), 0.9, None),
        ((0.01, 0.01), 0.01, None),
    ],
)
def test_an_implausible_average_falls_back_to_base_amp(log, amps, stored, line):
    assert powershift_update(RECORD, analysis(["Q1"], [0.9], [amplitudes(*amps)])) == {"gate.R.Q1.params.amp": stored}
    warnings = [text for level, text in log() if level == "WARNING" and "超出合理范围" in text]
    assert warnings == ([] if line is None else [line])


def test_base_amp_is_stored_as_passed():
    update = powershift_update(RECORD, analysis(["Q1"], [0.9], [amplitudes(2, 2)]), base_amp=np.float32(0.07))
    assert type(update["gate.R.Q1.params.amp"]) is np.float32


@pytest.mark.parametrize("conf,shown", [(0.4999, "0.4999"), (math.nan, "nan")])
def test_a_confidence_below_the_threshold_skips_before_the_key_points(log, conf, shown):
    # The skipped qubit's key points (None) would raise if they were looked at.
    update = powershift_update(RECORD, analysis(["Q1", "Q2"], [conf, 0.5], [None, amplitudes(0.2, 0.4)]))
    assert update == {"gate.R.Q2.params.amp": pytest.approx(0.3)}
    assert log()[0] == ("WARNING", f"Q1 置信度{shown} < 0.5，跳过更新")


def test_stored_names_come_from_the_record_by_position(log):
    record = {"image": {"Q3": (), "Q4": ()}}
    result = analysis(["q0", "q1", "q2"], [0.9, 0.9, 0.9], [amplitudes(0.2, 0.3)] * 3)
    assert list(powershift_update(record, result)) == [f"gate.R.{q}.params.amp" for q in ("Q3", "Q4", "q2")]
    lines = log()
    assert lines[0] == ("WARNING", "q0 检测到2个有效点，取所有点平均值")
    assert lines[1][1].startswith("PowerShift更新 | 比特：Q3 |")


@pytest.mark.parametrize("data_converted", [{"image": ["Q3"]}, {}], ids=["list-image", "no-image"])
def test_without_an_image_mapping_the_result_names_are_stored(data_converted):
    result = analysis(["q0"], [0.9], [amplitudes(0.2, 0.3)])
    assert list(powershift_update(data_converted, result)) == ["gate.R.q0.params.amp"]


def test_two_qubits_with_one_stored_name_share_an_entry(log):
    result = analysis(["q0", "q0"], [0.9, 0.9], [amplitudes(0.2, 0.3), amplitudes(0.4, 0.6)])
    assert powershift_update({}, result) == {"gate.R.q0.params.amp": 0.5}
    assert log()[-1] == ("INFO", "PowerShift AMP更新完成，共更新1个比特")


@pytest.mark.parametrize(
    "result,level,line",
    [
        (analysis([], [], []), "WARNING", "无有效比特列表，跳过AMP更新"),
        ({"results": [{"confs": [0.9]}]}, "WARNING", "无有效比特列表，跳过AMP更新"),
        (analysis(["Q1", "Q2"], [0.9], [[], []]), "ERROR", "比特列表/置信度/关键点数量不匹配，跳过更新"),
        (analysis(["Q1"], [0.9], []), "ERROR", "比特列表/置信度/关键点数量不匹配，跳过更新"),
        ({"result": []}, "ERROR", "PowerShift file_idx=0 越界，有效范围0~-1"),
    ],
)
def test_an_unusable_result_gives_one_line_and_no_summary(log, result, level, line):
    assert powershift_update(RECORD, result) == {}
    assert log() == [(level, line)]


def test_powershift_update_leaks_nothing(quiet):
    result = analysis(["q0", "q1", "q2"], [0.9, 0.2, 0.9], [amplitudes(0.2, 0.3, 0.7), None, amplitudes(0.95, 1)])
    assert_no_leak(lambda: powershift_update(RECORD, result), calls=1000)
    unusable = analysis(["Q1"], [None], [[]])
    assert_no_leak(lambda: powershift_update(RECORD, unusable), calls=1000, raises=TypeError)


def test_powershift_update_keeps_no_references(references_kept):
    stored, reported = [f"Q{i}" for i in range(2)], [f"q{i}" for i in range(3)]
    amp, conf, base_amp = float("0.3"), float("0.9"), float("0.05")
    points = [[6e9, amp], [6.1e9, amp], [6.2e9, float("2")]]
    result = analysis(reported, [conf, conf, conf], [points, points[:2], [points[2], points[2]]])
    record = {"image": dict.fromkeys(stored)}
    references_kept(lambda: powershift_update(record, result, 0, 0.5, base_amp),
                    *stored, *reported, amp, conf, base_amp, *points)
