"""The lorvex stand-in: clients and their protocol, enumerations, wrappers, plot managers."""

import logging
import socket
import struct

import numpy as np
import pytest
from matplotlib.figure import Figure

import lorvex
from lorvex.draw.plymanager import QuantumPlotPlyManager
from lorvex.draw.pltmanager import QuantumPlotPltManager
from service_stub import ServiceStub

RECORD = {
    "image": {
        "Q1": (np.array([1.0, 2.0]), np.array([[1, 2], [3, 4]], dtype=np.int64), np.array([3 + 4j], np.complex64)),
        "Q2": [np.array([0.5]), [np.array([1.0]), np.float32(0.25)]],
    }
}
RECORD_JSON = {
    "image": {
        "Q1": [[1.0, 2.0], [[1, 2], [3, 4]], [[3.0, 4.0]]],
        "Q2": [[0.5], [[1.0], 0.25]],
    }
}


def test_task_types_are_the_listed_members_with_text_values():
    assert [m.name for m in lorvex.TaskName] == [
        "SPECTRUM2D", "SPECTRUM", "POWERSHIFT", "S21PEAK", "S21PEAKMULTI", "S21VFLUX", "RABICOS", "RAMSEY",
        "T1FIT", "T2FIT", "OPTPIPULSE", "DRAG", "SINGLESHOT", "RB", "DELTA"]
    assert [m.name for m in lorvex.NNTaskName] == ["SPECTRUM2D", "SPECTRUM", "POWERSHIFT", "S21PEAK", "S21VFLUX"]
    values = [m.value for m in [*lorvex.TaskName, *lorvex.NNTaskName]]
    assert all(v == v.lower() for v in values) and len(set(values)) == len(values)


@pytest.mark.parametrize("client_class", [lorvex.NervaloClient, lorvex.VelmoraClient])
@pytest.mark.parametrize("api_key,authorization", [("secret-key", "Bearer secret-key"), (None, None)])
def test_record_goes_to_the_service_as_json(client_class, api_key, authorization):
    answer = {"results": [{"status": "success", "params": [[1.5]]}]}
    with ServiceStub([(200, answer)]) as service:
        client = client_class(url=service.url, api_key=api_key)
        response = client.request(file_list=[RECORD], task_type=lorvex.TaskName.RAMSEY)
        assert service.requests == []  # nothing is sent before the threshold is known
        result = client.get_filtered_result(response, 0.1, task_type="ramsey")
    assert result == answer
    (request,) = service.requests
    assert request["path"] == "/analyse"
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["headers"].get("Authorization") == authorization
    assert service.json_bodies() == [{"task_type": "ramsey", "threshold": 0.1, "file_list": [RECORD_JSON]}]


@pytest.mark.parametrize(
    "answer,error,words",
    [
        ((500, b"model crashed"), ConnectionError, ["500", "model crashed"]),
        ((404, b"no such task"), ConnectionError, ["404", "no such task"]),
        ((302, b"", {"Location": "http://127.0.0.1:9/elsewhere"}), ConnectionError, ["302"]),
        ((200, b"<html>busy</html>"), ValueError, ["no JSON", "busy"]),
        ((200, [1, 2]), ValueError, ["list", "not a JSON object"]),
    ],
)
def test_failed_answers_raise(answer, error, words):
    with ServiceStub([answer]) as service:
        client = lorvex.NervaloClient(url=service.url, api_key="secret-key")
        with pytest.raises(error) as raised:
            client.get_filtered_result(client.request(file_list=[RECORD], task_type=lorvex.NNTaskName.S21PEAK),
                                       0.3, task_type="nn_s21peak")
    assert all(word in str(raised.value) for word in words) and "secret-key" not in str(raised.value)
    assert len(service.requests) == 1  # a redirect is not followed


def test_unreachable_service_raises_connection_error():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    client = lorvex.VelmoraClient(url=f"http://127.0.0.1:{port}/", api_key=None)
    response = client.request(file_list=[RECORD], task_type=lorvex.TaskName.T1FIT)
    with pytest.raises(ConnectionError, match="not reached"):
        client.get_filtered_result(response, 0.1, task_type="t1fit")


@pytest.mark.parametrize("url,words", [(None, ["address is not set", "tervane.analysis.config.API_URL"]),
                                       ("file:///etc/passwd", ["http or https", "file:///etc/passwd"])])
