"""Result access and validation: the FileResult, the best candidate, bounds and ranges."""

import inspect

import numpy as np
import pytest

import tervane.analysis.utils as utils
from support import assert_no_leak, run_python

A, B = {"status": "success"}, {"status": "failed"}


def test_module_imports_then_defines_its_eight_functions():
    names = [name for name in vars(utils) if not name.startswith("__")]
    assert names == ["os", "np", "pickle", "logging", "get_pkl_content", "update_param", "query_param",
                     "_get_results_list", "validate_result", "select_best_by_conf", "validate_list_bounds",
                     "validate_numeric_range"]
    assert utils.np is np and utils.__doc__ is None


def test_importing_tervane_alone_loads_no_numpy():
    done = run_python("import sys, tervane; print('numpy' in sys.modules, 'tervane.analysis.utils' in sys.modules)")
    assert done.stdout.split() == ["False", "False"], done.stderr


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("get_pkl_content", "(pkl_file_path)", "\n    读取你的PKL文件（包含上述复杂结构）\n    "),
        ("update_param", "(key: str, value)", "更新指定key的参数值"),
        ("query_param", "(key: str)", "查询指定key的参数"),
        ("_get_results_list", "(result: dict, exp_name: str, keys: tuple[str, ...])", None),
        ("validate_result", "(result: dict, file_idx: int, exp_name: str)", "验证result格式并返回指定索引的结果"),
        ("select_best_by_conf", "(params: list, confs: list)", "选择置信度最高的参数，返回(best_param, best_conf, best_idx)"),
        ("validate_list_bounds", "(idx: int, lists: dict, qubit: str, context: str)",
         "\n    检查索引是否在所有列表范围内\n    Args:\n        idx: 索引值\n        lists: 字典 {列表名: 列表对象}\n"
         "        qubit: 比特名称\n        context: 上下文描述（用于日志）\n    Returns:\n"
         "        bool: True=有效, False=越界\n    "),
        ("validate_numeric_range", "(value, min_val, max_val, param_name: str, allow_none: bool = False)",
         "\n    校验数值是否在指定范围内\n    Args:\n        value: 待校验值\n        min_val: 最小值\n"
         "        max_val: 最大值\n        param_name: 参数名称\n        allow_none: 是否允许None\n    Returns:\n"
         "        bool: True=有效, False=无效\n    "),
    ],
)
def test_signatures_and_doc_strings(name, signature, doc):
    function = getattr(utils, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "tervane.analysis.utils"


@pytest.mark.parametrize(
    "result,file_idx,expected,lines",
    [
        ({"results": [A, B]}, 1, B, []),
        ({"result": [A]}, 0, A, []),
        ({"results": None, "result": [A]}, 0, None, ["X结果格式错误，无有效results/result字段"]),
        ({"other": [A]}, 0, None, ["X结果格式错误，无有效results/result字段"]),
        ({"results": (A,)}, 0, None, ["X结果格式错误，results字段类型：<class 'tuple'>，期望list"]),
        ({"results": "AB", "result": [A]}, 0, None, ["X结果格式错误，results字段类型：<class 'str'>，期望list"]),
        ([A], 0, None, ["X结果格式错误，result类型：<class 'list'>，期望dict"]),
        ({"results": [A, B]}, -1, None, ["X file_idx=-1 越界，有效范围0~1"]),
        ({"results": [A, B]}, 2, None, ["X file_idx=2 越界，有效范围0~1"]),
        ({"results": []}, 0, None, ["X file_idx=0 越界，有效范围0~-1"]),
    ],
)
def test_validate_result(log, result, file_idx, expected, lines):
    assert utils.validate_result(result, file_idx, "X") is expected
    assert log() == [("ERROR", line) for line in lines]


def test_results_list_is_the_results_own_list_and_subclasses_count(log):
    class Mapping(dict):
        pass

    class Files(list):
        pass

    files = Files([A])
    assert utils._get_results_list(Mapping(result=files), "X", ("results", "result")) is files
    assert utils._get_results_list({}, "X", ("a", "b", "c")) is None
    assert log() == [("ERROR", "X结果格式错误，无有效a/b/c字段")]


def test_validate_result_with_a_non_integer_index_raises():
    with pytest.raises(TypeError):
        utils.validate_result({"results": [A]}, "0", "X")


@pytest.mark.parametrize(
    "params,confs,expected",
    [
        ([1.0, 2.0, 3.0], [0.9, 0.95, 0.95], (2.0, 0.95, 1)),
        (["a", "b"], (0.2, 0.1), ("a", 0.2, 0)),
        ([], [0.9], (None, None, None)),
        ([1.0], [], (None, None, None)),
        (None, [0.9], (None, None, None)),
        ([None], [0.9], (None, 0.9, 0)),
    ],
)
def test_select_best_by_conf(log, params, confs, expected):
    assert utils.select_best_by_conf(params, confs) == expected
    assert log() == []


@pytest.mark.parametrize(
    "params,confs,error",
    [([1.0], [0.2, 0.9], IndexError), ([1.0], {0.9: 1}, AttributeError), ([1.0, 2.0], [0.5, "x"], TypeError)],
)
def test_select_best_by_conf_lets_the_interpreters_errors_through(params, confs, error):
    with pytest.raises(error):
        utils.select_best_by_conf(params, confs)


@pytest.mark.parametrize(
    "idx,lists,expected,lines",
    [
        (2, {"a": [1, 2, 3], "b": [1]}, False, ["Q1 无匹配的OptPi结果（b索引越界）"]),
        (0, {"a": [], "b": []}, False, ["Q1 无匹配的OptPi结果（a索引越界）"]),
        (-1, {"a": [1, 2, 3], "b": [1]}, True, []),
        (0, {}, True, []),
    ],
)
def test_validate_list_bounds(log, idx, lists, expected, lines):
    assert utils.validate_list_bounds(idx, lists, "Q1", "OptPi") is expected
    assert log() == [("WARNING", line) for line in lines]


def test_validate_list_bounds_needs_lengths():
    with pytest.raises(TypeError):
        utils.validate_list_bounds(0, {"a": 5}, "Q1", "OptPi")


@pytest.mark.parametrize(
    "value,bounds,allow_none,expected,line",
    [
        (1, (1, 1), False, True, None),
        (True, (0, 1), False, True, None),
        (np.float64(0.5), (0, 1), False, True, None),
        (None, (0, 1), True, True, None),
        ("5", (0, 1), False, False, "x类型错误：<class 'str'>，期望数值"),
        (None, (0, 1), False, False, "x类型错误：<class 'NoneType'>，期望数值"),
        (np.int64(1), (0, 1), False, False, "x类型错误：<class 'numpy.int64'>，期望数值"),
        (float("nan"), (0, 1), False, False, "x超出范围[0, 1]：nan"),
        (2, (0, 1), False, False, "x超出范围[0, 1]：2"),
        (-1.0, (0, float("inf")), False, False, "x超出范围[0, inf]：-1.0"),
    ],
)
def test_validate_numeric_range(log, value, bounds, allow_none, expected, line):
    assert utils.validate_numeric_range(value, *bounds, "x", allow_none) is expected
    assert log() == ([] if line is None else [("ERROR", line)])


def test_validate_numeric_range_with_incomparable_bounds_raises():
    with pytest.raises(TypeError):
        utils.validate_numeric_range(1, "0", 2, "x")


@pytest.mark.parametrize(
    "operation,raises",
    [
        (lambda: utils.validate_result({"results": [A, B]}, 1, "X"), None),
        (lambda: utils.validate_result({"results": (A,)}, 0, "X"), None),
        (lambda: utils.validate_result({"results": [A]}, 5, "X"), None),
        (lambda: utils.select_best_by_conf([1.0, 2.0], [0.1, 0.9]), None),
        (lambda: utils.select_best_by_conf([1.0], [0.2, 0.9]), IndexError),
        (lambda: utils.validate_list_bounds(2, {"a": [1, 2, 3], "b": [1]}, "Q1", "X"), None),
        (lambda: utils.validate_numeric_range("5", 0, 1, "x"), None),
    ],
)
def test_utilities_leak_nothing(quiet, operation, raises):
    assert_no_leak(operation, raises=raises)


def test_utilities_keep_no_references(references_kept):
    a, b, name = {"k": 1}, {"k": 2}, "".join(["Q", "1"])
    params, confs = [float("1.5"), float("2.5")], [float("0.1"), float("0.9")]
    references_kept(lambda: utils.validate_result({"results": [a, b]}, 1, name), a, b, name)
    references_kept(lambda: utils.select_best_by_conf(params, confs), *params, *confs)
    references_kept(lambda: utils.validate_list_bounds(2, {name: params}, name, name), name, params)
    references_kept(lambda: utils.validate_numeric_range(confs[0], 0, confs[1], name), *confs, name)
