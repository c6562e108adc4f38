"""The native function type: binding, introspection and decorators, checked
against Python functions with the same parameters."""

import abc
import functools
import gc
import inspect
import pickle
import weakref

import pytest

from support import assert_no_leak


def all_kinds(a, b=2, *args, c, d=4, **kwargs):
    return (a, b, args, c, d, kwargs)


def pair(a, b):
    return (a, b)


def annotated(x: int, y: str = "s") -> list:
    return (x, y)


def keyword_only(a, *, k):
    return (a, k)


def triple(a, b, c):
    return (a, b, c)


PYTHON = {f.__name__: f for f in (pair, all_kinds, annotated, keyword_only, triple)}


def outcome(function, args, kwargs):
    try:
        return ("returned", function(*args, **kwargs))
    except TypeError as error:
        # Python names the function by its qualified name; so does the native one.
        return ("raised", str(error).replace("test_function.", ""))


CALLS = [
    ("pair", (1, 2), {}),
    ("pair", (1,), {"b": 2}),
    ("pair", (), {"b": 2, "a": 1}),
    ("pair", (1,), {}),
    ("pair", (), {}),
    ("pair", (1, 2, 3), {}),
    ("pair", (1, 2, 3, 4), {}),
    ("pair", (1,), {"a": 2}),
    ("pair", (1, 2), {"c": 3}),
    ("pair", (1, 2), {"b": 3}),
    ("all_kinds", (1,), {"c": 3}),
    ("all_kinds", (1, 2, 3, 4), {"c": 5, "z": 6}),
    ("all_kinds", (), {"a": 1, "c": 2, "d": 3, "e": 4}),
    ("all_kinds", (1,), {}),
    ("all_kinds", (), {}),
    ("all_kinds", (1,), {"b": 1, "c": 1, "args": 5}),
    ("annotated", (1, 2, 3), {}),
    ("annotated", (1, 2, 3, 4), {"z": 1}),
    ("keyword_only", (1, 2), {"k": 3}),
    ("keyword_only", (1, 2, 3), {}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (1,), {}),
    ("keyword_only", (), {"k": 1}),
    ("triple", (), {}),
    ("triple", (1,), {}),
    ("triple", (), {"b": 1}),
]


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_binding_matches_python(runtime, name, args, kwargs):
    assert outcome(getattr(runtime, name), args, kwargs) == outcome(PYTHON[name], args, kwargs)


def test_keywords_must_be_strings(runtime):
    assert outcome(runtime.pair, (1,), {1: 2}) == outcome(pair, (1,), {1: 2})


def test_introspection_attributes(runtime):
    f = runtime.all_kinds
    assert (f.__name__, f.__qualname__, f.__module__) == ("all_kinds", "all_kinds", "_tervane_runtime_test")
    assert f.__doc__ == "Every kind of parameter."
    assert runtime.pair.__doc__ is None
    assert f.__defaults__ == (2,)
    assert f.__kwdefaults__ == {"d": 4}
    assert runtime.pair.__defaults__ is None and runtime.pair.__kwdefaults__ is None
    assert f.__globals__ is vars(runtime)
    assert runtime.annotated.__annotations__ == {"x": int, "y": str, "return": list}
    assert f.__annotations__ == {}
    assert callable(f) and inspect.isroutine(f)
    assert repr(f).startswith("<function all_kinds at 0x")


def test_signature_matches_python(runtime):
    assert inspect.signature(runtime.all_kinds) == inspect.signature(all_kinds)
    assert str(inspect.signature(runtime.annotated)) == "(x: int, y: str = 's') -> list"


def test_signature_follows_reassigned_defaults(runtime):
    f = runtime.annotated
    saved = f.__defaults__
    try:
        f.__defaults__ = ("t",)
        assert str(inspect.signature(f)) == "(x: int, y: str = 't') -> list"
        assert f(1) == (1, "t")
        f.__defaults__ = None
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
            f(1)
    finally:
        f.__defaults__ = saved


