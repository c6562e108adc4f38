"""Fast paths that hold while objects are as they were made: each gives what the
general path gives, and the general path is taken as soon as an object changes."""

import contextlib
import dataclasses
import logging
import sys

import pytest

from support import assert_no_leak


class Base:
    pass


@pytest.mark.parametrize("change, holds", [
    (lambda cls: None, True),
    (lambda cls: setattr(cls, "extra", 1), False),
    (lambda cls: setattr(Base, "extra", 1), False),
    (lambda cls: type("Other", (Base,), {}), False),
    (lambda cls: type("Derived", (cls,), {}), False),
])
def test_class_snapshot_holds_until_the_class_or_a_base_changes(runtime, change, holds):
    cls = type("Recorded", (Base,), {})
    try:
        assert runtime.snapshot_holds(cls, lambda: change(cls)) is holds
    finally:
        if hasattr(Base, "extra"):
            del Base.extra


def test_class_snapshot_of_a_non_class_never_holds(runtime):
    assert runtime.snapshot_holds(5, lambda: None) is False


@contextlib.contextmanager
def init_calls(cls):
    """The classes whose generated __init__ ran meanwhile (seen by a profile hook)."""
    seen = []
    code = cls.__init__.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            seen.append(type(frame.f_locals["self"]))

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)


def point_class():
    @dataclasses.dataclass
    class Point:
        x: int
        items: list = dataclasses.field(default_factory=list)
        label: str = "p"

    return Point


@pytest.mark.parametrize("args", [(1,), (1, [2]), (1, [2], "q")])
def test_record_of_an_unchanged_class_is_filled_directly(runtime, args):
    Point = point_class()
    runtime.record_maker(Point)
    with init_calls(Point) as seen:
        made = runtime.make_record(Point, *args)
    assert seen == [] and type(made) is Point
    assert made == Point(*args) and list(vars(made)) == ["x", "items", "label"]
    assert made.items is not runtime.make_record(Point, 1).items
    if len(args) > 1:
        assert made.items is args[1]


def with_defaults(Point):
    Point.__init__.__defaults__ = (Point.__init__.__defaults__[0], "changed")


def with_setattr(Point):
    def __setattr__(self, name, value):
        object.__setattr__(self, name, ("set", value))

    Point.__setattr__ = __setattr__


def with_init(Point):
    generated = Point.__init__

    def __init__(self, *args):
        generated(self, *args)
        self.label = "wrapped"

    Point.__init__ = __init__


@pytest.mark.parametrize("change", [with_defaults, with_setattr, with_init])
def test_record_of_a_changed_class_is_made_by_calling_it(runtime, change):
    Point = point_class()
    runtime.record_maker(Point)
    change(Point)
    made = runtime.make_record(Point, 1)
    assert made == Point(1) and vars(made) == vars(Point(1))


def test_records_of_other_classes_and_of_classes_with_post_init_are_called(runtime):
    Point = point_class()

    class Derived(Point):
        pass

    runtime.record_maker(Point)
    with init_calls(Point) as seen:
        assert type(runtime.make_record(Derived, 1)) is Derived
    assert seen == [Derived]

    @dataclasses.dataclass
    class Checked:
        x: int

        def __post_init__(self):
            self.x = abs(self.x)

    runtime.record_maker(Checked)
    assert runtime.make_record(Checked, -3) == Checked(3)


@pytest.mark.parametrize("args", [(), (1, [], "q", "extra")])
def test_record_with_wrong_arguments_raises_the_classes_error(runtime, args):
    Point = point_class()
    runtime.record_maker(Point)
    with pytest.raises(TypeError) as called:
        Point(*args)
    with pytest.raises(TypeError) as made:
        runtime.make_record(Point, *args)
    assert str(made.value) == str(called.value)


def test_records_leak_nothing(runtime):
    Point = point_class()
    runtime.record_maker(Point)
    assert_no_leak(lambda: runtime.make_record(Point, 1))
    assert_no_leak(lambda: runtime.make_record(Point), raises=TypeError)


@pytest.fixture
def logger():
    """A logger at WARNING whose level cache already answers for INFO."""
    made = logging.getLogger("tervane.test.pristine")
    made.setLevel(logging.WARNING)
    made.isEnabledFor(logging.INFO)
    yield made
    made.setLevel(logging.NOTSET)
    made.disabled = False
    vars(made).pop("info", None)


def test_log_dropped_answers_from_the_loggers_level_cache(runtime, logger):
    assert runtime.log_dropped(logger, logging.INFO) is True
    assert runtime.log_dropped(logger, logging.ERROR) is False  # not in the cache yet
    logger.isEnabledFor(logging.ERROR)
    assert runtime.log_dropped(logger, logging.ERROR) is False  # enabled
    logger.setLevel(logging.ERROR)  # clears the cache
    assert runtime.log_dropped(logger, logging.INFO) is False
    logger.disabled = True
    assert runtime.log_dropped(logger, logging.INFO) is True
    assert runtime.log_dropped(logger, 25) is False
    assert runtime.log_dropped(object(), logging.INFO) is False


