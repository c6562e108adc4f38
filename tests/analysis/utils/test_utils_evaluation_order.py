"""The result utilities do their Python-visible work in the order of the Python
expressions they stand for: the comparisons and lengths of a condition left to right
with its short cut, the log function found before its text is made, and the fields
of the text left to right."""

import pytest

import tervane.analysis.utils as utils
from support import asked_in_order, recorded


def out_of_range(events):
    # if file_idx < 0 or file_idx >= len(results_list):
    #     logging.error(f"{exp_name} file_idx={file_idx} 越界，有效范围0~{len(results_list) - 1}")
    results = recorded(events, "results_list", [{}, {}], "__len__")
    file_idx = recorded(events, "file_idx", 2, "__lt__", "__ge__", "__format__")
    assert utils.validate_result({"results": results}, file_idx, "X") is None


OUT_OF_RANGE = [
    "file_idx.__lt__", "results_list.__len__", "file_idx.__ge__",
    "logging.error", "file_idx.__format__", "results_list.__len__",
    "error: X file_idx=2 越界，有效范围0~1",
]


def negative(events):
    # file_idx < 0 holds: the length is not taken for the test, only for the text
    results = recorded(events, "results_list", [{}], "__len__")
    file_idx = recorded(events, "file_idx", -1, "__lt__", "__ge__", "__format__")
    assert utils.validate_result({"results": results}, file_idx, "X") is None


NEGATIVE = [
    "file_idx.__lt__",
    "logging.error", "file_idx.__format__", "results_list.__len__",
    "error: X file_idx=-1 越界，有效范围0~0",
]


def no_results_key(events):
    # for key in keys: ...; logging.error(f"{exp_name}结果格式错误，无有效{'/'.join(keys)}字段")
    keys = recorded(events, "keys", ("results", "result"), "__iter__")
    assert utils._get_results_list({}, recorded(events, "exp_name", "X", "__format__"), keys) is None


NO_RESULTS_KEY = [
    "keys.__iter__",
    "logging.error", "exp_name.__format__", "keys.__iter__",
    "error: X结果格式错误，无有效results/result字段",
]


def bounds(events):
    # for name, lst in lists.items(): if idx >= len(lst): logging.warning(f"{qubit} 无匹配的{context}结果（{name}索引越界）")
    lists = {"peaks": recorded(events, "peaks", [1, 2], "__len__"), "confs": recorded(events, "confs", [1], "__len__")}
    qubit = recorded(events, "qubit", "Q1", "__format__")
    assert utils.validate_list_bounds(recorded(events, "idx", 1, "__ge__"), lists, qubit, "S21") is False


BOUNDS = [
    "peaks.__len__", "idx.__ge__", "confs.__len__", "idx.__ge__",
    "logging.warning", "qubit.__format__", "warning: Q1 无匹配的S21结果（confs索引越界）",
]


def numeric_range(events):
    # min_val <= value <= max_val, then f"{param_name}超出范围[{min_val}, {max_val}]：{value}"
    value = recorded(events, "value", 2.0, "__ge__", "__le__", "__format__")
    name = recorded(events, "param_name", "x", "__format__")
    assert utils.validate_numeric_range(value, 0, 1, name) is False


NUMERIC_RANGE = [
    "value.__ge__", "value.__le__",
    "logging.error", "param_name.__format__", "value.__format__", "error: x超出范围[0, 1]：2.0",
]

ORDER = [
    pytest.param(out_of_range, OUT_OF_RANGE, id="validate_result-index-past-the-end"),
    pytest.param(negative, NEGATIVE, id="validate_result-negative-index"),
    pytest.param(no_results_key, NO_RESULTS_KEY, id="get_results_list-no-key"),
    pytest.param(bounds, BOUNDS, id="validate_list_bounds"),
    pytest.param(numeric_range, NUMERIC_RANGE, id="validate_numeric_range"),
]


@pytest.mark.parametrize("run, expected", ORDER)
def test_python_visible_work_runs_in_python_order(run, expected, monkeypatch):
    assert asked_in_order(run, monkeypatch, utils, "logging") == expected
