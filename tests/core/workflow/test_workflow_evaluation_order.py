"""The workflow modules do their Python-visible work in the order of the Python
expressions they stand for: a method is found before its arguments are read, the
arguments and an f-string's fields go left to right, a list is made before `in`
compares with it. Objects of the caller's write what they are asked into one list;
an exception ends a row's list with its type and text."""

import pytest

import tervane.core.workflow.engine as engine_module
import tervane.core.workflow.state_machine as state_machine_module
import tervane.core.workflow.task as task_module
from support import StandIn, asked_in_order, recorded
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.dag import DAG
from tervane.core.workflow.engine import WorkflowEngine
from tervane.core.workflow.state_machine import StateMachine, TaskState
from tervane.core.workflow.task import BaseTask, TaskResult
from tervane.core.workflow.transition import ConditionEvaluator, TransitionType


def loaded_lengths(events, monkeypatch):
    # logger.info(f"Loaded strategy with {len(tasks)} tasks, {len(transitions)} transitions")
    engine = WorkflowEngine(lambda task_id: None)
    engine.load_strategy({"tasks": recorded(events, "tasks", {}, "__len__"),
                          "transitions": recorded(events, "transitions", [], "__len__")})


LOADED_LENGTHS = ["logger.info", "tasks.__len__", "transitions.__len__",
                  "info: Loaded strategy with 0 tasks, 0 transitions"]


class Entries:
    """Task entries that can be walked but have no length."""

    def items(self):
        return iter(())


def loaded_lengths_failing(events, monkeypatch):
    # Both lengths fail: the first names the error.
    WorkflowEngine(lambda task_id: None).load_strategy({"tasks": Entries(), "transitions": iter(())})


LOADED_LENGTHS_FAILING = ["logger.info", "TypeError: object of type 'Entries' has no len()"]


def register_evaluator(events, monkeypatch):
    # self.state_machine.register_evaluator(TransitionType.CONDITION, ConditionEvaluator())
    class Machine(StateMachine):
        @property
        def register_evaluator(self):
            events.append("machine.register_evaluator")
            return super().register_evaluator

    def evaluator():
        events.append("ConditionEvaluator()")
        return ConditionEvaluator()

    monkeypatch.setattr(engine_module, "StateMachine", Machine)
    monkeypatch.setattr(engine_module, "ConditionEvaluator", evaluator)
    monkeypatch.setattr(engine_module, "TransitionType",
                        StandIn(events, "TransitionType", CONDITION=TransitionType.CONDITION))
    WorkflowEngine(lambda task_id: None).load_strategy({})


REGISTER_EVALUATOR = ["machine.register_evaluator", "TransitionType.CONDITION", "ConditionEvaluator()",
                      "logger.info", "info: Loaded strategy with 0 tasks, 0 transitions"]


def rule_class_first(events, monkeypatch):
    # TransitionRule(from_task=entry["from"], ...): the class is looked up first.
    monkeypatch.delattr(engine_module, "TransitionRule")
    WorkflowEngine(lambda task_id: None).load_strategy({"transitions": [{"to": "b", "type": "success"}]})


RULE_CLASS_FIRST = ["NameError: name 'TransitionRule' is not defined"]


def run_context(events, monkeypatch):
    # self.context = self.context_class(config=initial_context or {}), and at the end
    # logger.info(f"Workflow completed. History: {len(self.context.task_history)} tasks")
    class Engine(WorkflowEngine):
        @property
        def context_class(self):
            events.append("engine.context_class")
            return lambda config: StandIn(events, "context", task_history=[])

        @context_class.setter
        def context_class(self, value):
            pass

    engine = Engine(lambda task_id: None)
    engine.load_strategy({})
    events.clear()
    engine.run(recorded(events, "initial_context", {"a": 1}, "__len__"))


RUN_CONTEXT = ["engine.context_class", "initial_context.__len__", "logger.info", "info: Starting workflow execution",
               "logger.info", "context.task_history", "info: Workflow completed. History: 0 tasks"]


