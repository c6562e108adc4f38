"""s21multi_update: argument checks, the confidence and frequency window, numbered slots."""

import math

import pytest

from support import assert_no_leak
from tervane.analysis.update import s21multi_update

START = ("INFO", "开始执行S21多峰更新")


def analysis(peaks, confs, freqs, status="success"):
    file_result = {"peaks": [peaks], "confs": [confs], "freqs_list": [freqs]}
    if status is not None:
        file_result["status"] = status
    return {"results": [file_result]}


def peaks(*pairs):
    """The result lists for (confidence, frequency) pairs, at positions 10, 11, ..."""
    confs, freqs = zip(*pairs)
    return analysis(list(range(10, 10 + len(pairs))), list(confs), list(freqs))


def test_valid_peaks_go_to_the_names_in_the_results_order(log):
    update = s21multi_update(peaks((0.95, 6.1e9), (0.9, 5.4e9), (0.85, 6.8e9)))
    assert update == {"gate.R.Q1.params.freq_0": 6.1e9, "gate.R.Q2.params.freq_1": 5.4e9,
                      "gate.R.Q3.params.freq_2": 6.8e9}
    assert log() == [
        START,
        ("INFO", "有效数据数量：3"),
        ("INFO", "更新Q1频率 | 序号0 | 峰值位置10 | 置信度0.950000 | 频率6.10 GHz（按频率升序赋值）"),
        ("INFO", "更新Q2频率 | 序号1 | 峰值位置11 | 置信度0.900000 | 频率5.40 GHz（按频率升序赋值）"),
        ("INFO", "更新Q3频率 | 序号2 | 峰值位置12 | 置信度0.850000 | 频率6.80 GHz（按频率升序赋值）"),
        ("INFO", "S21mulit更新完成，共更新3个频率参数"),
    ]


@pytest.mark.parametrize(
    "kwargs,line",
    [
        ({"qubits_lists": []}, "qubits_lists无效或为空，无法执行更新"),
        ({"qubits_lists": ("Q1", "Q2")}, "qubits_lists无效或为空，无法执行更新"),
        ({"conf_threshold": 1.5}, "conf_threshold超出范围[0, 1]：1.5"),
        ({"conf_threshold": None}, "conf_threshold类型错误：<class 'NoneType'>，期望数值"),
        ({"top_n": 0}, "top_n无效：0，必须为正整数"),
        ({"top_n": -1}, "top_n无效：-1，必须为正整数"),
        ({"top_n": 13.0}, "top_n无效：13.0，必须为正整数"),
    ],
)
def test_bad_arguments_give_one_error_line_and_no_start_line(log, kwargs, line):
    assert s21multi_update(peaks((0.9, 6e9)), **kwargs) == {}
    assert log() == [("ERROR", line)]


@pytest.mark.parametrize(
    "result,line",
    [
        (analysis([1], [0.9], [6e9], status="failed"), ("ERROR", "文件索引0分析失败（status=failed），跳过更新")),
        (analysis([1], [0.9], [6e9], status=None), ("ERROR", "文件索引0分析失败（status=None），跳过更新")),
        ({"results": [{"status": "success", "peaks": [1, 2], "confs": [[0.9]], "freqs_list": [[6e9]]}]},
         ("WARNING", "peaks/confs/freqs_list格式错误或为空，跳过更新")),
        ({"results": [{"status": "success", "peaks": [[1]], "confs": [[0.9]]}]},
         ("WARNING", "peaks/confs/freqs_list格式错误或为空，跳过更新")),
        ({"results": []}, ("ERROR", "S21multi_scan file_idx=0 越界，有效范围0~-1")),
    ],
    ids=["failed", "no-status", "flat-peaks", "no-freqs", "no-file"],
)
def test_an_unusable_result_gives_one_line_after_the_start(log, result, line):
    assert s21multi_update(result) == {}
    assert log() == [START, line]


def test_triples_stop_at_the_shortest_list(log):
    s21multi_update(analysis([1, 2, 3, 4, 5], [0.9] * 4, [6e9] * 6))
    assert log()[1] == ("INFO", "有效数据数量：4")


