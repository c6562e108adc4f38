"""The run context: shared data, history, retry counters and metrics."""

import dataclasses
import datetime

import pytest

import tervane.core.workflow.context as context_module
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.task import TaskResult


def test_record_fields_defaults_and_form():
    before = datetime.datetime.now()
    first, second = WorkflowContext(), WorkflowContext()
    after = datetime.datetime.now()
    assert [f.name for f in dataclasses.fields(WorkflowContext)] == [
        "data", "task_history", "retry_counts", "start_time", "config"]
    assert (first.data, first.task_history, first.retry_counts, first.config) == ({}, [], {}, {})
    assert first.data is not second.data and first.config is not second.config
    assert before <= first.start_time <= after and first.start_time.tzinfo is None
    stamp = datetime.datetime(2024, 1, 2, 3, 4, 5)
    made = WorkflowContext({"k": 1}, start_time=stamp)
    assert repr(made) == (
        "WorkflowContext(data={'k': 1}, task_history=[], retry_counts={}, "
        "start_time=datetime.datetime(2024, 1, 2, 3, 4, 5), config={})")
    assert made == WorkflowContext({"k": 1}, start_time=stamp)
    with pytest.raises(TypeError, match="unhashable"):
        hash(made)
    assert WorkflowContext.__doc__ == "Workflow execution context - shares data between tasks."
    assert context_module.__doc__ == "Workflow execution context."
    assert not hasattr(context_module, "logger")


def test_set_and_get():
    context = WorkflowContext()
    context.set("b", 1)
    context.set("a", None)
    context.set("b", 2)
    assert list(context.data.items()) == [("b", 2), ("a", None)]
    assert context.get("a", "default") is None
    assert context.get("missing") is None and context.get("missing", 7) == 7
    with pytest.raises(TypeError, match="unhashable"):
        context.set(["list"], 1)


def test_get_qubits():
    context = WorkflowContext()
    first, second = context.get_qubits(), context.get_qubits()
    assert first == [] and first is not second and context.data == {}
    qubits = ("q1", "q2")
    context.data["qubit_ids"] = qubits
    assert context.get_qubits() is qubits


def test_retry_counters():
    context = WorkflowContext()
    assert context.get_task_retry("t") == 0
    context.increment_task_retry("t")
    context.increment_task_retry("t")
    assert context.get_task_retry("t") == 2 and context.get_task_retry("u") == 0
    context.retry_counts["bad"] = "x"
    with pytest.raises(TypeError):
        context.increment_task_retry("bad")


def test_history_entries_hold_the_very_results():
    context = WorkflowContext()
    results = [TaskResult(True), TaskResult(False)]
    before = datetime.datetime.now()
    for task_id, result in zip("ab", results):
        context.add_task_history(task_id, result)
    assert [list(entry) for entry in context.task_history] == [["task_id", "result", "timestamp"]] * 2
    assert [(e["task_id"], e["result"]) for e in context.task_history] == list(zip("ab", results))
    assert all(e["result"] is r for e, r in zip(context.task_history, results))
    assert before <= context.task_history[0]["timestamp"] <= context.task_history[1]["timestamp"]


class FrozenClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return datetime.datetime(2024, 1, 2, 3, 4, 5)


def test_history_timestamps_come_from_the_datetime_the_module_names(monkeypatch):
    import tervane.core.workflow.context as context_module

    monkeypatch.setattr(context_module, "datetime", FrozenClock)
    context = WorkflowContext()
    context.add_task_history("a", TaskResult(True))
    assert context.task_history[0]["timestamp"] == datetime.datetime(2024, 1, 2, 3, 4, 5)


def history_of(*entries):
    context = WorkflowContext()
    for task_id, result in entries:
        context.add_task_history(task_id, result)
    return context


def test_metrics_of_one_task_and_of_all():
    m1, m2, m3 = {"x": 1}, {"y": 2}, {"z": 3}
    context = history_of(("A", TaskResult(True, metrics=m1)), ("B", TaskResult(True, metrics=m2)),
                         ("A", TaskResult(True, metrics=m3)))
    assert context.get_metrics("A") is m3
    whole = context.get_metrics()
    assert list(whole.items()) == [("A", m3), ("B", m2)] and whole["A"] is m3
    assert context.get_metrics("nobody") == whole and context.get_metrics("") == whole
    assert WorkflowContext().get_metrics() == {} and WorkflowContext().get_metrics("A") == {}


class WithMetrics:
    metrics = "attribute wins"


@pytest.mark.parametrize("result, expected", [
    (None, {}),
    ({"metrics": {"f": 0.9}}, {"f": 0.9}),
    ({"other": 1}, {}),
    (3, {}),
    ("text", {}),
    (TaskResult(True, metrics=None), None),
    (WithMetrics(), "attribute wins"),
])
def test_metric_extraction(result, expected):
    assert history_of(("t", result)).get_metrics("t") == expected


def test_entries_without_result_or_id():
    context = WorkflowContext(task_history=[{"task_id": "t"}])
    assert context.get_metrics("t") == {}
    context.task_history.append({"result": None})
    with pytest.raises(KeyError, match="task_id"):
        context.get_metrics()


@pytest.mark.parametrize("operation, error", [
    (lambda c: c.get("k"), AttributeError),
    (lambda c: c.set("k", 1), TypeError),
    (lambda c: c.add_task_history("t", None), AttributeError),
])
def test_fields_given_as_none_stay_none(operation, error):
    context = WorkflowContext(data=None, task_history=None)
    assert context.data is None
    with pytest.raises(error):
        operation(context)
