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