@pytest.mark.parametrize(
    "conf,freq,kwargs,valid,line",
    [
        (0.95, 4.2e9, {}, False, "第0个峰值数据异常：频率＜5GHz → 峰值位置10，频率4.20 GHz（合理范围5~7GHz）"),
        (0.1, 7.5e9, {}, False, "第0个峰值数据异常：频率＞7GHz → 峰值位置10，频率7.50 GHz（合理范围5~7GHz）"),
        (0.9, math.nan, {}, False, "第0个峰值数据异常：频率＞7GHz → 峰值位置10，频率nan GHz（合理范围5~7GHz）"),
        (0.9, 5000000000, {}, True, None),
        (0.9, 7000000000, {}, True, None),
        (0.9, 4.5e9, {"MIN_FREQ": 4000000000}, True, None),
        (0.9, 3.9e9, {"MIN_FREQ": 4000000000}, False,
         "第0个峰值数据异常：频率＜5GHz → 峰值位置10，频率3.90 GHz（合理范围5~7GHz）"),
        (0.8, 6e9, {}, True, None),
        (0.7999, 6e9, {}, False, None),
        (math.nan, 6e9, {}, False, None),
        ("0.9", 6e9, {}, False, None),
        (0.9, "6e9", {}, False, None),
        (1, 6e9, {"conf_threshold": 1}, True, None),
        (0.0, 6e9, {"conf_threshold": 0}, True, None),
    ],
)
def test_the_confidence_and_the_frequency_window_filter_the_peaks(log, conf, freq, kwargs, valid, line):
    update = s21multi_update(peaks((conf, freq), (1.0, 6.5e9)), **kwargs)
    assert list(update.values()) == ([freq, 6.5e9] if valid else [6.5e9])
    errors = [text for level, text in log() if level == "ERROR"]
    assert errors == ([] if line is None else [line])


def test_no_valid_peak_warns_without_summary(log):
    assert s21multi_update(peaks((0.5, 6e9), (0.9, 8e9)), conf_threshold=0.6) == {}
    assert log()[-1] == ("WARNING", "无置信度≥0.6且频率在5~7GHz范围内的有效峰值，跳过更新")


@pytest.mark.parametrize(
    "kwargs,count", [({}, 13), ({"top_n": 3}, 3), ({"qubits_lists": ["A", "B"]}, 2), ({"top_n": 10**30}, 13)]
)
def test_entries_are_capped_by_top_n_names_and_valid_peaks(kwargs, count):
    update = s21multi_update(peaks(*[(0.9, 5e9 + i * 1e8) for i in range(20)]), **kwargs)
    names = kwargs.get("qubits_lists", [f"Q{i}" for i in range(1, 14)])
    assert list(update) == [f"gate.R.{names[i]}.params.freq_{i}" for i in range(count)]


def test_repeated_names_still_get_distinct_slots():
    update = s21multi_update(peaks((0.9, 6e9), (0.9, 6.2e9)), qubits_lists=["Q1", "Q1"])
    assert update == {"gate.R.Q1.params.freq_0": 6e9, "gate.R.Q1.params.freq_1": 6.2e9}


def test_the_default_name_list_is_made_once_and_never_changed():
    default = s21multi_update.__defaults__[-1]
    s21multi_update(peaks((0.9, 6e9)))
    assert s21multi_update.__defaults__[-1] is default
    assert default == [f"Q{i}" for i in range(1, 14)]


def test_s21multi_update_leaks_nothing(quiet):
    result = peaks((0.9, 6e9), (0.95, 4e9), (0.2, 6.5e9), (0.9, 6.6e9))
    assert_no_leak(lambda: s21multi_update(result), calls=1000)
    assert_no_leak(lambda: s21multi_update(result, top_n=0), calls=1000)
    assert_no_leak(lambda: s21multi_update(peaks((0.9, 6e9)), qubits_lists=[[1]]), calls=1000)


def test_s21multi_update_keeps_no_references(references_kept):
    names = [f"Q{i}" for i in range(3)]
    position, conf, freq, low = float("12"), float("0.9"), float("6e9"), float("4e9")
    result = analysis([position, position, position], [conf, conf, conf], [freq, low, freq])
    references_kept(lambda: s21multi_update(result, qubits_lists=names), *names, position, conf, freq, low)
