"""plot_template and the 20 plot functions."""

import ast
import contextlib
import inspect
import io
import logging
import pathlib
import struct

import matplotlib.pyplot
import numpy as np
import pytest
from matplotlib.figure import Figure

import lorvex
import recording_lorvex as fake
import tervane.analysis.format as converters
import tervane.analysis.visualization as visualization
from support import assert_no_leak, run_python

# plot function, converter, enumeration, member
PLOT_FUNCTIONS = [
    ("plot_optpipulse", "optpipulse_convert", "TaskName", "OPTPIPULSE"),
    ("plot_s21", "s21_convert", "TaskName", "S21PEAK"),
    ("plot_s21multi", "s21_convert", "TaskName", "S21PEAKMULTI"),
    ("plot_nns21", "nns21_convert", "NNTaskName", "S21PEAK"),
    ("plot_s21vsflux", "s21vsflux_convert", "TaskName", "S21VFLUX"),
    ("plot_nns21vsflux", "nns21vsflux_convert", "NNTaskName", "S21VFLUX"),
    ("plot_drag", "drag_convert", "TaskName", "DRAG"),
    ("plot_singleshot", "singleshot_convert", "TaskName", "SINGLESHOT"),
    ("plot_nnspectrum2d", "nnspectrum2d_convert", "NNTaskName", "SPECTRUM2D"),
    ("plot_spectrum2d", "spectrum2d_convert", "TaskName", "SPECTRUM2D"),
    ("plot_t1fit", "t1fit_convert", "TaskName", "T1FIT"),
    ("plot_t2fit", "t2fit_convert", "TaskName", "T2FIT"),
    ("plot_rabicos", "rabicos_convert", "TaskName", "RABICOS"),
    ("plot_nnspectrum", "nnspectrum_convert", "NNTaskName", "SPECTRUM"),
    ("plot_spectrum", "spectrum_convert", "NNTaskName", "SPECTRUM"),
    ("plot_ramsey", "t2fit_convert", "TaskName", "RAMSEY"),
    ("plot_powershift", "powershift_convert", "TaskName", "POWERSHIFT"),
    ("plot_nnpowershift", "powershift_convert", "NNTaskName", "POWERSHIFT"),
    ("plot_rb", "rb_convert", "TaskName", "RB"),
    ("plot_delta", "delta_convert", "TaskName", "DELTA"),
]
CONVERTERS = [
    "optpipulse_convert", "s21_convert", "s21vsflux_convert", "drag_convert", "singleshot_convert",
    "nnspectrum2d_convert", "nns21vsflux_convert", "spectrum2d_convert", "t1fit_convert", "t2fit_convert",
    "rabicos_convert", "nnspectrum_convert", "spectrum_convert", "nns21_convert", "powershift_convert",
    "rb_convert", "delta_convert",
]
DATA = {"image": {"Q1": (np.arange(3.0), np.ones(3))}}
KEYWORDS = ["data_type", "task_type", "save_path", "result", "dict_param"]


@pytest.fixture
def recorded(monkeypatch):
    """The module's managers, enumerations and converters replaced by recording fakes."""
    for name, value in fake.fake_namespace().items():
        if hasattr(visualization, name):
            monkeypatch.setattr(visualization, name, value)
    fake.clear()
    yield fake.events
    fake.clear()


def plot_calls(events):
    return [(event[1], event[3]) for event in events if event[0] == "plot_quantum_data"]


def test_module_names_in_load_order():
    assert [name for name in vars(visualization) if not name.startswith("__")] == [
        "np", "plt", "QuantumPlotPltManager", "QuantumPlotPlyManager", "TaskName", "NNTaskName", "logging",
        "handle_exceptions", *CONVERTERS, "plot_template", *[row[0] for row in PLOT_FUNCTIONS]]
    assert (visualization.np, visualization.plt, visualization.logging) == (np, matplotlib.pyplot, logging)
    assert visualization.TaskName is lorvex.TaskName and visualization.__doc__ is None
    assert all(getattr(visualization, name) is getattr(converters, name) for name in CONVERTERS)


LOAD_AND_CALL = """
import recording_lorvex as fake
fake.install()
import tervane.analysis.visualization as visualization
print(repr(fake.describe(fake.events)))
fake.clear()
figures = visualization.plot_ramsey({"caller": 1}, [{"status": "success"}], "png/run.png")
print(repr(fake.describe([figures, [event[:2] for event in fake.events]])))
"""


def test_load_imports_in_order_and_wraps_with_handle_exceptions_alone():
    done = run_python(LOAD_AND_CALL)
    assert done.returncode == 0, done.stderr
    load, call = (ast.literal_eval(line) for line in done.stdout.splitlines()[:1] + done.stdout.splitlines()[-1:])
    assert load == [
        ("from", "lorvex.draw.pltmanager", "QuantumPlotPltManager"),
        ("from", "lorvex.draw.plymanager", "QuantumPlotPlyManager"),
        ("from", "lorvex", "TaskName"), ("from", "lorvex", "NNTaskName"), ("from", "lorvex", "handle_exceptions"),
        *[("from", "tervane.analysis.format", name) for name in CONVERTERS],
        *[("handle_exceptions", row[0]) for row in PLOT_FUNCTIONS],
    ]  # no setting is read and control_api_execution is never called
    assert call == [["<Figure>"], [("inner", "plot_ramsey"), ("convert", "t2fit_convert"),
                                   ("manager", "QuantumPlotPlyManager"), ("manager", "QuantumPlotPltManager"),
                                   ("plot_quantum_data", "QuantumPlotPltManager"),
                                   ("plot_quantum_data", "QuantumPlotPlyManager")]]


