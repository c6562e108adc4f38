"""Texts through the interpreter, logging, printing, imports and caught errors."""

import logging

import pytest

from support import assert_no_leak


@pytest.mark.parametrize(
    "value,spec,expected",
    [(0.013, ".6e", "1.300000e-02"), (2.5, ".4f", "2.5000"), (0.7, "", "0.7"), (2000000.0, "", "2000000.0"),
     (float("nan"), ".2e", "nan"), ((50, 41), "", "(50, 41)"), (["a", "b"], "", "['a', 'b']")],
)
def test_format_is_the_interpreters(runtime, value, spec, expected):
    assert runtime.formatted(value, spec) == format(value, spec) == expected


def test_fstring_pieces(runtime):
    a, b = 1.5, "x"
    assert runtime.fstring(a, b) == f"a={a} b={b!r} s={b!s} f={a:.4f}"


def test_logging_to_named_and_root_loggers(runtime, caplog):
    caplog.set_level(logging.DEBUG)
    runtime.log("tervane.test", "info", "to a named logger")
    runtime.log(None, "warning", "Q1 置信度0.5 < 0.7，跳过更新")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("tervane.test", "INFO", "to a named logger"),
        ("root", "WARNING", "Q1 置信度0.5 < 0.7，跳过更新"),
    ]


def test_print_goes_through_sys_stdout(runtime, capsys):
    runtime.echo("✅ saved")
    assert capsys.readouterr().out == "✅ saved\n"


def test_import_from(runtime):
    import os.path

    assert runtime.import_from("os.path", "join") is os.path.join
    with pytest.raises(ImportError) as error:
        runtime.import_from("os", "nothing_here")
    assert str(error.value) == f"cannot import name 'nothing_here' from 'os' ({os.__file__})"
    assert error.value.name == "os"
    with pytest.raises(ModuleNotFoundError):
        runtime.import_from("no_such_module_here", "x")


def test_from_import_binds_names_in_order(runtime):
    import os
    import os.path

    runtime.from_import_path_names()
    assert (runtime.join, runtime.splitext) == (os.path.join, os.path.splitext)
    with pytest.raises(ImportError, match="cannot import name 'nothing_here' from 'os'"):
        runtime.from_import_missing_name()
    assert runtime.sep == os.sep


def test_caught_exception_keeps_its_traceback(runtime):
    def fail():
        raise KeyError("k")

    error = runtime.exception_of(fail)
    assert isinstance(error, KeyError) and error.__traceback__ is not None
    with pytest.raises(KeyboardInterrupt):
        runtime.exception_of(lambda: (_ for _ in ()).throw(KeyboardInterrupt))


def test_iteration_helper_propagates_errors(runtime):
    def broken():
        yield 1
        raise RuntimeError("mid-way")

    assert runtime.items_of(range(3)) == [0, 1, 2]
    with pytest.raises(RuntimeError, match="mid-way"):
        runtime.items_of(broken())


def test_helpers_leak_nothing(runtime):
    assert_no_leak(lambda: runtime.fstring(1.5, "x"))
    assert_no_leak(lambda: runtime.exception_of(lambda: 1 / 0))
    assert_no_leak(lambda: runtime.items_of(range(5)))
    assert_no_leak(lambda: runtime.import_from("os", "nothing_here"), raises=ImportError)
