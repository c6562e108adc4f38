"""The module tervane.analysis.update: its imports and its functions."""

import inspect

import pytest

import tervane.analysis.update as update
import tervane.analysis.utils as utils
from support import run_python

FUNCTIONS = {
    "ramsey_update": (
        "(data_converted, result: dict, file_idx: int = 0, conf_threshold: float = 0.8, rotate_freq: float = 2000000.0)",
        "\n    根据Ramsey实验的分析结果更新量子比特R门共振频率参数\n    Args:\n"
        "        data_converted: ramsey_convert转换后的实验数据\n        result: 服务器返回的ramsey分析结果\n"
        "        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）\n"
        "        conf_threshold: 置信度阈值（默认0.8）\n        rotate_freq: Ramsey实验预设的rotate频率（Hz，默认2e6）\n    ",
    ),
}


def test_module_imports_then_defines_its_functions_in_order():
    names = [name for name in vars(update) if not name.startswith("__")]
    imported = ["query_param", "update_param", "validate_result", "select_best_by_conf", "validate_list_bounds",
                "validate_numeric_range"]
    assert names == ["logging", "np", *imported, *FUNCTIONS]
    assert all(getattr(update, name) is getattr(utils, name) for name in imported)
    assert update.__doc__ is None


def test_loading_update_loads_utils_first():
    done = run_python(
        "import sys, tervane.analysis.update\n"
        "names = [n for n in sys.modules if n.startswith('tervane.analysis.')]\n"
        "print(names.index('tervane.analysis.utils') < names.index('tervane.analysis.update'), 'virelle' in sys.modules)"
    )
    assert done.stdout.split() == ["True", "False"], done.stderr


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_doc_string(name):
    function = getattr(update, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "tervane.analysis.update" and function.__name__ == name
