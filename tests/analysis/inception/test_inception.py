"""The analysis entry points and the two service templates."""

import ast
import inspect
import logging

import numpy as np
import pytest

import lorvex
import recording_lorvex as fake
import tervane.analysis.config as config
import tervane.analysis.format as converters
import tervane.analysis.inception as inception
from service_stub import ServiceStub
from support import assert_no_leak, run_python

# entry point, converter, neural-network service, member, wrapped
ENTRY_POINTS = [
    ("nnspectrum2d", "nnspectrum2d_convert", True, "SPECTRUM2D", True),
    ("spectrum2d", "spectrum2d_convert", False, "SPECTRUM2D", False),
    ("nnpowershift", "powershift_convert", True, "POWERSHIFT", True),
    ("nnspectrum", "nnspectrum_convert", True, "SPECTRUM", True),
    ("nns21", "nns21_convert", True, "S21PEAK", True),
    ("s21", "s21_convert", False, "S21PEAK", True),
    ("s21multi", "s21_convert", False, "S21PEAKMULTI", True),
    ("rabi", "rabicos_convert", False, "RABICOS", True),
    ("ramsey", "t2fit_convert", False, "RAMSEY", True),
    ("t1fit", "t1fit_convert", False, "T1FIT", True),
    ("t2fit", "t2fit_convert", False, "T2FIT", True),
    ("optpipulse", "optpipulse_convert", False, "OPTPIPULSE", True),
    ("spectrum", "spectrum_convert", False, "SPECTRUM", True),
    ("powershift", "powershift_convert", False, "POWERSHIFT", True),
    ("s21vsflux", "s21vsflux_convert", False, "S21VFLUX", True),
    ("nns21vsflux", "nns21vsflux_convert", True, "S21VFLUX", False),
    ("allxy_drag", "drag_convert", False, "DRAG", True),
    ("singleshot", "singleshot_convert", False, "SINGLESHOT", True),
    ("rb", "rb_convert", False, "RB", True),
    ("delta", "delta_convert", False, "DELTA", True),
]
CONVERTERS = [
    "optpipulse_convert", "s21_convert", "singleshot_convert", "nnspectrum2d_convert", "drag_convert",
    "s21vsflux_convert", "nns21vsflux_convert", "spectrum2d_convert", "t1fit_convert", "t2fit_convert",
    "rabicos_convert", "nnspectrum_convert", "spectrum_convert", "nns21_convert", "powershift_convert",
    "rb_convert", "delta_convert",
]
# template, client, threshold, enumeration of the default member
TEMPLATES = [("nnscope_template", "NervaloClient", 0.3, "NNTaskName"),
             ("scope_template", "VelmoraClient", 0.1, "TaskName")]


def service_of(neural):
    return ("NervaloClient", 0.3, fake.NNTaskName) if neural else ("VelmoraClient", 0.1, fake.TaskName)


@pytest.fixture
def recorded(monkeypatch):
    """The module's clients, enumerations and converters replaced by recording fakes."""
    for name, value in fake.fake_namespace().items():
        if hasattr(inception, name):
            monkeypatch.setattr(inception, name, value)
    monkeypatch.setattr(inception, "API_URL", "http://copy.example/analyse")
    monkeypatch.setattr(inception, "API_KEY", "copy-key")
    fake.clear()
    yield fake.events
    fake.clear()


def test_module_names_in_load_order():
    assert [name for name in vars(inception) if not name.startswith("__")] == [
        "NervaloClient", "VelmoraClient", "NNTaskName", "TaskName", "API_URL", "API_KEY", "ENABLE_API", "logging",
        "handle_exceptions", "control_api_execution", *CONVERTERS, "nnscope_template", "scope_template",
        *[row[0] for row in ENTRY_POINTS]]
    assert inception.__doc__ is None and inception.logging is logging
    assert (inception.VelmoraClient, inception.TaskName) == (lorvex.VelmoraClient, lorvex.TaskName)
    assert all(getattr(inception, name) is getattr(converters, name) for name in CONVERTERS)


LOAD_AND_CALL = """
import sys
import recording_lorvex as fake

values = iter(range(1, 100))
factory = fake.LORVEX_NAMES["control_api_execution"]

def control_api_execution(*args, **kwargs):
    decorator = factory(*args, **kwargs)
    sys.modules["tervane.analysis.inception"].ENABLE_API = next(values)  # read anew for the next wrap
    return decorator

fake.LORVEX_NAMES["control_api_execution"] = control_api_execution
fake.install(config={"API_URL": None, "API_KEY": None, "ENABLE_API": False})
import tervane.analysis.inception as inception
print(repr(fake.describe(fake.events)))
fake.clear()
print(repr(fake.describe([inception.ramsey({"caller": 1}), fake.events])))
fake.clear()
print(repr(fake.describe([inception.spectrum2d(image={"caller": 2}), fake.events])))
"""