def task_calls(graph_class):
    # result = task.execute(self.context); ...; self.dag.mark_completed(task_id, result.success)
    def run(events, monkeypatch):
        class Engine(WorkflowEngine):
            @property
            def context(self):
                events.append("engine.context")
                return self.__dict__.get("_context")

            @context.setter
            def context(self, value):
                self.__dict__["_context"] = value

        def execute(context):
            return StandIn(events, "result", success=True, next_tasks=[], updates={})

        monkeypatch.setattr(engine_module, "DAG", graph_class(events))
        engine = Engine(lambda task_id: StandIn(events, "task", execute=execute))
        engine.load_strategy({"tasks": {"t": {}}})
        engine.run()
        # From the first line of the task to its history entry.
        del events[:events.index("info: Executing task: t") - 1]
        del events[events.index("result.updates") + 1:]

    return run


def own_graph(events):
    return DAG


def graph_with_own_methods(events):
    class Graph(DAG):
        @property
        def mark_completed(self):
            events.append("graph.mark_completed")
            return super().mark_completed

    return Graph


TASK_CALLS = ["logger.info", "info: Executing task: t", "task.execute", "engine.context", "engine.context",
              "result.success", "engine.context", "result.updates"]
TASK_CALLS_GENERAL = ["logger.info", "info: Executing task: t", "task.execute", "engine.context", "engine.context",
                      "graph.mark_completed", "result.success", "engine.context", "result.updates"]


def task_failure(events, monkeypatch):
    # logger.error(f"Task {task_id} failed: {e}")
    class Failure(Exception):
        def __str__(self):
            events.append("error.__str__")
            return "boom"

    class Failing(BaseTask):
        def execute(self, context):
            raise Failure()

    task_id = recorded(events, "task_id", "t", "__format__")
    engine = WorkflowEngine(lambda task_id: Failing())
    engine.load_strategy({"tasks": {task_id: {}}})
    engine.run()
    # From the first line of the task to its error line.
    events[:] = events[events.index("info: Starting workflow execution") + 1:events.index("error: Task t failed: boom") + 1]


TASK_FAILURE = ["logger.info", "task_id.__format__", "info: Executing task: t",
                "logger.error", "task_id.__format__", "error.__str__", "error: Task t failed: boom"]


def loop_state(events, monkeypatch):
    # state = self.states.get(rule.from_task)
    machine = StateMachine()
    machine.states = recorded(events, "states", {}, "get")
    machine._handle_loop(StandIn(events, "rule", from_task="A", to_task="B"), None, None)


LOOP_STATE = ["states.get", "rule.from_task", "rule.to_task"]


def loop_evaluator(events, monkeypatch):
    # evaluator = self._evaluators.get(TransitionType.CONDITION)
    machine = StateMachine()
    machine.states = {"A": TaskState("A")}
    machine._evaluators = recorded(events, "evaluators", {}, "get")
    monkeypatch.setattr(state_machine_module, "TransitionType", StandIn(events, "TransitionType", CONDITION="c"))
    machine._handle_loop(StandIn(events, "rule", from_task="A", to_task="B", max_iterations=None), None, None)


LOOP_EVALUATOR = ["rule.from_task", "rule.max_iterations", "evaluators.get", "TransitionType.CONDITION",
                  "rule.to_task"]


def transition_ends(events, monkeypatch):
    # self.add_task(rule.from_task); self.add_task(rule.to_task)
    class Machine(StateMachine):
        @property
        def add_task(self):
            events.append("machine.add_task")
            return super().add_task

    Machine().add_transition(StandIn(events, "rule", from_task="A", to_task="B"))


TRANSITION_ENDS = ["machine.add_task", "rule.from_task", "machine.add_task", "rule.to_task"]


def rule_kind_first(events, monkeypatch):
    # rule.transition_type == TransitionType.SUCCESS: the rule's kind is read first.
    class Rule:
        from_task = "A"

        @property
        def transition_type(self):
            raise LookupError("kind")

    machine = StateMachine()
    machine.transitions.append(Rule())
    monkeypatch.delattr(state_machine_module, "TransitionType")
    machine.get_next_tasks("A", TaskResult(True), None)


RULE_KIND_FIRST = ["LookupError: kind"]