@pytest.mark.parametrize(
    "attribute,value,message",
    [
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (1,), "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
    ],
)
def test_attribute_types_are_checked_as_python_checks_them(runtime, attribute, value, message):
    def python():
        pass

    for function in (python, runtime.pair):
        with pytest.raises(TypeError, match=f"^{message}$"):
            setattr(function, attribute, value)


def test_mutable_default_is_made_once(runtime):
    first = runtime.remember("a")
    second = runtime.remember("b")
    assert first is second is runtime.remember.__defaults__[0]
    assert first[-2:] == ["a", "b"]


def test_functools_wraps_both_ways(runtime):
    @functools.wraps(runtime.pair)
    def wrapper(*args, **kwargs):
        return runtime.pair(*args, **kwargs)

    assert wrapper.__name__ == "pair" and wrapper.__wrapped__ is runtime.pair
    assert str(inspect.signature(wrapper)) == "(a, b)"

    native = runtime.all_kinds
    saved = dict(native.__dict__)
    try:
        functools.update_wrapper(native, pair)
        assert native.__wrapped__ is pair and native.__name__ == "pair"
    finally:
        native.__name__ = native.__qualname__ = "all_kinds"
        native.__doc__ = "Every kind of parameter."
        native.__module__ = "_tervane_runtime_test"
        native.__dict__.clear()
        native.__dict__.update(saved)


def test_abstractmethod_and_method_binding(runtime):
    class Base(abc.ABC):
        method = runtime.pair
        abstract = abc.abstractmethod(runtime.raise_value_error)

    assert runtime.raise_value_error.__isabstractmethod__ is True
    with pytest.raises(TypeError, match="abstract"):
        Base()

    class Concrete(Base):
        def abstract(self):
            return None

    obj = Concrete()
    assert obj.method(5) == (obj, 5)
    assert Concrete.method is runtime.pair
    assert str(inspect.signature(obj.method)) == "(b)"
    del runtime.raise_value_error.__dict__["__isabstractmethod__"]


def test_weakref_and_pickle_by_name(runtime):
    assert weakref.ref(runtime.pair)() is runtime.pair
    assert pickle.loads(pickle.dumps(runtime.pair)) is runtime.pair


def test_recursion_is_bounded(runtime):
    def again():
        return runtime.call_keyword(lambda value, key: again(), 1, 2)

    with pytest.raises(RecursionError):
        again()


@pytest.mark.parametrize(
    "call,raises",
    [
        (lambda f: f.pair(1, 2), None),
        (lambda f: f.pair(b=2, a=1), None),
        (lambda f: f.all_kinds(1, 2, 3, c=4, e=5), None),
        (lambda f: f.remember.__signature__, None),
        (lambda f: f.pair(1), TypeError),
        (lambda f: f.pair(1, 2, 3), TypeError),
        (lambda f: f.pair(1, c=2), TypeError),
        (lambda f: f.raise_value_error("boom"), ValueError),
        (lambda f: f.closure_over([])(), None),
    ],
)
def test_calls_leak_nothing(runtime, call, raises):
    assert_no_leak(lambda: call(runtime), raises=raises)


def test_leak_check_sees_a_leak():
    sink = []
    with pytest.raises(AssertionError, match="grow with every round"):
        assert_no_leak(lambda: sink.append(object()))


class Holder:
    """An object that a native closure captures and that holds the closure in turn."""


def test_a_captured_object_is_seen_by_the_collector(runtime):
    holder = Holder()
    holder.read = runtime.closure_over(holder)
    assert holder.read() is holder
    assert (holder,) in gc.get_referents(holder.read)
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("make", [lambda f: f.closure_over(Holder()), lambda f: f.global_reader()],
                         ids=["captured", "global"])
def test_a_function_the_collector_cleared_fails_cleanly(runtime, make):
    function = make(runtime)
    runtime.clear_function(function)
    with pytest.raises(ReferenceError, match=r"^\w+\(\) was cleared by the garbage collector$"):
        function()
