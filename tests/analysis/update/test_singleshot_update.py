"""singleshot_update: readout settings per qubit, its finiteness tests and its summary."""

import math

import numpy as np
import pytest

from support import assert_no_leak
from tervane.analysis.update import singleshot_update


def record(*qubits):
    return {"image": {q: (np.zeros(4, np.complex64), np.zeros(4, np.complex64)) for q in qubits}}


def analysis(**file_result):
    return {"results": [file_result]}


def summary(entries, written, total):
    return ("INFO", f"Scatter参数更新完成 | 总计更新{entries}个参数 | 涉及{written}个比特（总比特数：{total}）")


def test_writes_threshold_phi_signal_and_pgpe(log):
    update = singleshot_update(record("Q1"), analysis(threshold_list=[0.5], sep_score_list=[0.8], phi_list=[0.123456]))
    assert update == {
        "gate.Measure.Q1.params.threshold": 0.5,
        "gate.Measure.Q1.params.phi": 0.123456,
        "gate.Measure.Q1.params.signal": "state",
        "gate.Measure.Q1.params.PgPe": [0.19999999999999996, 0.19999999999999996],
    }
    assert log() == [("INFO", "Scatter更新 | 比特：Q1 | 分离度：0.8000 | Phi：0.12346 | 阈值：0.50000"), summary(4, 1, 1)]


def test_numbers_are_converted_and_pgpe_keeps_the_scores_type():
    update = singleshot_update(record("Q1"), analysis(threshold_list=[3], sep_score_list=[1], phi_list=[np.float64(2)]))
    assert [(value, type(value)) for value in update.values()] == [
        (3.0, float), (2.0, float), ("state", str), ([0, 0], list)]
    assert [type(p) for p in update["gate.Measure.Q1.params.PgPe"]] == [int, int]


@pytest.mark.parametrize(
    "thresholds,stored,suffix",
    [([], False, ""), ([None], False, ""), ([math.nan], False, " | 阈值：nan"), ([math.inf], False, " | 阈值：inf"),
     ([3], True, " | 阈值：3.00000")],
    ids=["short-list", "none", "nan", "inf", "integer"],
)
def test_a_missing_or_unusable_threshold_does_not_skip_the_qubit(log, thresholds, stored, suffix):
    update = singleshot_update(record("Q1"), analysis(threshold_list=thresholds, sep_score_list=[0.5], phi_list=[0.1]))
    assert ("gate.Measure.Q1.params.threshold" in update) is stored
    assert len(update) == 3 + stored
    assert log()[0] == ("INFO", f"Scatter更新 | 比特：Q1 | 分离度：0.5000 | Phi：0.10000{suffix}")


def test_a_threshold_that_is_no_number_reaches_the_caller():
    with pytest.raises(ValueError):
        singleshot_update(record("Q1"), analysis(threshold_list=["high"], sep_score_list=[0.5], phi_list=[0.1]))


@pytest.mark.parametrize(
    "sep_score,phi,line",
    [
        (math.nan, 0.1, "比特Q1分离度无效：nan，跳过更新"),
        (None, 0.1, "比特Q1分离度无效：None，跳过更新"),
        (np.float32(0.5), 0.1, "比特Q1分离度无效：0.5，跳过更新"),
        (math.inf, 0.1, "比特Q1分离度无效：inf，跳过更新"),
        (0.0999, 0.1, "比特Q1分离度0.0999 < 0.1，跳过更新"),
        (0.5, math.nan, "比特Q1phi参数无效：nan，跳过更新"),
        (0.5, "0.1", "比特Q1phi参数无效：0.1，跳过更新"),
    ],
)
def test_a_qubit_with_unusable_data_is_skipped(log, sep_score, phi, line):
    result = analysis(threshold_list=[0.2, 0.2], sep_score_list=[sep_score, 0.5], phi_list=[phi, 0.2])
    assert list(singleshot_update(record("Q1", "Q2"), result)) == [
        f"gate.Measure.Q2.params.{name}" for name in ("threshold", "phi", "signal", "PgPe")]
    assert log()[0] == ("WARNING", line)
    assert log()[-1] == summary(4, 1, 2)


