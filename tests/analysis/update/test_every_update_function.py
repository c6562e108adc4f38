"""What all ten update functions share at their two gates: a file result that is None
stops the update at once, and a NaN threshold lets nothing through."""

import math

import numpy as np
import pytest

import tervane.analysis.update as update


class Row:
    """One update function with a file result that updates qubit Q1 at the default threshold."""

    def __init__(self, name, threshold, file_result, nan_lines, before_file_result=()):
        self.function = getattr(update, name)
        self.threshold, self.file_result = threshold, file_result
        self.nan_lines, self.before_file_result = nan_lines, list(before_file_result)

    def __call__(self, result, **kwargs):
        if self.function.__name__ == "s21multi_update":
            return self.function(result, qubits_lists=["Q1"], **kwargs)
        return self.function({"image": {"Q1": ()}}, result, **kwargs)


def shared_skip(conf):
    return ("WARNING", f"Q1 置信度{conf} < nan，跳过更新")


ROWS = [
    Row("optpipulse_update", "conf_threshold", {"params": [[0.5]], "confs": [[0.9]]}, [shared_skip("0.9000")]),
    Row("drag_update", "conf_threshold",
        {"intersections_list": [[[0.1, 0.4]]], "intersections_confs_list": [[0.9]]}, [shared_skip("0.9000")]),
    Row("s21_update", "conf_threshold", {"peaks": [[0]], "confs": [[0.9]], "freqs_list": [[1e6]]},
        [shared_skip("0.9000")]),
    Row("spectrum_update", "conf_threshold", {"peaks_list": [[4.1e9]], "confidences_list": [[0.9]]},
        [shared_skip("0.9000")]),
    Row("ramsey_update", "conf_threshold",
        {"status": "success", "params_list": [[0.5, 0.1, 2e-5, 1.35e7]], "r2_list": [0.9]},
        [("WARNING", "Q1 拟合优度R²0.9000 < nan，跳过更新")]),
    Row("singleshot_update", "visibility_threshold",
        {"threshold_list": [0.5], "sep_score_list": [0.8], "phi_list": [0.1]},
        [("WARNING", "比特Q1分离度0.8000 < nan，跳过更新")]),
    Row("s21multi_update", "conf_threshold",
        {"status": "success", "peaks": [[10]], "confs": [[0.9]], "freqs_list": [[6e9]]},
        [("ERROR", "conf_threshold超出范围[0, 1]：nan")],
        before_file_result=[("INFO", "开始执行S21多峰更新")]),
    Row("powershift_update", "conf_threshold",
        {"q_list": ["Q1"], "confs": [0.9], "keypoints_list": [[[0, 0.1], [1, 0.2]]]}, [shared_skip("0.9000")]),
    Row("rabi_update", "conf_threshold", {"status": "success", "peaks": [[0.3]], "confs": [[0.9]]},
        [shared_skip("0.9000")]),
    Row("delta_update", "conf_threshold", {"params": [[0.1]], "confs": [[0.9]]}, [shared_skip("0.9000")]),
]
rows = pytest.mark.parametrize("row", ROWS, ids=[row.function.__name__ for row in ROWS])


def warnings_and_errors(lines):
    return [(level, text) for level, text in lines if level in ("WARNING", "ERROR")]


@rows
def test_the_file_result_of_each_row_updates_q1(row):
    assert any(".Q1." in key for key in row({"results": [row.file_result]}))


@rows
@pytest.mark.parametrize("key", ["results", "result"])
def test_a_file_result_that_is_none_returns_an_empty_map_and_logs_nothing_more(row, log, key):
    assert row({key: [row.file_result, None]}, file_idx=1) == {}
    assert log() == row.before_file_result


@rows
@pytest.mark.parametrize("nan", [math.nan, np.float64("nan")], ids=["float", "float64"])
def test_a_nan_threshold_lets_nothing_through(row, log, nan):
    assert row({"results": [row.file_result]}, **{row.threshold: nan}) == {}
    assert warnings_and_errors(log()) == row.nan_lines


@pytest.mark.parametrize("row", [r for r in ROWS if r.function.__name__ != "s21multi_update"],
                         ids=[r.function.__name__ for r in ROWS if r.function.__name__ != "s21multi_update"])
def test_a_threshold_of_none_raises_the_interpreters_comparison_error(row):
    with pytest.raises(TypeError, match="'<' not supported between instances of 'float' and 'NoneType'"):
        row({"results": [row.file_result]}, **{row.threshold: None})