def test_load_imports_in_order_and_wraps_with_enable_api_of_the_moment():
    done = run_python(LOAD_AND_CALL)
    assert done.returncode == 0, done.stderr
    load, ramsey, spectrum2d = (ast.literal_eval(line) for line in done.stdout.splitlines())
    expected = [("from", "lorvex", "NervaloClient"), ("from", "lorvex", "VelmoraClient"),
                ("from", "lorvex", "NNTaskName"), ("from", "lorvex", "TaskName"),
                ("from", "tervane.analysis.config", "API_URL"), ("from", "tervane.analysis.config", "API_KEY"),
                ("from", "tervane.analysis.config", "ENABLE_API"),
                ("from", "lorvex", "handle_exceptions"), ("from", "lorvex", "control_api_execution"),
                *[("from", "tervane.analysis.format", name) for name in CONVERTERS]]
    enable_api = iter([False, *range(1, 100)])
    for name, *_, wrapped in ENTRY_POINTS:
        if wrapped:
            expected += [("control_api_execution", (), {"enable_api": next(enable_api)}),
                         ("handle_exceptions", name), ("decorate", name)]
    assert load == expected
    converted = {"image": {"Q1": ("t2fit_convert",)}}
    assert ramsey == [{"results": [{"status": "success"}]}, [
        ("outer", "ramsey"), ("inner", "ramsey"), ("convert", "t2fit_convert", ({"caller": 1},), {}),
        ("client", "VelmoraClient", (), {"url": None, "api_key": None}),
        ("request", "VelmoraClient", (), {"file_list": [converted], "task_type": "TaskName.RAMSEY"}),
        ("get_filtered_result", "VelmoraClient", ("<Response>", 0.1), {"task_type": "classic-ramsey"})]]
    assert spectrum2d[1][0] == ("convert", "spectrum2d_convert", ({"caller": 2},), {})  # no wrapper before it


@pytest.mark.parametrize("missing,module", [("VelmoraClient", "lorvex"), ("control_api_execution", "lorvex"),
                                            ("ENABLE_API", "tervane.analysis.config"),
                                            ("delta_convert", "tervane.analysis.format")])
def test_a_missing_name_fails_the_load(missing, module):
    fake.assert_load_fails_without(missing, module, "tervane.analysis.inception")


@pytest.mark.parametrize("name,client,threshold,enumeration", TEMPLATES)
def test_template_sends_the_record_and_returns_the_results(recorded, caplog, monkeypatch, name, client, threshold,
                                                           enumeration):
    monkeypatch.setattr(config, "API_URL", "http://config.example/not-read")
    template = getattr(inception, name)
    record = {"image": {"Q1": (np.arange(3.0),)}}
    caplog.set_level(logging.DEBUG)
    results = template(record)
    default = getattr(lorvex, enumeration).SPECTRUM2D  # the member read when the module loaded
    response, returned = fake.returned
    assert recorded == [
        ("client", client, (), {"url": "http://copy.example/analyse", "api_key": "copy-key"}),
        ("request", client, (), {"file_list": [record], "task_type": default}),
        ("get_filtered_result", client, (response, threshold), {"task_type": default.value}),
    ]
    assert recorded[1][3]["file_list"][0] is record and type(recorded[2][2][1]) is float
    assert results is returned
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("root", "DEBUG", f"results:{returned}")]
    assert str(inspect.signature(template)) == f"(image, task_type={default!r})"


@pytest.mark.parametrize("call", [lambda t, r: t(r, fake.TaskName.RB), lambda t, r: t(task_type=fake.TaskName.RB,
                                                                                      image=r)])
def test_template_takes_arguments_by_position_or_keyword(recorded, call):
    record = {"image": {}}
    call(inception.scope_template, record)
    assert recorded[1][3] == {"file_list": [record], "task_type": fake.TaskName.RB}
    assert recorded[2][3] == {"task_type": "classic-rb"}


class NoneClient(fake.VelmoraClient):
    def get_filtered_result(self, *args, **kwargs):
        super().get_filtered_result(*args, **kwargs)
        return None


class RefusingClient(fake.VelmoraClient):
    def request(self, *args, **kwargs):
        super().request(*args, **kwargs)
        raise ConnectionError("service down")


def test_results_none_is_logged_and_returned(recorded, caplog, monkeypatch):
    monkeypatch.setattr(inception, "VelmoraClient", NoneClient)
    caplog.set_level(logging.DEBUG)
    assert inception.scope_template({"image": {}}) is None
    assert [r.getMessage() for r in caplog.records] == ["results:None"]


@pytest.mark.parametrize(
    "client,task_type,error,calls",
    [(RefusingClient, fake.TaskName.RB, ConnectionError, ["client", "request"]),
     (fake.VelmoraClient, object(), AttributeError, ["client", "request"])],
)
def test_template_failures_reach_the_caller(recorded, caplog, monkeypatch, client, task_type, error, calls):
    monkeypatch.setattr(inception, "VelmoraClient", client)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(error):
        inception.scope_template({"image": {}}, task_type)
    assert [event[0] for event in recorded] == calls and caplog.records == []