@pytest.mark.parametrize("missing,module", [("QuantumPlotPlyManager", "lorvex.draw.plymanager"),
                                            ("handle_exceptions", "lorvex"),
                                            ("rb_convert", "tervane.analysis.format")])
def test_a_missing_name_fails_the_load(missing, module):
    fake.assert_load_fails_without(missing, module, "tervane.analysis.visualization")


def test_plot_template_hands_the_first_result_to_both_managers(recorded, capsys, caplog):
    caplog.set_level(logging.INFO)
    first, second = {"status": "success"}, {"status": "second"}
    figures = visualization.plot_template(DATA, [first, second, {}], "png/run.png", task_type=fake.TaskName.RAMSEY)
    assert [event[:2] for event in recorded] == [
        ("manager", "QuantumPlotPlyManager"), ("manager", "QuantumPlotPltManager"),
        ("plot_quantum_data", "QuantumPlotPltManager"), ("plot_quantum_data", "QuantumPlotPlyManager")]
    (_, static), (_, interactive) = plot_calls(recorded)
    assert list(static) == list(interactive) == KEYWORDS
    record = static["dict_param"]
    assert isinstance(record, np.ndarray) and record.shape == () and record.dtype == object
    assert record.item() is DATA and interactive["dict_param"] is record
    assert static["result"] is interactive["result"] is first
    assert {key: static[key] for key in KEYWORDS[:3]} == {"data_type": "npy", "task_type": "classic-ramsey",
                                                          "save_path": "png/run.png"}
    assert interactive["save_path"] == "html/run.html"
    assert figures == [fake.returned[0]] and figures[0].manager == "QuantumPlotPltManager"
    assert capsys.readouterr().out == "plotting ai image...\npng/run.png\n"
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("root", "INFO", "Saving ai image to:png/run.png")]


class DerivedDict(dict):
    pass


@pytest.mark.parametrize(
    "results,plotted",
    [
        ({"results": ["from results"], "result": ["from result"]}, "from results"),
        ({"result": ["from result"]}, "from result"),
        ({"first key": ["x"], "second": 1}, "first key"),
        (DerivedDict(results=["not unwrapped"]), "results"),
        (({"status": "a"}, {"status": "b"}), {"status": "a"}),
        ([], None),
        ({"results": []}, None),
    ],
)
def test_results_are_unwrapped_from_an_exact_dict_only(recorded, capsys, caplog, results, plotted):
    caplog.set_level(logging.INFO)
    figures = visualization.plot_template(DATA, results, "run.png")
    calls = plot_calls(recorded)
    assert [kwargs["result"] for _, kwargs in calls] == ([] if plotted is None else [plotted, plotted])
    assert len(figures) == (0 if plotted is None else 1)
    assert [event[1] for event in recorded if event[0] == "manager"] == ["QuantumPlotPlyManager",
                                                                         "QuantumPlotPltManager"]
    assert capsys.readouterr().out == "plotting ai image...\nrun.png\n"
    assert [r.getMessage() for r in caplog.records] == ["Saving ai image to:run.png"]


@pytest.mark.parametrize(
    "save_path,static,interactive",
    [
        ("png/run.png", "png/run.png", "html/run.html"),
        ("apng.d/run.jpg", "apng.d/run.jpg", "ahtml.d/run.jpg"),
        # Where "png" does not occur, the page still goes to its own file.
        ("run.PNG", "run.PNG", "run.html"),
        ("out/run.jpg", "out/run.jpg", "out/run.html"),
        ("data.v2/run", "data.v2/run", "data.v2/run.html"),
        ("run.html", "run.html", "run.html.html"),
        ("run.HTML", "run.HTML", "run.HTML.html"),
        (pathlib.PurePosixPath("png/run.png"), "png/run.png", "html/run.html"),
    ],
)
def test_static_and_interactive_paths(recorded, capsys, caplog, save_path, static, interactive):
    caplog.set_level(logging.INFO)
    visualization.plot_template(DATA, [{}], save_path)
    assert [(manager, kwargs["save_path"]) for manager, kwargs in plot_calls(recorded)] == [
        ("QuantumPlotPltManager", static), ("QuantumPlotPlyManager", interactive)]
    assert type(plot_calls(recorded)[0][1]["save_path"]) is str
    assert capsys.readouterr().out == f"plotting ai image...\n{static}\n"
    assert [r.getMessage() for r in caplog.records] == [f"Saving ai image to:{static}"]


