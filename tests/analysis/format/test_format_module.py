"""The module tervane.analysis.format: what loading it binds, doc strings, aliases."""

import inspect

import numpy as np
import pytest

import tervane.analysis.format as fmt
from format_records import record
from support import run_python

CONVERTERS = [
    "optpipulse_convert", "delta_convert", "s21_convert", "nns21_convert", "s21mulit_convert", "drag_convert",
    "s21vsflux_convert", "nns21vsflux_convert", "singleshot_convert", "nnspectrum2d_convert", "spectrum2d_convert",
    "rabicos_convert", "t1fit_convert", "ramsey_convert", "t2fit_convert", "powershift_convert", "nnspectrum_convert",
    "spectrum_convert", "rb_convert",
]
ALIASES = {"nns21_convert": "s21_convert", "nns21vsflux_convert": "s21vsflux_convert",
           "ramsey_convert": "t1fit_convert", "spectrum_convert": "nnspectrum_convert"}


def test_loading_binds_the_imports_then_the_converters_in_order():
    public = [name for name in vars(fmt) if not name.startswith("__")]
    assert public == ["logging", "np", "scipy"] + CONVERTERS
    assert fmt.np is np and fmt.__doc__ is None and not hasattr(fmt, "__all__")


def test_importing_the_package_alone_loads_no_numpy():
    done = run_python("import sys, tervane; print('numpy' in sys.modules)")
    assert done.stdout.strip() == "False", done.stderr


@pytest.mark.parametrize("name", CONVERTERS)
def test_each_converter_takes_one_result_parameter(name):
    function = getattr(fmt, name)
    assert str(inspect.signature(function)) == "(result)"
    assert function.__name__ == name and function.__module__ == "tervane.analysis.format"
    with pytest.raises(TypeError):
        function()


COMMON = (
    "    Args:\n        result (dict): 原始实验数据字典（需包含meta/data核心字段）\n"
    "    Returns:\n        dict: 符合服务器要求的格式数据\n    "
)


@pytest.mark.parametrize(
    "name,doc",
    [
        ("optpipulse_convert", "\n    将virelle格式数据转换为lorvex所需格式\n" + COMMON),
        ("s21vsflux_convert", "\n    将virelle格式数据转换为lorvex所需格式\n" + COMMON),
        ("s21mulit_convert", "\n    将virelle格式数据转换为lorvex所需格式（S21多峰，仅取第一个qubit）\n" + COMMON),
        ("spectrum2d_convert", "\n    将virelle格式数据转换为lorvex所需格式\n" + COMMON),
        (
            "t1fit_convert",
            "\n    将 virelle 格式的 T1 弛豫数据转换为 lorvex 所需格式\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含 meta/data 核心字段）\n"
            '    Returns:\n        dict: 符合服务器要求的格式数据 {"image": {qubit_name: (delay_array, population_array)}}\n    ',
        ),
        (
            "t2fit_convert",
            "\n    将 virelle 格式的 T2/Ramsey 数据转换为 lorvex 所需格式\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含 meta/data 核心字段）\n"
            '    Returns:\n        dict: 符合服务器要求的格式数据 {"image": {qubit_name: (delay_array, population_array)}}\n    ',
        ),
        (
            "powershift_convert",
            "\n    将virelle格式数据转换为lorvex所需格式\n    适配多比特场景：iq_avg最后一维为比特索引\n"
            "    Args:\n    result (dict): 原始实验数据字典（需包含meta/data核心字段）\n"
            "    Returns:\n        dict: 符合服务器要求的格式数据\n    ",
        ),
        (
            "nnspectrum_convert",
            "\n    将virelle格式数据转换为lorvex所需格式（一维频谱专用）\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含meta/data核心字段）\n"
            "    Returns:\n        dict: 服务器要求的格式数据\n    ",
        ),
        (
            "rb_convert",
            "\n    将virelle格式RB数据转换为lorvex所需格式\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含meta/data核心字段）\n"
            '    Returns:\n        dict: 符合服务器要求的格式数据 {"image": {qubit_name: [x_array, [y_main, y_ref]]}}\n    ',
        ),
        (
            "delta_convert",
            "\n    将virelle格式数据转换为delta所需格式\n    核心适配：将所有数据转为「幅值取负的实数数组」，让波峰算法识别原波谷\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含meta/data核心字段）\n"
            "    Returns:\n        dict: 符合服务器要求的格式数据（值为实数数组，适配波峰算法）\n    ",
        ),
        (
            "rabicos_convert",
            "\n    将 virelle 格式的 Rabi 幅度扫描数据转换为 lorvex 所需格式\n"
            "    Args:\n        result (dict): 原始实验数据字典（需包含 meta/data 核心字段）\n"
            '    Returns:\n        dict: 符合服务器要求的格式数据 {"image": {qubit_name: (x_array, amp_array)}}\n    ',
        ),
    ],
)
def test_doc_strings(name, doc):
    assert getattr(fmt, name).__doc__ == doc


def test_aliases_have_no_doc_and_follow_a_rebinding_of_their_target(monkeypatch):
    for alias in ALIASES:
        assert getattr(fmt, alias).__doc__ is None
    monkeypatch.setattr(fmt, "s21_convert", lambda result: ("rebound", result))
    assert fmt.nns21_convert(result=1) == ("rebound", 1)


def test_the_seventeen_names_other_modules_import():
    done = run_python(
        "from tervane.analysis.format import (optpipulse_convert, delta_convert, s21_convert, nns21_convert, "
        "drag_convert, s21vsflux_convert, nns21vsflux_convert, singleshot_convert, nnspectrum2d_convert, "
        "spectrum2d_convert, rabicos_convert, t1fit_convert, t2fit_convert, powershift_convert, "
        "nnspectrum_convert, spectrum_convert, rb_convert); print('ok')"
    )
    assert done.stdout.strip() == "ok", done.stderr


def test_ramsey_is_t1fit_with_its_texts():
    with pytest.raises(ValueError, match="^t1fit数据缺少delay轴定义$"):
        fmt.ramsey_convert(record(["Q1"], {}))


def test_aliases_return_their_targets_result_and_errors():
    data = np.exp(-0.3j * np.arange(11))[:, None] * np.ones(2)
    rec = record(["Q1", "Q2"], {"iq_avg": data}, freq=np.arange(11.0))
    ours, theirs = fmt.nns21_convert(rec)["image"], fmt.s21_convert(rec)["image"]
    assert list(ours) == list(theirs)
    for a, b in zip(ours.values(), theirs.values()):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))
    with pytest.raises(ValueError, match="^s21vsflux数据缺少freq轴定义$"):
        fmt.nns21vsflux_convert(record(["Q1"], {}))