@pytest.mark.parametrize("name,converter,neural,member,wrapped", ENTRY_POINTS)
def test_entry_point_converts_then_calls_its_template(recorded, name, converter, neural, member, wrapped):
    client, threshold, enumeration = service_of(neural)
    record = {"meta": {}, "data": {}}
    results = getattr(inception, name)(record)
    converted, response, returned = fake.returned
    assert recorded == [
        ("convert", converter, (record,), {}),
        ("client", client, (), {"url": "http://copy.example/analyse", "api_key": "copy-key"}),
        ("request", client, (), {"file_list": [converted], "task_type": enumeration[member]}),
        ("get_filtered_result", client, (response, threshold), {"task_type": enumeration[member].value}),
    ]
    assert recorded[0][2][0] is record and recorded[2][3]["file_list"][0] is converted
    assert results is returned
    assert list(inspect.signature(getattr(inception, name)).parameters) == ["image"]


def failing_converter(record):
    raise ValueError("bad record")


@pytest.mark.parametrize("name,converter,neural,member,wrapped", ENTRY_POINTS)
def test_failed_conversion_reaches_no_service(recorded, caplog, monkeypatch, name, converter, neural, member,
                                             wrapped):
    monkeypatch.setattr(inception, converter, failing_converter)
    if wrapped:  # the client package's wrapper logs it and answers None
        assert getattr(inception, name)({}) is None
        assert [(r.name, r.exc_info[0]) for r in caplog.records] == [("lorvex", ValueError)]
    else:
        with pytest.raises(ValueError, match="bad record"):
            getattr(inception, name)({})
    assert recorded == []


def test_wrapped_entry_points_sit_inside_both_wrappers():
    for name, *_, wrapped in ENTRY_POINTS:
        function = getattr(inception, name)
        plain = function.__wrapped__.__wrapped__ if wrapped else function
        assert not hasattr(plain, "__wrapped__") and plain.__module__ == "tervane.analysis.inception"
        assert (plain.__name__, plain.__qualname__, plain.__doc__) == (name, name, None)


def test_settings_are_copied_from_config_at_load():
    done = run_python(
        "import tervane.analysis.config as config\n"
        "config.API_URL, config.API_KEY, config.ENABLE_API = 'http://before', 'key-before', False\n"
        "import tervane.analysis.inception as inception\n"
        "config.API_URL, config.API_KEY, config.ENABLE_API = 'http://after', 'key-after', True\n"
        "print(inception.API_URL, inception.API_KEY, inception.ENABLE_API)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "http://before key-before False\n"


RAMSEY_RECORD = {
    "meta": {"axis": {"delay": {"def": [0.0, 1e-7, 2e-7, 3e-7]}}, "other": {"qubits": ["Q1", "Q2"]}},
    "data": {"population": [[0.1, 0.9], [0.5, 0.5], [0.9, 0.2], [0.4, 0.6]]},
}
S21_RECORD = {
    "meta": {"axis": {"freq": {"def": [6.0e9, 6.1e9, 6.2e9, 6.3e9, 6.4e9]}}, "other": {"qubits": ["Q1"]}},
    "data": {"iq_avg": [[1 + 1j], [0.5 + 0.2j], [0.1 - 0.1j], [0.6 + 0.3j], [1 - 1j]]},
}


@pytest.mark.parametrize(
    "entry_point,record,converter,task_type,threshold",
    [("ramsey", RAMSEY_RECORD, "t2fit_convert", "ramsey", 0.1),
     ("nns21", S21_RECORD, "nns21_convert", "nn_s21peak", 0.3)],
)
def test_end_to_end_through_the_client_package(monkeypatch, entry_point, record, converter, task_type, threshold):
    answer = {"results": [{"status": "success", "params": [[1.0, 2.0]], "r2_list": [0.95]}]}
    expected_record = {"image": {qubit: [array.tolist() for array in entry]
                                 for qubit, entry in getattr(converters, converter)(record)["image"].items()}}
    with ServiceStub([(200, answer)]) as service:
        monkeypatch.setattr(inception, "API_URL", service.url)
        monkeypatch.setattr(inception, "API_KEY", "lab-key")
        results = getattr(inception, entry_point)(record)
    assert results == answer
    assert service.json_bodies() == [{"task_type": task_type, "threshold": threshold, "file_list": [expected_record]}]
    assert service.requests[0]["headers"]["Authorization"] == "Bearer lab-key"


def test_unwrapped_entry_points_raise_the_converters_error():
    record = {"meta": {"axis": {}, "other": {"qubits": ["Q1"]}}, "data": {}}
    for entry_point, converter in [("spectrum2d", "spectrum2d_convert"), ("nns21vsflux", "nns21vsflux_convert")]:
        with pytest.raises(ValueError) as expected:
            getattr(converters, converter)(record)
        with pytest.raises(ValueError) as raised:
            getattr(inception, entry_point)(record)
        assert str(raised.value) == str(expected.value)


def test_entry_points_leak_nothing(recorded, monkeypatch):
    record = {"meta": {}}

    def analyse():
        inception.ramsey(record)
        fake.clear()

    assert_no_leak(analyse)
    monkeypatch.setattr(inception, "spectrum2d_convert", failing_converter)
    assert_no_leak(lambda: inception.spectrum2d(record), raises=ValueError)
