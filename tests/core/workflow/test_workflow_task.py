"""The task model: status enumeration, result record and the abstract base task."""

import dataclasses
import inspect
import typing

import pytest

import tervane.core.workflow.task as task_module
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.task import BaseTask, TaskResult, TaskStatus


class Echo(BaseTask):
    """A task that answers a prepared result."""

    def __init__(self, config=None, task_id="echo"):
        super().__init__(config)
        self.task_id = task_id

    def execute(self, context):
        return TaskResult(success=True)


def test_module_doc_and_logger():
    assert task_module.__doc__ == "Base task classes for workflow framework."
    assert task_module.logger.name == "tervane.core.workflow.task"


def test_task_status_is_a_plain_enumeration():
    assert [(m.name, m.value) for m in TaskStatus] == [
        ("PENDING", "pending"), ("RUNNING", "running"), ("SUCCESS", "success"), ("FAILED", "failed"),
        ("SKIPPED", "skipped")]
    assert TaskStatus("success") is TaskStatus.SUCCESS and TaskStatus["FAILED"] is TaskStatus.FAILED
    assert TaskStatus.SUCCESS != "success"
    assert TaskStatus.__doc__ == "Task status enumeration."


def test_task_result_is_a_data_class_with_fresh_defaults():
    assert [(f.name, f.type) for f in dataclasses.fields(TaskResult)][:2] == [("success", bool), ("data", typing.Any)]
    assert [f.name for f in dataclasses.fields(TaskResult)] == [
        "success", "data", "metrics", "error", "next_tasks", "updates"]
    first, second = TaskResult(True), TaskResult(success=True)
    assert first == second
    assert first.metrics is not second.metrics and first.next_tasks is not second.next_tasks
    assert first.updates is not second.updates
    assert repr(first) == "TaskResult(success=True, data=None, metrics={}, error=None, next_tasks=[], updates={})"
    assert TaskResult.__doc__ == "Task execution result."
    assert dataclasses.asdict(dataclasses.replace(first, error="e"))["error"] == "e"
    with pytest.raises(TypeError, match="unhashable"):
        hash(first)
    with pytest.raises(TypeError, match="success"):
        TaskResult()
    with pytest.raises(TypeError, match="unexpected keyword argument 'status'"):
        TaskResult(True, status=1)


def test_post_init_replaces_none_containers_only():
    result = TaskResult(False, None, None, None, None, None)
    assert result.next_tasks == [] and result.updates == {} and result.metrics is None
    text = TaskResult(1, next_tasks="abc")
    assert text.next_tasks == "abc" and text.success == 1


@pytest.mark.parametrize("config, kept", [({"max_retries": 1}, True), ({}, False), (None, False), (0, False)])
def test_config_is_the_given_mapping_only_when_truthy(config, kept):
    task = Echo(config)
    assert (task.config is config) == kept
    if not kept:
        assert task.config == {}
    assert task.status is TaskStatus.PENDING and task._result is None


def test_base_task_is_abstract_and_subclasses_may_skip_its_constructor():
    with pytest.raises(TypeError, match="abstract"):
        BaseTask()

    class Incomplete(BaseTask):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()

    class Bare(BaseTask):
        def __init__(self):  # never calls BaseTask.__init__
            self.ran = True

        def execute(self, context):
            return super().execute(context)

    bare = Bare()
    assert bare.execute(None) is None
    assert bare.task_id == "" and bare.dependencies == []
    with pytest.raises(AttributeError, match="config"):
        bare.evaluate(TaskResult(True), WorkflowContext())


@pytest.mark.parametrize("status, complete", [
    (TaskStatus.PENDING, False), (TaskStatus.RUNNING, False), (TaskStatus.SUCCESS, True),
    (TaskStatus.FAILED, True), (TaskStatus.SKIPPED, True), ("success", False)])