def test_a_score_equal_to_the_visibility_threshold_updates():
    result = analysis(sep_score_list=[0.3], phi_list=[0.1])
    assert len(singleshot_update(record("Q1"), result, visibility_threshold=0.3)) == 3


def test_qubits_beyond_the_lists_are_skipped_and_counted(log):
    result = analysis(threshold_list=[0.1, 0.2], sep_score_list=[0.5, 0.6], phi_list=[1.0, 2.0])
    assert len(singleshot_update(record("Q1", "Q2", "Q3"), result)) == 8
    assert log()[-2:] == [("WARNING", "比特Q3无匹配的Scatter参数（索引2越界），跳过更新"), summary(8, 2, 3)]


def test_every_qubit_skipped_still_sums_up(log):
    result = analysis(sep_score_list=[0.01, 0.02], phi_list=[1.0, 2.0])
    assert singleshot_update(record("Q1", "Q2"), result) == {}
    assert log()[-1] == summary(0, 0, 2)


def test_names_with_a_dot_count_under_their_first_part(log):
    result = analysis(sep_score_list=[0.5, 0.6], phi_list=[1.0, 2.0])
    assert len(singleshot_update(record("Q1.a", "Q1.b"), result)) == 6
    assert log()[-1] == summary(6, 1, 2)


@pytest.mark.parametrize(
    "data_converted,file_result,level,line",
    [
        ({"image": {}}, {"sep_score_list": [0.5], "phi_list": [0.1]}, "ERROR", "data_converted无有效比特列表"),
        ({}, {"sep_score_list": [0.5], "phi_list": [0.1]}, "ERROR", "data_converted无有效比特列表"),
        (record("Q1", "Q2"), {"phi_list": [1, 2], "threshold_list": [1, 2]}, "WARNING",
         "参数列表为空 | sep_score:0, phi:2, threshold:2, 比特数:2"),
        (record("Q1"), {"sep_score_list": [0.5], "phi_list": []}, "WARNING",
         "参数列表为空 | sep_score:1, phi:0, threshold:0, 比特数:1"),
    ],
)
def test_nothing_to_walk_gives_one_line_and_no_summary(log, data_converted, file_result, level, line):
    assert singleshot_update(data_converted, analysis(**file_result)) == {}
    assert log() == [(level, line)]


def test_a_file_index_beyond_the_results_logs_only_that(log):
    assert singleshot_update(record("Q1"), analysis(sep_score_list=[0.5], phi_list=[0.1]), file_idx=3) == {}
    assert log() == [("ERROR", "Scatter file_idx=3 越界，有效范围0~0")]


def test_singleshot_update_leaks_nothing(quiet):
    result = analysis(threshold_list=[0.5], sep_score_list=[0.8, math.nan, 0.5], phi_list=[0.1, 0.2])
    assert_no_leak(lambda: singleshot_update(record("Q1", "Q2", "Q3"), result), calls=1000)
    bad = analysis(threshold_list=["high"], sep_score_list=[0.5], phi_list=[0.1])
    assert_no_leak(lambda: singleshot_update(record("Q1"), bad), calls=1000, raises=ValueError)


def test_singleshot_update_keeps_no_references(references_kept):
    names = [f"Q{i}" for i in range(3)]
    sep, phi, threshold, visibility = float("0.8"), float("0.3"), float("0.5"), float("0.1")
    result = analysis(threshold_list=[threshold], sep_score_list=[sep, sep, float("nan")], phi_list=[phi, phi, phi])
    references_kept(lambda: singleshot_update(record(*names), result, 0, visibility),
                    *names, sep, phi, threshold, visibility)
