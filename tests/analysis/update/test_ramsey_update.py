"""ramsey_update: the drive frequency from the fitted precession frequency."""

import copy
import math

import numpy as np
import pytest

from support import assert_no_leak
from tervane.analysis.update import ramsey_update

TWO_PI = 2 * math.pi


def converted(*qubits):
    return {"image": {q: (np.linspace(0, 1e-6, 5), np.zeros(5)) for q in qubits}}


def analysis(**file_result):
    return {"results": [dict({"status": "success"}, **file_result)]}


def fit(f_precession, r2=0.95):
    """Fit parameters and R² of a qubit whose precession frequency is f_precession Hz."""
    return [0.5, 0.1, 2e-5, TWO_PI * f_precession], r2


def ramsey(qubits, fits, **kwargs):
    params, r2 = zip(*fits) if fits else ((), ())
    return ramsey_update(converted(*qubits), analysis(params_list=list(params), r2_list=list(r2)), **kwargs)


def test_main_path_logs_w_and_the_update(log):
    assert ramsey(["Q1"], [fit(2.15e6)]) == {"gate.R.Q1.params.frequency": pytest.approx(4.00015e9, abs=1e-3)}
    assert log() == [
        ("INFO", "Q1 拟合参数 | w=1.35e+07rad/s"),
        ("INFO", "Ramsey更新 | 比特：Q1 | 实际进动频率：2.150000MHz | 频率偏差：150.000kHz | "
                 "原始频率：4.00000000GHz | 最终频率：4.00015000GHz | 拟合优度：R²=0.9500"),
    ]


def test_precession_below_the_rotation_gives_a_negative_deviation(log):
    assert ramsey(["Q1"], [fit(1.9e6)]) == {"gate.R.Q1.params.frequency": pytest.approx(3.9999e9, abs=1e-3)}
    assert "频率偏差：-100.000kHz" in log()[-1][1]


def test_numpy_fit_parameters_format_as_python_would(log):
    params = np.array([0.5, 0.1, 2e-5, TWO_PI * 2.15e6])
    update = ramsey_update(converted("Q1"), analysis(params_list=[params], r2_list=[np.float32(0.95)]))
    assert update == {"gate.R.Q1.params.frequency": pytest.approx(4.00015e9, abs=1e-3)}
    assert [line for _, line in log()] == [
        "Q1 拟合参数 | w=1.35e+07rad/s",
        "Ramsey更新 | 比特：Q1 | 实际进动频率：2.150000MHz | 频率偏差：150.000kHz | "
        "原始频率：4.00000000GHz | 最终频率：4.00015000GHz | 拟合优度：R²=0.9500",
    ]


def test_rotate_freq_zero_stores_the_whole_precession_frequency():
    update = ramsey(["Q1"], [fit(2.15e6)], rotate_freq=0)
    assert update == {"gate.R.Q1.params.frequency": pytest.approx(4002150000.0, abs=1e-3)}


@pytest.mark.parametrize(
    "rotate_freq,line",
    [
        (-1.0, "rotate_freq超出范围[0, inf]：-1.0"),
        (float("nan"), "rotate_freq超出范围[0, inf]：nan"),
        (None, "rotate_freq类型错误：<class 'NoneType'>，期望数值"),
        ("2e6", "rotate_freq类型错误：<class 'str'>，期望数值"),
    ],
)
def test_a_bad_rotate_freq_stops_before_the_result_is_read(log, rotate_freq, line):
    assert ramsey_update(converted("Q1"), "not even a mapping", rotate_freq=rotate_freq) == {}
    assert log() == [("ERROR", line)]


@pytest.mark.parametrize(
    "file_result,file_idx,line",
    [
        ({"status": "failed"}, 0, "第0个文件拟合失败，status=failed"),
        ({}, 0, "第0个文件拟合失败，status=None"),
        ({"status": "success"}, 1, "Ramsey file_idx=1 越界，有效范围0~0"),
    ],
)
def test_failed_analysis_or_missing_file_gives_one_error_line(log, file_result, file_idx, line):
    result = {"results": [dict(file_result, params_list=[fit(2e6)[0]], r2_list=[0.99])]}
    assert ramsey_update(converted("Q1"), result, file_idx=file_idx) == {}
    assert log() == [("ERROR", line)]


@pytest.mark.parametrize(
    "r2,line",
    [
        (0.7999, "Q1 拟合优度R²0.7999 < 0.8，跳过更新"),
        (float("nan"), "Q1 拟合优度R²nan < 0.8，跳过更新"),
        (np.float64("nan"), "Q1 拟合优度R²nan < 0.8，跳过更新"),
    ],
)
def test_r2_below_the_threshold_or_nan_skips_the_qubit(log, r2, line):
    assert ramsey(["Q1", "Q2"], [fit(2.1e6, r2), fit(2.1e6)]) == {"gate.R.Q2.params.frequency": pytest.approx(4.0001e9)}
    assert log()[0] == ("WARNING", line)


def test_r2_equal_to_the_threshold_updates():
    assert list(ramsey(["Q1"], [fit(2.1e6, 0.6)], conf_threshold=0.6)) == ["gate.R.Q1.params.frequency"]


