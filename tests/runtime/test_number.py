"""The arithmetic operators on Python objects."""

import numpy as np
import pytest

from support import assert_no_leak


@pytest.mark.parametrize(
    "a,b",
    [(7, 2), (2**70, 3), (0.1, 0.2), (np.float64(1.5), 2), (4000000000.0, np.float32(0.5)), ([1], [2])],
    ids=["int", "big-int", "float", "numpy-left", "numpy-right", "list"],
)
def test_operators_are_the_interpreters(runtime, a, b):
    if isinstance(a, list):
        with pytest.raises(TypeError, match="unsupported operand type"):
            runtime.arithmetic(a, b)
        return
    results = runtime.arithmetic(a, b)
    expected = (a + b, a - b, a * b, a / b)
    assert results == expected
    assert [type(r) for r in results] == [type(e) for e in expected]


def test_division_by_zero_raises(runtime):
    with pytest.raises(ZeroDivisionError):
        runtime.arithmetic(1, 0)
    assert_no_leak(lambda: runtime.arithmetic(1, 0), raises=ZeroDivisionError)
    assert_no_leak(lambda: runtime.arithmetic(2.5, 1))


@pytest.mark.parametrize("value", [3, True, np.float32(0.5), "2.5", "nan"])
def test_as_float_is_float(runtime, value):
    result = runtime.as_float(value)
    assert type(result) is float and repr(result) == repr(float(value))


def test_as_float_of_a_non_number_raises(runtime):
    with pytest.raises(TypeError):
        runtime.as_float([1.0])