class Quiet(logging.Logger):
    def info(self, msg, *args, **kwargs):
        pass


def patched_class(monkeypatch, logger):
    monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: False)


def shadowed_method(monkeypatch, logger):
    logger.info = lambda *args: None


def subclass(monkeypatch, logger):
    monkeypatch.setattr(logger, "__class__", Quiet)


@pytest.mark.parametrize("change", [patched_class, shadowed_method, subclass])
def test_log_dropped_does_not_know_for_a_changed_logger(runtime, logger, monkeypatch, change):
    change(monkeypatch, logger)
    assert runtime.log_dropped(logger, logging.INFO) is False


def test_log_dropped_trusts_a_restored_logger_class_again(runtime, logger, monkeypatch):
    monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: False)
    assert runtime.log_dropped(logger, logging.INFO) is False
    monkeypatch.undo()
    logger.setLevel(logging.WARNING)
    logger.isEnabledFor(logging.INFO)
    assert runtime.log_dropped(logger, logging.INFO) is True


@pytest.mark.parametrize("change", [
    lambda logger: logger.setLevel(logging.INFO),
    lambda logger: logging.disable(logging.CRITICAL),
    lambda logger: setattr(logger, "disabled", True),
    lambda logger: setattr(logger, "info", lambda *args: None),
    lambda logger: setattr(logger, "__class__", Quiet),
], ids=["level", "disable", "disabled", "shadowed method", "class"])
def test_log_gate_answers_as_log_dropped_after_every_change(runtime, logger, change):
    assert runtime.gate_dropped(logger, logging.INFO) is True
    assert runtime.gate_dropped(logger, logging.INFO) is True  # remembered
    try:
        change(logger)
        logger.isEnabledFor(logging.INFO)
        assert runtime.gate_dropped(logger, logging.INFO) is runtime.log_dropped(logger, logging.INFO)
    finally:
        logging.disable(logging.NOTSET)
        logger.__class__ = logging.Logger


class XY:
    def __init__(self, x, y):
        self.x, self.y = x, y


class PropertyX:
    x = property(lambda self: "from the class")

    def __init__(self, y):
        self.y = y


class Fallback:
    def __getattr__(self, name):
        return name * 2


def test_attribute_reader_reads_what_getattr_reads(runtime):
    first, second = XY(1, 2), XY(3, 4)
    assert runtime.read_x_y(first) == (1, 2) and runtime.read_x_y(second) == (3, 4)
    first.x = 10
    assert runtime.read_x_y(first) == (10, 2)
    vars(first)["y"] = 20
    assert runtime.read_x_y(first) == (10, 20)
    first.__dict__ = {"x": 5, "y": 6}
    assert runtime.read_x_y(first) == (5, 6)
    XY.y = property(lambda self: "y of the class")
    try:
        assert runtime.read_x_y(second) == (3, "y of the class")
    finally:
        del XY.y
    assert runtime.read_x_y(PropertyX(2)) == ("from the class", 2)
    assert runtime.read_x_y(Fallback()) == ("xx", "yy")
    del second.y
    with pytest.raises(AttributeError):
        runtime.read_x_y(second)


def test_global_reader_reads_the_namespace_then_builtins(runtime):
    namespace = {"a": 1}
    assert runtime.read_globals(namespace) == (1, len)
    namespace["a"] = 2
    namespace["len"] = "shadowed"
    assert runtime.read_globals(namespace) == (2, "shadowed")
    del namespace["a"]
    with pytest.raises(NameError, match="name 'a' is not defined"):
        runtime.read_globals(namespace)


class Methods:
    def f(self):
        pass

    def g(self):
        pass


class Inherits(Methods):
    pass


class OverridesG(Methods):
    def g(self):
        pass


@pytest.mark.parametrize("make, uses", [
    (Methods, (True, True, True)),
    (Inherits, (True, True, True)),
    (OverridesG, (False, True, False)),
    (lambda: type("Unrelated", (), {"f": Methods.f, "g": Methods.g})(), (False, False, False)),
], ids=["class", "subclass", "subclass overriding g", "other class"])
def test_own_methods_tell_which_methods_an_object_still_uses(runtime, make, uses):
    runtime.own_methods(Methods)
    obj = make()
    assert (runtime.uses_own(obj, -1), runtime.uses_own(obj, 0), runtime.uses_own(obj, 1)) == uses


def test_own_methods_see_instance_attributes_and_class_changes(runtime, monkeypatch):
    runtime.own_methods(Methods)
    obj = Methods()
    assert runtime.uses_own(obj, -1)
    obj.f = print
    assert not runtime.uses_own(obj, -1)
    del obj.f
    assert runtime.uses_own(obj, -1)
    monkeypatch.setattr(Methods, "extra", 1, raising=False)
    assert not runtime.uses_own(obj, -1)
