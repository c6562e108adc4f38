"""The runtime's helpers keep the interpreter's order: fstr() formats its pieces left
to right, a log line finds its method before it formats its pieces, and
get_with_key() finds mapping.get before it makes the key."""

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
