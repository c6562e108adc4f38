"""The runtime's idioms answer what their Python forms answer, errors included."""

import collections
import os
import sys

import pytest

from support import assert_no_leak, run_python


class Mapping(collections.UserDict):
    def get(self, key, default=None):
        return ("custom", super().get(key, default))


class Sequence(collections.UserList):
    pass


@pytest.mark.parametrize("mapping, key, expected", [
    ({"a": None}, "a", None), ({}, "a", "d"), (Mapping({"a": 1}), "a", ("custom", 1))])
def test_get_or(runtime, mapping, key, expected):
    assert runtime.get_or(mapping, key, "d") == expected


def test_get_or_errors(runtime):
    with pytest.raises(TypeError, match="unhashable"):
        runtime.get_or({}, [], None)
    with pytest.raises(AttributeError, match="get"):
        runtime.get_or(None, "a", None)


def test_item_if_present(runtime):
    assert runtime.item_if_present({"a": 0}, "a") == 0 and runtime.item_if_present({}, "a") is None
    assert runtime.item_if_present(collections.OrderedDict(a=1), "a") == 1


def test_append(runtime):
    items, other = [], Sequence()
    runtime.append(items, 1)
    runtime.append(other, 2)
    assert items == [1] and other.data == [2]
    with pytest.raises(AttributeError):
        runtime.append((), 1)


def python_unpack(value):
    try:
        first, second = value
        return (first, second)
    except (TypeError, ValueError) as error:
        return (type(error), str(error))


@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: [1, 2], lambda: "ab", lambda: iter([1, 2]), lambda: (1,), lambda: (1, 2, 3), lambda: 5,
    lambda: None, lambda: {"k": 1, "l": 2}])
def test_unpack_pair_matches_python(runtime, make):
    try:
        native = runtime.unpack_pair(make())
    except (TypeError, ValueError) as error:
        native = (type(error), str(error))
    assert native == python_unpack(make())


@pytest.mark.parametrize("mapping", [{"a": 1, "b": 2, "c": 3}, collections.OrderedDict(a=1, b=2, c=3)])
def test_walks_follow_insertion_order_and_stop(runtime, mapping):
    assert runtime.walk(mapping, False) == [("a", 1), ("b", 2), ("c", 3)]
    assert runtime.walk(mapping, False, "b") == [("a", 1), ("b", 2)]
    assert runtime.walk(mapping, True, 2) == [1, 2]


def test_walk_of_a_dict_changed_meanwhile_raises(runtime):
    class Growing:
        def __eq__(self, other):
            mapping["new"] = 0
            return False

    mapping = {"a": 1}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        runtime.walk(mapping, False, Growing())


def test_call_method_with_keywords(runtime):
    class Target:
        def method(self, value, key=None):
            return (value, key)

    assert runtime.call_method(Target(), "method", 1, 2) == (1, 2)
    with pytest.raises(AttributeError, match="nothing"):
        runtime.call_method(Target(), "nothing", 1, 2)


def test_handling_sets_the_handled_exception_and_context(runtime):
    caught = KeyError("first")

    def look():
        return sys.exc_info()[1]

    assert runtime.while_handling(caught, look) is caught and sys.exc_info() == (None, None, None)

    def fail():
        raise ValueError("second")

    with pytest.raises(ValueError) as error:
        runtime.while_handling(caught, fail)
    assert error.value.__context__ is caught


def test_text_list_and_idioms_leak_nothing(runtime):
    assert runtime.text_list() == ["a", "b"]
    assert_no_leak(lambda: runtime.walk({"a": 1, "b": 2}, False))
    assert_no_leak(lambda: runtime.unpack_pair((1,)), raises=ValueError)
    assert_no_leak(lambda: runtime.while_handling(KeyError("k"), lambda: None))


# A call that fails without setting an exception is caught, and passed on, as the
# SystemError the interpreter raises for it.
NO_EXCEPTION = "error return without exception set"


def test_a_failure_without_an_exception_is_caught_as_system_error(runtime):
    error = runtime.attribute_failure(runtime.Silent(), "x")
    assert type(error) is SystemError and str(error) == NO_EXCEPTION
    assert type(runtime.attribute_failure(object(), "x")) is AttributeError


def test_an_exception_cleared_while_the_stack_unwinds_is_caught_as_system_error(runtime):
    error = runtime.failure_under_clobbering()
    assert type(error) is SystemError and str(error) == NO_EXCEPTION


def test_a_failure_without_an_exception_passed_on_reaches_the_caller(runtime):
    # Taking the missing exception and setting it again used to crash the interpreter.
    folder = os.path.dirname(runtime.__file__)
    done = run_python(
        f"import sys; sys.path.insert(0, {folder!r}); import _tervane_runtime_test as r\n"
        "try:\n"
        "    r.attribute_failure_passed_on(r.Silent(), 'x')\n"
        "except SystemError as e:\n"
        "    print(type(e).__name__, e)\n")
    assert (done.returncode, done.stdout) == (0, f"SystemError {NO_EXCEPTION}\n"), done.stderr


def test_failures_without_an_exception_leak_nothing(runtime):
    silent = runtime.Silent()
    assert_no_leak(lambda: runtime.attribute_failure(silent, "x"))
    assert_no_leak(runtime.failure_under_clobbering)
    assert_no_leak(lambda: runtime.attribute_failure_passed_on(silent, "x"), raises=SystemError)