def test_is_complete(status, complete):
    task = Echo()
    task.status = status
    assert task.is_complete is complete


ON_SUCCESS_LIST = ["b", "c"]


@pytest.mark.parametrize("config, expected", [
    ({"on_success": "b"}, ["b"]),
    ({"on_success": ON_SUCCESS_LIST}, ON_SUCCESS_LIST),
    ({"on_failure": "x"}, []),
    ({"on_success": None}, None),
    ({"on_success": ("b",)}, ("b",)),
])
def test_evaluate_after_success(config, expected):
    result = TaskResult(True, next_tasks=["old"])
    answer = Echo(config).evaluate(result, WorkflowContext())
    assert answer is result
    assert result.next_tasks == expected
    if isinstance(expected, list) and expected:
        assert (result.next_tasks is ON_SUCCESS_LIST) == (expected is ON_SUCCESS_LIST)


@pytest.mark.parametrize("success", [False, None, 0, "", []])
def test_falsy_success_takes_the_failure_path(success):
    result = TaskResult(success)
    Echo({"on_success": "s", "on_failure": "f"}).evaluate(result, WorkflowContext())
    assert result.next_tasks == ["f"]


def test_retries_then_failure_ids():
    context = WorkflowContext()
    task = Echo({"max_retries": 2, "on_failure": ["cleanup"]}, task_id="calibrate")
    seen = []
    for _ in range(3):
        result = task.evaluate(TaskResult(False), context)
        seen.append((result.next_tasks, context.get_task_retry("calibrate")))
    assert seen == [(["calibrate"], 1), (["calibrate"], 2), (["cleanup"], 2)]


class RecordingContext(WorkflowContext):
    def get_task_retry(self, task_id):
        self.asked = task_id
        return super().get_task_retry(task_id)


def test_failure_without_retries_reads_but_keeps_the_counter():
    context = RecordingContext()
    task = Echo({"on_failure": "f"}, task_id="t")
    result = task.evaluate(TaskResult(False), context)
    assert result.next_tasks == ["f"] and context.asked == "t" and context.retry_counts == {}


def test_tasks_without_ids_share_the_empty_key():
    context = WorkflowContext()

    class Anonymous(BaseTask):
        def execute(self, context):
            return None

    for _ in range(2):
        Anonymous({"max_retries": 5}).evaluate(TaskResult(False), context)
    assert context.retry_counts == {"": 2}


def test_evaluate_errors_are_the_interpreters():
    with pytest.raises(TypeError):
        Echo({"max_retries": "2"}).evaluate(TaskResult(False), WorkflowContext())

    class NoCounter(WorkflowContext):
        def increment_task_retry(self, task_id):
            raise RuntimeError("no counter")

    result = TaskResult(False)
    with pytest.raises(RuntimeError):
        Echo({"max_retries": 1}, task_id="t").evaluate(result, NoCounter())
    assert result.next_tasks == ["t"]


EXECUTE_DOC = """
        Execute task logic.

        Args:
            context: Workflow context containing global state and data.

        Returns:
            TaskResult: Task execution result.
        """

EVALUATE_DOC = """
        Evaluate task result and decide next steps.

        Default implementation: decides flow based on success field.
        Subclasses can override for more complex decision logic.

        Args:
            result: Result returned by execute().
            context: Workflow context.

        Returns:
            Evaluated TaskResult with next_tasks.
        """


def test_docs_and_signatures():
    assert BaseTask.__doc__ == "Base task class - domain agnostic."
    assert BaseTask.execute.__doc__ == EXECUTE_DOC
    assert BaseTask.evaluate.__doc__ == EVALUATE_DOC
    assert BaseTask.execute.__isabstractmethod__ is True
    assert list(inspect.signature(BaseTask.evaluate).parameters) == ["self", "result", "context"]
    assert inspect.signature(BaseTask.__init__).parameters["config"].default is None
    assert isinstance(BaseTask.is_complete, property)
