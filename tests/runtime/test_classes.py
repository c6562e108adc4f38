"""Classes built by the runtime: data classes, enumerations and abstract base
classes behave as the interpreter's own do, and user code subclasses them."""

import dataclasses

import pytest

from support import assert_no_leak


def test_dataclass_fields_defaults_and_post_init(runtime):
    Record = runtime.Record
    assert [(f.name, f.type) for f in dataclasses.fields(Record)] == [("x", int), ("items", list), ("label", str)]
    first, second = Record(-3), Record(x=3)
    assert first == second and first.items is not second.items
    assert repr(first) == "Record(x=3, items=[], label='r')"
    assert dataclasses.asdict(dataclasses.replace(first, label="q")) == {"x": 3, "items": [], "label": "q"}
    assert Record.__doc__ == "A record." and Record.__module__ == "_tervane_runtime_test"
    assert Record.__post_init__.__qualname__ == "Record.__post_init__"
    with pytest.raises(TypeError, match="unhashable"):
        hash(first)
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'x'"):
        Record()


def test_enum(runtime):
    Color = runtime.Color
    assert [m.name for m in Color] == ["RED", "BLUE"]
    assert Color("red") is Color.RED and Color["BLUE"] is Color.BLUE
    assert Color.RED != "red"
    assert Color.__doc__ == "Colours." and Color.__qualname__ == "Color"


def test_abstract_base_class_subclassed_in_python(runtime):
    Shape = runtime.Shape
    with pytest.raises(TypeError, match="abstract"):
        Shape()

    class Square(Shape):
        sides = 4

        def area(self):
            return 9

    class Silent(Shape):
        def __init__(self):  # never calls the base class's __init__
            self.name = "silent"

        def area(self):
            return 0

    assert Square("sq").describe() == "sq/4: 9"
    assert Square().label == "shape/4"
    assert Silent().describe() == "silent/0: 0"
    assert Shape.label.__doc__ == "Name and sides."
    assert Shape.area.__isabstractmethod__ is True


def test_records_leak_nothing(runtime):
    assert_no_leak(lambda: runtime.Record(-1) == runtime.Record(1))
    assert_no_leak(lambda: runtime.Record(), raises=TypeError)