def condition_metric(events, monkeypatch):
    # task_result.metrics.get(rule.metric_key)
    rule = StandIn(events, "rule", threshold=0.5, metric_key="m", condition="gte")
    result = StandIn(events, "task_result", metrics=recorded(events, "metrics", {"m": 0.7}, "get"))
    assert ConditionEvaluator().evaluate(rule, result, None) is True
    del events[events.index("rule.metric_key") + 1:]  # the comparison's own reads are not at issue here


CONDITION_METRIC = ["rule.threshold", "task_result.metrics", "metrics.get", "rule.metric_key"]


def history_metrics(events, monkeypatch):
    # {entry["task_id"]: metrics of entry.get("result") for entry in task_history}
    entry = recorded(events, "entry", {"task_id": "t", "result": None}, "__getitem__", "get")
    assert WorkflowContext(task_history=[entry]).get_metrics() == {"t": {}}


HISTORY_METRICS = ["entry.__getitem__", "entry.get"]


def task_complete(events, monkeypatch):
    # self.status in [TaskStatus.SUCCESS, TaskStatus.FAILED, TaskStatus.SKIPPED]
    class Task(BaseTask):
        def execute(self, context):
            pass

    task = Task()
    task.status = recorded(events, "status", "x", "__eq__")
    monkeypatch.setattr(task_module, "TaskStatus", StandIn(events, "TaskStatus", SUCCESS="s", FAILED="f", SKIPPED="k"))
    assert task.is_complete is False


TASK_COMPLETE = ["TaskStatus.SUCCESS", "TaskStatus.FAILED", "TaskStatus.SKIPPED",
                 "status.__eq__", "status.__eq__", "status.__eq__"]


def task_retry(events, monkeypatch):
    # retry_count = context.get_task_retry(self.task_id)
    class Task(BaseTask):
        @property
        def task_id(self):
            events.append("task.task_id")
            return "t"

        def execute(self, context):
            pass

    context = StandIn(events, "context", get_task_retry=lambda task_id: 0)
    assert Task().evaluate(TaskResult(False), context).next_tasks == []


TASK_RETRY = ["context.get_task_retry", "task.task_id"]

ORDER = [
    pytest.param(loaded_lengths, LOADED_LENGTHS, id="engine-loaded-strategy-line"),
    pytest.param(loaded_lengths_failing, LOADED_LENGTHS_FAILING, id="engine-loaded-strategy-line-failing"),
    pytest.param(register_evaluator, REGISTER_EVALUATOR, id="engine-register-evaluator"),
    pytest.param(rule_class_first, RULE_CLASS_FIRST, id="engine-transition-rule-class-first"),
    pytest.param(run_context, RUN_CONTEXT, id="engine-run-context-and-last-line"),
    pytest.param(task_calls(own_graph), TASK_CALLS, id="engine-task-calls"),
    pytest.param(task_calls(graph_with_own_methods), TASK_CALLS_GENERAL, id="engine-task-calls-general-graph"),
    pytest.param(task_failure, TASK_FAILURE, id="engine-task-failure-line"),
    pytest.param(loop_state, LOOP_STATE, id="state-machine-loop-state"),
    pytest.param(loop_evaluator, LOOP_EVALUATOR, id="state-machine-loop-evaluator"),
    pytest.param(transition_ends, TRANSITION_ENDS, id="state-machine-transition-ends"),
    pytest.param(rule_kind_first, RULE_KIND_FIRST, id="state-machine-rule-kind-first"),
    pytest.param(condition_metric, CONDITION_METRIC, id="condition-evaluator-metric"),
    pytest.param(history_metrics, HISTORY_METRICS, id="context-all-metrics"),
    pytest.param(task_complete, TASK_COMPLETE, id="task-is-complete"),
    pytest.param(task_retry, TASK_RETRY, id="task-retry-count"),
]


@pytest.mark.parametrize("run, expected", ORDER)
def test_python_visible_work_runs_in_python_order(run, expected, monkeypatch):
    assert asked_in_order(run, monkeypatch, engine_module, "logger", monkeypatch) == expected