def test_unusable_address_raises_at_request(url, words):
    client = lorvex.VelmoraClient(url=url, api_key=None)
    with pytest.raises(ValueError) as raised:
        client.request(file_list=[RECORD], task_type=lorvex.TaskName.RB)
    assert all(word in str(raised.value) for word in words)


def test_handle_exceptions_passes_calls_and_logs_failures(caplog):
    def analyse(a, b=0):
        """Doc."""
        if a is None:
            raise KeyError("boom")
        return a + b

    wrapped = lorvex.handle_exceptions(analyse)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("analyse", "Doc.", analyse)
    assert wrapped(1, b=2) == 3
    with caplog.at_level(logging.ERROR, logger="lorvex"):
        assert wrapped(None) is None
    (record,) = caplog.records
    assert (record.name, record.levelname) == ("lorvex", "ERROR")
    assert "analyse failed" in record.getMessage() and record.exc_info[0] is KeyError
    with pytest.raises(KeyboardInterrupt):
        lorvex.handle_exceptions(lambda: (_ for _ in ()).throw(KeyboardInterrupt))()


@pytest.mark.parametrize("enable_api,result,calls,warnings", [(True, 5, [(5,)], 0), (False, None, [], 1)])
def test_control_api_execution(caplog, enable_api, result, calls, warnings):
    seen = []

    def analyse(x):
        seen.append((x,))
        return x

    decorator = lorvex.control_api_execution(enable_api=enable_api)
    wrapped = decorator(analyse)
    with caplog.at_level(logging.WARNING, logger="lorvex"):
        assert wrapped(5) == result
    assert seen == calls and wrapped.__wrapped__ is analyse
    assert [r.getMessage() for r in caplog.records] == [f"{analyse.__qualname__} skipped: analysis service "
                                                        "calls are disabled (enable_api=False)"] * warnings
    with pytest.raises(TypeError):
        lorvex.control_api_execution(enable_api)


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24]), len(data)


@pytest.mark.parametrize(
    "task_type,drawn",
    [
        # Q1's first array is a sweep that its 2x2 array fits as two traces; Q2's entry fits
        # no Ramsey layout and gets a panel per array.
        ("ramsey", [2, 1, 1, 1]),
        # An analysis kind without a layout: every array in a panel of its own.
        ("no-such-kind", [1, 1, 1, 1, 1, 1]),
    ],
)
def test_static_manager_writes_a_png(tmp_path, task_type, drawn):
    target = tmp_path / "png" / "run.png"  # missing folders are made
    figure = QuantumPlotPltManager().plot_quantum_data(
        data_type="npy", task_type=task_type, save_path=str(target), result={"status": "success"},
        dict_param=np.array(RECORD))
    assert isinstance(figure, Figure)
    assert [len(axes.images) + len(axes.lines) for axes in figure.axes] == drawn
    (width, height), size = png_size(target)
    assert width >= 300 and height >= 300 and size > 5000


def test_interactive_manager_writes_a_self_contained_page(tmp_path):
    target = tmp_path / "html" / "run.html"
    result = {"status": "<script>alert(1)</script>"}
    figure = QuantumPlotPlyManager().plot_quantum_data(
        data_type="npy", task_type="nn_s21peak", save_path=target, result=result, dict_param=np.array(RECORD))
    assert isinstance(figure, Figure)
    page = target.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    assert page.count("<svg") == 1  # the figure is inside the page
    assert "http:" not in page and "https:" not in page and "<script" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page


@pytest.mark.parametrize(
    "arguments,error,message",
    [
        ({"data_type": "csv"}, ValueError, "only 'npy'"),
        ({"dict_param": RECORD}, TypeError, "0-d object array"),
        ({"dict_param": np.array({"other": 1})}, ValueError, "no converted record"),
        ({"dict_param": np.array({"image": {"Q1": (np.zeros((2, 2, 2)),)}})}, ValueError, "Q1: an array of shape"),
    ],
)
@pytest.mark.parametrize("manager", [QuantumPlotPltManager, QuantumPlotPlyManager])
def test_managers_refuse_what_they_cannot_draw(tmp_path, manager, arguments, error, message):
    call = {"data_type": "npy", "task_type": "rb", "save_path": str(tmp_path / "x.png"), "result": {},
            "dict_param": np.array(RECORD), **arguments}
    with pytest.raises(error, match=message):
        manager().plot_quantum_data(**call)
    assert not (tmp_path / "x.png").exists()
