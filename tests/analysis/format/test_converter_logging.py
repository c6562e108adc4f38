"""The converters' log lines: built only when the root logger would hand them to a
handler, sent through whatever stands in for logging.info, and the root logger set
up on first use exactly as logging.info sets it up."""

import logging

import numpy as np
import pytest

import tervane.analysis.format as fmt
from format_records import record
from support import run_python


class CountedName(str):
    """A qubit name that counts how often its text is formatted into a message."""

    formatted = 0

    def __format__(self, format_spec):
        type(self).formatted += 1
        return str.__format__(self, format_spec)


class Element:
    """A qubit-list element whose strip() gives a CountedName."""

    def strip(self):
        return CountedName("Q1")


@pytest.fixture
def counted():
    CountedName.formatted = 0
    rec = record([Element()], {"iq": np.ones((4, 3, 1), complex)}, delay=np.arange(4.0))
    return rec


LINES = ["t1fit | qubit=Q1 | key=iq | shape=(4, 3)", "t1fit | qubit=Q1 | iq 2维数据剔除最后维后形状：(4,)"]


# The decision is read from the root logger's own level cache, which its first
# check after a change of level fills: the first call warms it.
@pytest.mark.parametrize(
    "setting",
    ["root level WARNING", "root logger disabled", "logging.disable(INFO)"],
)
def test_no_text_is_built_for_a_dropped_line(setting, counted, caplog, monkeypatch):
    caplog.set_level(logging.WARNING)
    if setting == "root logger disabled":
        monkeypatch.setattr(logging.root, "disabled", True)
    elif setting == "logging.disable(INFO)":
        caplog.set_level(logging.DEBUG)
        logging.disable(logging.INFO)
    try:
        fmt.t1fit_convert(counted)
        CountedName.formatted = 0
        fmt.t1fit_convert(counted)
    finally:
        logging.disable(logging.NOTSET)
    assert CountedName.formatted == 0
    assert not [r for r in caplog.records if r.levelno == logging.INFO]


def test_lines_the_root_logger_passes_on_are_built_and_logged(counted, caplog):
    caplog.set_level(logging.INFO)
    fmt.t1fit_convert(counted)
    assert CountedName.formatted == 2
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == LINES


class Recorder:
    def __init__(self):
        self.lines = []

    def __call__(self, message, *args, **kwargs):
        self.lines.append(message)


def replace_module_info(monkeypatch, recorder):
    monkeypatch.setattr(logging, "info", recorder)


def replace_root_info(monkeypatch, recorder):
    monkeypatch.setattr(logging.root, "info", recorder, raising=False)


def replace_module_global(monkeypatch, recorder):
    stand_in = type("LoggingStandIn", (), {"info": staticmethod(recorder)})()
    monkeypatch.setattr(fmt, "logging", stand_in)


def replace_root(monkeypatch, recorder):
    class RecordingRoot(logging.RootLogger):
        def info(self, message, *args, **kwargs):
            recorder(message)

    root = RecordingRoot(logging.WARNING)
    root.addHandler(logging.NullHandler())
    monkeypatch.setattr(logging, "root", root)


# Whatever stands in for the logging module, its info function, the root logger or
# its info method receives every line, whatever the level: it decides, not the
# converter.
@pytest.mark.parametrize("replace", [replace_module_info, replace_root_info, replace_module_global, replace_root])
def test_a_replaced_logging_step_receives_every_line(replace, counted, caplog, monkeypatch):
    caplog.set_level(logging.WARNING)
    recorder = Recorder()
    replace(monkeypatch, recorder)
    fmt.t1fit_convert(counted)
    assert recorder.lines == LINES


FIRST_USE = """
import logging, sys
import numpy as np
import tervane.analysis.format as fmt
{before}
rec = {{"meta": {{"other": {{"qubits": ["Q1"]}}, "axis": {{"delay": {{"def": [0.0, 1.0]}}}}}},
       "data": {{"population": np.ones((2, 1))}}}}
{call}
root = logging.getLogger()
print([(type(h).__name__, h.stream is sys.stderr, h.formatter._fmt) for h in root.handlers], root.level)
"""


@pytest.mark.parametrize("before", ["", "logging.getLogger().setLevel(logging.INFO)"])
def test_the_first_line_sets_up_the_root_logger_as_logging_info_does(before):
    ours = run_python(FIRST_USE.format(before=before, call="fmt.t1fit_convert(rec)"))
    theirs = run_python(FIRST_USE.format(
        before=before, call="logging.info('t1fit | qubit=Q1 | key=population | shape=(2,)')"))
    assert ours.returncode == 0, ours.stderr
    assert (ours.stdout, ours.stderr) == (theirs.stdout, theirs.stderr)
    assert "StreamHandler" in ours.stdout