def test_default_task_type_is_the_member_read_at_load(recorded):
    visualization.plot_template(DATA, [{}], "run.png")
    assert [kwargs["task_type"] for _, kwargs in plot_calls(recorded)] == [lorvex.TaskName.S21PEAK.value] * 2


class FailingInteractive(fake.QuantumPlotPlyManager):
    def plot_quantum_data(self, *args, **kwargs):
        super().plot_quantum_data(*args, **kwargs)
        raise OSError("disk full")


@pytest.mark.parametrize(
    "results,task_type,error,plotted",
    [
        (None, fake.TaskName.RB, TypeError, []),
        ({"results": None}, fake.TaskName.RB, TypeError, []),
        ([{}], object(), AttributeError, []),
        ([{}], fake.TaskName.RB, OSError, ["QuantumPlotPltManager", "FailingInteractive"]),
    ],
)
def test_plot_template_failures_reach_the_caller(recorded, monkeypatch, capsys, caplog, results, task_type, error,
                                                 plotted):
    monkeypatch.setattr(visualization, "QuantumPlotPlyManager", FailingInteractive)
    caplog.set_level(logging.INFO)
    with pytest.raises(error):
        visualization.plot_template(DATA, results, "run.png", task_type)
    assert [manager for manager, _ in plot_calls(recorded)] == plotted
    assert len([event for event in recorded if event[0] == "manager"]) == 2
    assert capsys.readouterr().out == "plotting ai image...\nrun.png\n" and caplog.records == []


def test_task_type_is_not_read_without_results(recorded):
    assert visualization.plot_template(DATA, [], "run.png", object()) == []


@pytest.mark.parametrize("name,converter,enumeration,member", PLOT_FUNCTIONS)
def test_plot_function_converts_then_calls_plot_template(recorded, monkeypatch, name, converter, enumeration,
                                                         member):
    calls = []

    def plot_template(*args, **kwargs):
        calls.append((args, kwargs))
        return ["figure"]

    monkeypatch.setattr(visualization, "plot_template", plot_template)
    record, results, path = {"meta": {}}, {"results": []}, "png/run.png"
    assert getattr(visualization, name)(record, results, path) == ["figure"]
    (converted,) = fake.returned
    assert recorded == [("convert", converter, (record,), {})] and recorded[0][2][0] is record
    assert calls == [((converted, results, path), {"task_type": getattr(fake, enumeration)[member]})]
    assert calls[0][0][0] is converted and calls[0][0][1] is results


def failing_converter(record):
    raise ValueError("bad record")


@pytest.mark.parametrize("name,converter", [row[:2] for row in PLOT_FUNCTIONS])
def test_failed_conversion_plots_nothing(recorded, monkeypatch, capsys, caplog, name, converter):
    monkeypatch.setattr(visualization, converter, failing_converter)
    # The client package's wrapper logs the error and answers None.
    assert getattr(visualization, name)({}, [{}], "run.png") is None
    assert recorded == [] and capsys.readouterr().out == ""
    assert [(r.name, r.exc_info[0]) for r in caplog.records] == [("lorvex", ValueError)]


def test_plot_functions_sit_inside_handle_exceptions():
    for name, *_ in PLOT_FUNCTIONS:
        plain = getattr(visualization, name).__wrapped__
        assert not hasattr(plain, "__wrapped__") and plain.__module__ == "tervane.analysis.visualization"
        assert (plain.__name__, plain.__doc__) == (name, None)
        assert str(inspect.signature(plain)) == "(data, results, save_path)"


RAMSEY_RECORD = {
    "meta": {"axis": {"delay": {"def": [0.0, 1e-7, 2e-7, 3e-7, 4e-7]}}, "other": {"qubits": ["Q1", "Q2"]}},
    "data": {"population": [[0.1, 0.9], [0.5, 0.5], [0.9, 0.2], [0.4, 0.6], [0.2, 0.7]]},
}


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("name,html_name", [("png/run.png", "html/run.html"), ("run.PNG", "run.html")])
def test_plot_writes_a_picture_and_a_page(tmp_path, monkeypatch, capsys, name, html_name):
    monkeypatch.chdir(tmp_path)  # relative paths: the folder names of tmp_path do not matter
    figures = visualization.plot_ramsey(RAMSEY_RECORD, {"results": [{"status": "success"}]}, pathlib.Path(name))
    assert len(figures) == 1 and isinstance(figures[0], Figure)
    width, height = png_size(tmp_path / name)
    assert width >= 300 and height >= 300 and (tmp_path / name).stat().st_size > 5000
    page = (tmp_path / html_name).read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.count("<svg") == 1
    assert capsys.readouterr().out == f"plotting ai image...\n{name}\n"


def test_plotting_leaks_nothing(recorded):
    def plot():
        with contextlib.redirect_stdout(io.StringIO()):
            visualization.plot_ramsey(RAMSEY_RECORD, [{}], "png/run.png")
        fake.clear()

    def plot_nothing_iterable():
        fake.clear()
        with contextlib.redirect_stdout(io.StringIO()):
            visualization.plot_template(DATA, None, "run.png")

    assert_no_leak(plot)
    assert_no_leak(plot_nothing_iterable, raises=TypeError)
