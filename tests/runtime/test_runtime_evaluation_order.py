"""The runtime's helpers keep the interpreter's order: fstr() formats its pieces left
to right, a log line finds its method before it formats its pieces, get_with_key()
finds mapping.get before it makes the key, and MethodOf finds a method before the
call's arguments are made."""

import collections

import pytest

from support import StandIn, recorded


def test_fstr_formats_its_pieces_left_to_right(runtime):
    events = []
    a = recorded(events, "a", 1.5, "__format__")
    b = recorded(events, "b", "x", "__repr__", "__str__")
    assert runtime.fstring(a, b) == "a=1.5 b='x' s=x f=1.5000"
    assert events == ["a.__format__", "b.__repr__", "b.__str__", "a.__format__"]


def test_a_log_line_finds_its_method_before_it_formats_its_pieces(runtime):
    events = []
    runtime.log_fields(StandIn(events, "logger"), recorded(events, "first", "1", "__format__"),
                       recorded(events, "second", "2", "__format__"))
    assert events == ["logger.info", "first.__format__", "second.__format__", "info: first=1 second=2"]


def test_a_log_line_given_one_text_passes_it_as_it_stands(runtime):
    events = []
    text = recorded(events, "text", "made earlier", "__format__")
    runtime.log(None, "info", text)  # through the logging module: the text is not formatted again
    assert events == []


@pytest.mark.parametrize("mapping, expected", [
    pytest.param(lambda events: recorded(events, "mapping", {"k": 1}, "get"), ["mapping.get", "holder.key"],
                 id="mapping-get-first"),
    pytest.param(lambda events: {"k": 1}, ["holder.key"], id="dict-key-only"),
    pytest.param(lambda events: collections.OrderedDict(k=1), ["holder.key"], id="dict-subclass"),
])
def test_get_with_key_finds_get_before_it_makes_the_key(runtime, mapping, expected):
    events = []
    assert runtime.get_with_key(mapping(events), StandIn(events, "holder", key="k")) == 1
    assert events == expected


class Called:
    """Answers its method's arguments: from the class, from the instance, or through a
    look-up of its own."""

    def method(self, value, flag=False):
        return ("class", self, value, flag)


def own_look_up(events):
    class LookingUp(Called):
        def __getattribute__(self, name):
            events.append(f"obj.{name}")
            return super().__getattribute__(name)
    return LookingUp()


def instance_attribute(events):
    obj = Called()
    obj.method = lambda value, flag=False: ("instance", value, flag)
    return obj


@pytest.mark.parametrize("make, answer, looked_up", [
    pytest.param(lambda events: Called(), lambda obj: ("class", obj, "v", True), [], id="class-function"),
    pytest.param(own_look_up, lambda obj: ("class", obj, "v", True), ["obj.method"], id="own-getattribute"),
    pytest.param(instance_attribute, lambda obj: ("instance", "v", True), [], id="instance-attribute"),
])
def test_method_of_finds_the_method_before_the_arguments_are_made(runtime, make, answer, looked_up):
    events = []
    obj = make(events)
    holder = StandIn(events, "holder", value="v")
    assert runtime.call_method_of(obj, "method", holder) == answer(obj)
    assert events == [*looked_up, "holder.value"]
