"""The module tervane.analysis.update: its imports and its functions."""

import inspect

import pytest

import tervane.analysis.update as update
import tervane.analysis.utils as utils
from support import run_python

LONG_FILE_IDX = "file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）"
STANDARD = "(data_converted, result: dict, file_idx: int = 0, conf_threshold: float = 0.7)"


def doc(*lines, returns=None):
    """A doc string: the summary and "Args:" under a line break, then the arguments."""
    text = "\n    " + lines[0] + "\n    Args:\n" + "".join(f"        {line}\n" for line in lines[1:])
    if returns is not None:
        text += f"    Returns:\n        {returns}\n"
    return text + "    "


FUNCTIONS = {
    "optpipulse_update": (STANDARD, doc("根据OptPi脉冲分析结果更新量子比特AMP参数", "data_converted: optpipulse_convert转换后的实验数据",
                                      "result: 服务器返回的OptPi分析结果", LONG_FILE_IDX, "conf_threshold: 置信度阈值")),
    "drag_update": (STANDARD, doc("根据Drag脉冲分析结果更新量子比特beta参数", "data_converted: drag_convert转换后的实验数据",
                                "result: 服务器返回的Drag分析结果", LONG_FILE_IDX, "conf_threshold: 置信度阈值")),
    "s21_update": (STANDARD, doc("根据S21PEAK波谷检测结果更新量子比特读取腔的频率参数", "data_converted: s21_convert转换后的实验数据",
                               "result: 服务器返回的S21PEAK分析结果（波谷检测）", LONG_FILE_IDX, "conf_threshold: 置信度阈值")),
    "spectrum_update": (
        "(data_converted, result: dict, file_idx: int = 0, conf_threshold: float = 0.7, top_n: int = 3)",
        doc("根据SPECTRUM峰值检测结果，更新量子比特的频率参数", "data_converted: spectrum_convert转换后的实验数据",
            "result: 服务器返回的SPECTRUM分析结果", LONG_FILE_IDX, "conf_threshold: 置信度阈值", "top_n: 备选的最有可能的几个峰值"),
    ),
    "ramsey_update": (
        "(data_converted, result: dict, file_idx: int = 0, conf_threshold: float = 0.8, "
        "rotate_freq: float = 2000000.0)",
        doc("根据Ramsey实验的分析结果更新量子比特R门共振频率参数", "data_converted: ramsey_convert转换后的实验数据",
            "result: 服务器返回的ramsey分析结果", LONG_FILE_IDX, "conf_threshold: 置信度阈值（默认0.8）",
            "rotate_freq: Ramsey实验预设的rotate频率（Hz，默认2e6）"),
    ),
    "singleshot_update": (
        "(data_converted, result: dict, file_idx: int = 0, visibility_threshold: float = 0.1)",
        doc("根据Scatter实验结果更新量子比特测量参数（threshold/phi）", "data_converted: scatter_convert转换后的实验数据",
            "result: 服务器返回的Scatter结果", LONG_FILE_IDX, "visibility_threshold: 分离度阈值（测试效果用的0.10，实际这太小了）",
            returns="dict: 更新字典 {参数路径: 目标值}"),
    ),
    "s21multi_update": (
        "(result: dict, file_idx: int = 0, conf_threshold: float = 0.8, top_n: int = 13, MIN_FREQ: float = 5000000000, "
        "MAX_FREQ: float = 7000000000, qubits_lists: list = ['Q1', 'Q2', 'Q3', 'Q4', 'Q5', 'Q6', 'Q7', 'Q8', 'Q9', "
        "'Q10', 'Q11', 'Q12', 'Q13'])",
        doc("处理S21全扫描的多峰数据，更新读取腔频率参数", "result (dict): 服务器返回的S21全扫描结果，需包含results/result字段",
            "file_idx (int): 处理第几个文件的结果（默认0，单文件场景）", "conf_threshold (float): 置信度阈值，范围[0,1]（默认0.8）",
            "top_n (int): 最大更新数量（默认13）", "MIN_FREQ (float): 频率最小值（Hz）", "MAX_FREQ (float): 频率最大值（Hz）",
            "qubits_lists (list): 比特名称列表，如['Q1','Q2',...,'Q13']", returns="dict: 更新字典 {参数路径: 频率值(Hz)}"),
    ),
    "powershift_update": (
        "(data_converted, result: dict, file_idx: int = 0, conf_threshold: float = 0.5, base_amp: float = 0.05)",
        doc("基于S21功率扫描（s21vsamp）结果更新腔/比特的AMP振幅参数", "data_converted: s21_convert转换后的数据",
            "result: 服务器返回的分析结果", "file_idx: 处理第几个文件结果（默认0）", "conf_threshold: 置信度阈值（默认0.5）",
            "base_amp: 检测到的结果不符合要求时候的经验值（0.05）", returns="dict: 更新字典 {gate.R.比特名.params.amp: 目标振幅值}"),
    ),
    "rabi_update": (STANDARD, doc("根据Rabi实验结果更新量子比特R.amp参数", "data_converted: 转换后数据",
                                "result: 服务器返回的Rabi分析结果", "file_idx: 文件索引（默认0）", "conf_threshold: 置信度阈值")),
    "delta_update": (STANDARD, doc("根据Delta实验分析结果更新量子比特delta参数  （待测试）", "data_converted: delta_convert转换后的实验数据",
                                 "result: 服务器返回的Delta分析结果", "file_idx: 处理第几个文件的结果（默认0）",
                                 "conf_threshold: 置信度阈值", returns="dict: 更新字典 {gate.R.比特名.params.delta: 目标delta值}")),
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
        "print(names.index('tervane.analysis.utils') < names.index('tervane.analysis.update'))\n"
        "print('virelle' in sys.modules)"
    )
    assert done.stdout.split() == ["True", "False"], done.stderr


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_doc_string(name):
    function = getattr(update, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "tervane.analysis.update" and function.__name__ == name


def test_min_and_max_freq_defaults_are_integers():
    defaults = inspect.signature(update.s21multi_update).parameters
    assert [type(defaults[name].default) for name in ("MIN_FREQ", "MAX_FREQ")] == [int, int]