@pytest.mark.parametrize(
    "params,line",
    [
        ([1.0, 2.0, 3.0], "Q1 拟合参数格式错误，无法提取w | params=[1.0, 2.0, 3.0]"),
        ([0, 0, 0, "fast"], "Q1 拟合参数格式错误，无法提取w | params=[0, 0, 0, 'fast']"),
    ],
)
def test_fit_parameters_without_a_usable_w_skip_the_qubit(log, params, line):
    result = analysis(params_list=[params, fit(2.1e6)[0]], r2_list=[0.9, 0.9])
    assert list(ramsey_update(converted("Q1", "Q2"), result)) == ["gate.R.Q2.params.frequency"]
    assert log()[0] == ("ERROR", line)


@pytest.mark.parametrize("params,error", [(None, TypeError), ({0: 1.0}, KeyError), ([0, 0, 0, None], TypeError)])
def test_other_errors_of_the_extraction_reach_the_caller(params, error):
    with pytest.raises(error):
        ramsey_update(converted("Q1"), analysis(params_list=[params], r2_list=[0.9]))


@pytest.mark.parametrize(
    "w,shown",
    [(0, "0.00e+00"), (-5.0, "-5.00e+00"), (float("nan"), "nan"), (float("inf"), "inf"), (np.float64("-inf"), "-inf")],
)
def test_w_not_positive_and_finite_skips_after_its_info_line(log, w, shown):
    assert ramsey_update(converted("Q1"), analysis(params_list=[[0, 0, 0, w]], r2_list=[0.9])) == {}
    assert log() == [("INFO", f"Q1 拟合参数 | w={shown}rad/s"), ("WARNING", f"Q1 参数物理异常 | w={shown}rad/s | 跳过更新")]


def test_qubits_beyond_the_lists_are_skipped_with_the_bounds_warning(log):
    update = ramsey(["Q1", "Q2", "Q3"], [fit(2.1e6), fit(2.2e6)])
    assert list(update) == ["gate.R.Q1.params.frequency", "gate.R.Q2.params.frequency"]
    assert log()[-1] == ("WARNING", "Q3 无匹配的Ramsey结果（params_list索引越界）")


def test_a_result_without_r2_list_skips_every_qubit(log):
    result = analysis(params_list=[fit(2.1e6)[0], fit(2.1e6)[0]])
    assert ramsey_update(converted("Q1", "Q2"), result) == {}
    assert log() == [("WARNING", f"{q} 无匹配的Ramsey结果（r2_list索引越界）") for q in ("Q1", "Q2")]


@pytest.mark.parametrize(
    "data_converted,keys",
    [
        ({}, []),
        ({"image": ["Q2", "Q1"]}, ["gate.R.Q2.params.frequency", "gate.R.Q1.params.frequency"]),
        ({"image": ["Q1", "Q1"]}, ["gate.R.Q1.params.frequency"]),
    ],
    ids=["no-image", "list-of-names", "repeated-name"],
)
def test_qubit_names_come_from_the_image(data_converted, keys):
    update = ramsey_update(data_converted, analysis(params_list=[fit(2.1e6)[0], fit(2.3e6)[0]], r2_list=[0.9, 0.9]))
    assert list(update) == keys
    if keys == ["gate.R.Q1.params.frequency"]:  # the later entry wins
        assert update[keys[0]] == pytest.approx(4.0003e9)


def test_inputs_are_left_unchanged():
    record, result = converted("Q1", "Q2"), analysis(params_list=[fit(2.1e6)[0], [1]], r2_list=[0.9, 0.1])
    before = copy.deepcopy((record, result))
    ramsey_update(record, result)
    assert repr((record, result)) == repr(before)


def test_ramsey_update_leaks_nothing(quiet):
    record, result = converted("Q1", "Q2", "Q3"), analysis(params_list=[fit(2.1e6)[0], [1.0]], r2_list=[0.9, 0.9])
    assert_no_leak(lambda: ramsey_update(record, result), calls=1000)
    unusable = analysis(params_list=[None], r2_list=[0.9])
    assert_no_leak(lambda: ramsey_update(record, unusable), calls=1000, raises=TypeError)
    assert_no_leak(lambda: ramsey_update(record, result, rotate_freq=-1.0), calls=1000)


def test_ramsey_update_keeps_no_references(references_kept):
    names = [f"Q{i}" for i in range(4)]
    w, r2, rotate_freq = float("1.3e7"), float("0.95"), float("2e6")
    params = [[0.5, 0.1, 2e-5, w], [1.0], [0, 0, 0, float("-1")], [0, 0, 0, w]]
    result = analysis(params_list=params, r2_list=[r2, r2, r2, float("0.1")])
    record = {"image": dict.fromkeys(names)}
    references_kept(lambda: ramsey_update(record, result, 0, 0.8, rotate_freq), *names, w, r2, rotate_freq, *params)
    unusable = analysis(params_list=[[0, 0, 0, [w]]], r2_list=[r2])
    references_kept(lambda: ramsey_update(record, unusable), w, r2, raises=TypeError)
