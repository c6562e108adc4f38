"""The workflow engine: strategies, runs, follow-up tasks, failures and summaries."""

import inspect
import logging
import sys

import pytest

import tervane.core.workflow.engine as engine_module
from support import assert_no_leak
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.dag import DAG
from tervane.core.workflow.task import BaseTask, TaskResult
from tervane.core.workflow.engine import WorkflowEngine

ENGINE_LOGGER = "tervane.core.workflow.engine"


class Scripted(BaseTask):
    """Answers its outcome: a success value, an exception to raise, or a callable of the context."""

    def __init__(self, task_id, outcome=True, config=None):
        super().__init__(config)
        self.task_id = task_id
        self.outcome = outcome

    def execute(self, context):
        context.set("order", context.get("order", []) + [self.task_id])
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        if callable(self.outcome):
            return self.outcome(context)
        return TaskResult(self.outcome)


class Factory:
    """Makes Scripted tasks from a table of outcomes and records the ids it was asked for."""

    def __init__(self, **outcomes):
        self.outcomes = outcomes
        self.asked = []

    def __call__(self, task_id):
        self.asked.append(task_id)
        outcome = self.outcomes.get(task_id, True)
        if isinstance(outcome, Exception) and task_id.startswith("factory"):
            raise outcome
        return Scripted(task_id, outcome)


def engine_for(strategy, factory=None, engine_class=WorkflowEngine):
    engine = engine_class(factory or Factory())
    engine.load_strategy(strategy)
    return engine


def tasks(**dependencies):
    return {"tasks": {task_id: {"dependencies": deps} for task_id, deps in dependencies.items()}}


def order(context):
    return [entry["task_id"] for entry in context.task_history]


def engine_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == ENGINE_LOGGER]


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def test_construction_docs_and_signatures():
    factory = Factory()
    engine = WorkflowEngine(factory)
    assert vars(engine) == {"task_factory": factory, "context_class": WorkflowContext, "dag": None,
                            "state_machine": None, "context": None, "_tasks": {}}
    assert engine_module.__doc__ == "Workflow engine for task execution."
    assert engine_module.logger.name == ENGINE_LOGGER
    assert WorkflowEngine.__doc__ == "Generic workflow engine - domain agnostic."
    assert WorkflowEngine.__init__.__doc__ == (
        "\n        Initialize workflow engine.\n\n        Args:\n"
        "            task_factory: Task factory function, accepts task_id returns task instance.\n"
        "            context_class: Context class for creating execution context.\n        ")
    assert WorkflowEngine.run.__doc__ == (
        "\n        Execute the workflow.\n\n        Args:\n            initial_context: Initial context data.\n\n"
        "        Returns:\n            WorkflowContext: Execution context after workflow completes.\n        ")
    assert WorkflowEngine.load_strategy.__doc__ == (
        "\n        Load strategy configuration and build DAG and state machine.\n\n        Args:\n"
        "            strategy: Strategy dictionary containing tasks and transitions definitions.\n        ")
    assert WorkflowEngine._apply_updates.__doc__ == (
        "Apply parameter updates (default empty implementation, subclass can override).")
    assert WorkflowEngine._execute_task.__doc__ == "Execute a single task."
    assert WorkflowEngine.get_results.__doc__ == "Get execution result summary."
    assert str(inspect.signature(WorkflowEngine.run)) == (
        "(self, initial_context: dict = None) -> tervane.core.workflow.context.WorkflowContext")
    assert inspect.signature(WorkflowEngine.__init__).parameters["context_class"].default is WorkflowContext


def test_misuse_before_loading():
    engine = WorkflowEngine(Factory())
    with pytest.raises(ValueError, match=r"^No strategy loaded\. Call load_strategy\(\) first\.$"):
        engine.run()
    assert engine.context is None
    with pytest.raises(AttributeError):
        engine.get_results()
    engine.load_strategy({})
    with pytest.raises(AttributeError):
        engine.get_results()


def test_passes_follow_dependencies_and_strategy_order(caplog):
    factory = Factory()
    engine = engine_for({**tasks(a=[], b=["a"], c=["a"]), "transitions": [], "ignored": 1}, factory)
    context = engine.run()
    assert order(context) == ["a", "b", "c"] and factory.asked == ["a", "b", "c"]
    assert engine.context is context and context.config == {}
    assert engine_lines(caplog) == [
        ("INFO", "Loaded strategy with 3 tasks, 0 transitions"),
        ("INFO", "Starting workflow execution"),
        ("INFO", "Executing task: a"),
        ("INFO", "Executing task: b"),
        ("INFO", "Executing task: c"),
        ("INFO", "Workflow completed. History: 3 tasks"),
    ]
    summary = engine.get_results()
    assert summary == {"total_tasks": 3, "completed": 3, "failed": 0, "skipped": 0, "history": context.task_history}
    assert list(summary) == ["total_tasks", "completed", "failed", "skipped", "history"]
    assert summary["history"] is context.task_history


def test_one_pass_runs_only_what_was_ready_at_its_start(monkeypatch):
    seen = []

    class Watching(DAG):
        def get_ready_tasks(self):
            ready = super().get_ready_tasks()
            seen.append(ready)
            return ready

    monkeypatch.setattr(engine_module, "DAG", Watching)
    engine_for(tasks(a=[], b=["a"], c=["a"], d=["b", "c"])).run()
    assert seen == [["a"], ["b", "c"], ["d"]]


@pytest.mark.parametrize("initial, kept", [(None, False), ({}, False), ({"qubits": ["q1"]}, True)])
def test_initial_context_becomes_the_config(initial, kept):
    engine = engine_for(tasks(a=[], b=["a"]))
    context = engine.run(initial)
    assert (context.config is initial) == kept and context.config == (initial or {})


def test_context_class_is_called_with_config():
    class Custom(WorkflowContext):
        pass

    engine = WorkflowEngine(Factory(), Custom)
    engine.load_strategy(tasks(a=[]))
    assert type(engine.run({"x": 1})) is Custom


def test_deadlock_after_a_failed_dependency(caplog):
    engine = engine_for(tasks(a=[], b=["a"], c=[]), Factory(a=False))
    context = engine.run()
    assert order(context) == ["a", "c"]
    assert engine_lines(caplog)[-2:] == [
        ("ERROR", "Deadlock detected. Pending tasks: ['b']"), ("INFO", "Workflow completed. History: 2 tasks")]
    assert engine.get_results() == {"total_tasks": 3, "completed": 1, "failed": 1, "skipped": 0,
                                    "history": context.task_history}
    caplog.clear()
    again = engine.run()
    assert again is not context and again.task_history == []
    assert engine_lines(caplog) == [
        ("INFO", "Starting workflow execution"), ("ERROR", "Deadlock detected. Pending tasks: ['b']"),
        ("INFO", "Workflow completed. History: 0 tasks")]


def test_cycle_is_a_deadlock(caplog):
    engine = engine_for(tasks(a=["b"], c=[]))
    engine.dag.nodes["b"].dependencies.append("a")
    engine.run()
    assert ("ERROR", "Deadlock detected. Pending tasks: ['a', 'b']") in engine_lines(caplog)


def test_nothing_ready_and_nothing_pending_warns(caplog):
    engine = engine_for(tasks(a=[]))
    engine.dag.nodes["a"].status = "ready"
    engine.run()
    assert engine_lines(caplog)[1:] == [
        ("INFO", "Starting workflow execution"), ("WARNING", "No ready tasks, but DAG not complete"),
        ("INFO", "Workflow completed. History: 0 tasks")]


def test_second_run_of_a_complete_graph_runs_nothing(caplog):
    factory = Factory()
    engine = engine_for(tasks(a=[], b=["a"]), factory)
    first = engine.run()
    caplog.clear()
    second = engine.run({"k": 1})
    assert second.task_history == [] and second.config == {"k": 1} and engine.context is second
    assert engine_lines(caplog) == [("INFO", "Starting workflow execution"),
                                    ("INFO", "Workflow completed. History: 0 tasks")]
    assert engine.get_results()["completed"] == 2 and engine.get_results()["history"] == []
    assert factory.asked == ["a", "b"] and len(first.task_history) == 2


def test_empty_strategy(caplog):
    engine = engine_for({})
    assert engine.run().task_history == []
    assert engine_lines(caplog) == [
        ("INFO", "Loaded strategy with 0 tasks, 0 transitions"), ("INFO", "Starting workflow execution"),
        ("INFO", "Workflow completed. History: 0 tasks")]


def test_follow_up_tasks_new_to_the_graph_run_in_the_next_pass(caplog):
    factory = Factory(b=lambda context: TaskResult(True, metrics={"f": 0.1}))
    strategy = {**tasks(a=[], b=[]), "transitions": [
        {"from": "a", "to": "extra", "type": "success"},
        {"from": "a", "to": "extra", "type": "Success"},
        {"from": "a", "to": "a", "type": "FAILURE"},
        {"from": "b", "to": "b", "type": "loop", "condition": "gt", "metric_key": "f", "threshold": 0.5},
    ]}
    engine = engine_for(strategy, factory)
    context = engine.run()
    assert order(context) == ["a", "b", "extra"] and factory.asked == ["a", "b", "extra"]
    assert context.task_history[0]["result"].next_tasks == ["extra", "extra"]
    assert ("INFO", "Dynamic task added: extra") in engine_lines(caplog)
    assert [m for _, m in engine_lines(caplog)].count("Dynamic task added: extra") == 1
    assert list(engine.dag.nodes) == ["a", "b", "extra"] and "extra" in engine.state_machine.states
    assert engine.state_machine.states["b"].iteration == 1


def test_follow_up_waiting_for_dependencies_is_not_started_early():
    strategy = {**tasks(a=[], b=["slow"], slow=["a"]), "transitions": [{"from": "a", "to": "b", "type": "success"}]}
    assert order(engine_for(strategy).run()) == ["a", "slow", "b"]


def test_dependency_outside_the_strategy_is_executed_first():
    factory = Factory()
    engine = engine_for(tasks(b=["setup"]), factory)
    assert order(engine.run()) == ["setup", "b"] and factory.asked == ["setup", "b"]
    assert "setup" not in engine.state_machine.states


def test_later_entry_for_an_existing_node_loses_its_dependencies(caplog):
    engine = engine_for(tasks(b=["a"], a=["z"]))
    assert ("WARNING", "Node a already exists, skipping") in [
        (r.levelname, r.getMessage()) for r in caplog.records if r.name == "tervane.core.workflow.dag"]
    assert order(engine.run()) == ["a", "b"] and "z" not in engine.dag.nodes


def test_condition_rules_from_the_strategy():
    def measured(value):
        return lambda context: TaskResult(True, metrics={"fidelity": value})

    strategy = {**tasks(a=[]), "transitions": [
        {"from": "a", "to": "good", "type": "condition", "condition": "gte", "metric_key": "fidelity",
         "threshold": 0.9},
        {"from": "a", "to": "retune", "type": "condition", "condition": "lt", "metric_key": "fidelity",
         "threshold": 0.9},
    ]}
    assert order(engine_for(strategy, Factory(a=measured(0.95))).run()) == ["a", "good"]
    assert order(engine_for(strategy, Factory(a=measured(0.5))).run()) == ["a", "retune"]
    rule = engine_for(strategy).state_machine.transitions[0]
    assert (rule.condition, rule.metric_key, rule.threshold, rule.max_iterations, rule.iteration_var) == (
        "gte", "fidelity", 0.9, None, None)


def test_factory_exception_leaves_run(caplog):
    factory = Factory(factory_b=LookupError("no such task"))
    engine = engine_for(tasks(a=[], factory_b=[], c=[]), factory)
    with pytest.raises(LookupError, match="no such task"):
        engine.run()
    assert engine.dag.get_task_status("factory_b") == "running" and engine.dag.get_task_status("c") == "ready"
    assert "factory_b" not in engine._tasks and order(engine.context) == ["a"]
    assert not [line for line in engine_lines(caplog) if line[0] == "ERROR" or "completed" in line[1]]


@pytest.mark.parametrize("outcome, error_text", [
    (RuntimeError("coupler drifted"), "coupler drifted"),
    (KeyError("amp"), "'amp'"),
    (lambda context: None, "'NoneType' object has no attribute 'next_tasks'"),
    (lambda context: {"success": True}, "'dict' object has no attribute 'next_tasks'"),
])
def test_exception_in_a_task_is_recorded_and_the_run_goes_on(caplog, outcome, error_text):
    engine = engine_for(tasks(a=[], b=[]), Factory(a=outcome))
    context = engine.run()
    assert order(context) == ["a", "b"]
    failed = context.task_history[0]["result"]
    assert failed == TaskResult(False, error=error_text)
    assert ("ERROR", f"Task a failed: {error_text}") in engine_lines(caplog)
    assert engine.dag.get_task_status("a") == "failed"


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_through(interrupt):
    engine = engine_for(tasks(a=[], b=[]), Factory(a=interrupt))
    with pytest.raises(type(interrupt)):
        engine.run()
    assert engine.dag.get_task_status("a") == "running" and engine.context.task_history == []


def test_updates_reach_the_hook_of_a_subclass():
    received = []

    class Applying(WorkflowEngine):
        def _apply_updates(self, updates):
            received.append(updates)

    updates = {"gate.R.q1.params.amp": 0.5}
    factory = Factory(a=lambda context: TaskResult(True, updates=updates))
    engine = engine_for(tasks(a=[], b=[]), factory, Applying)
    assert order(engine.run()) == ["a", "b"] and received == [updates] and received[0] is updates


def test_failing_hook_fails_the_task_after_recording_it(caplog):
    class Failing(WorkflowEngine):
        def _apply_updates(self, updates):
            raise ValueError("out of range")

    factory = Factory(a=lambda context: TaskResult(True, updates={"x": 1}))
    engine = engine_for({**tasks(a=[]), "transitions": [{"from": "a", "to": "next", "type": "success"}]},
                        factory, Failing)
    context = engine.run()
    assert [(e["task_id"], e["result"].success) for e in context.task_history] == [
        ("a", True), ("a", False), ("next", True)]
    assert context.task_history[1]["result"].error == "out of range"
    assert engine.dag.get_task_status("a") == "failed" and "next" in engine.dag.nodes


def test_execute_task_of_a_subclass_is_used():
    class Skipping(WorkflowEngine):
        def _execute_task(self, task_id):
            self.dag.mark_skipped(task_id)

    engine = engine_for(tasks(a=[], b=["a"]), engine_class=Skipping)
    assert engine.run().task_history == [] and engine.get_results()["skipped"] == 2


def test_without_state_machine_the_tasks_evaluate_decides():
    class Deciding(Scripted):
        def evaluate(self, result, context):
            result.next_tasks = ["follow"]
            return result

    engine = WorkflowEngine(lambda task_id: Deciding(task_id))
    engine.load_strategy(tasks(a=[]))
    engine.state_machine = None
    assert order(engine.run()) == ["a", "follow"]


def test_retry_chosen_by_evaluate_never_runs_a_task_again():
    engine = engine_for(tasks(a=[]), lambda task_id: Scripted(task_id, False, {"max_retries": 3}))
    engine.state_machine = None
    context = engine.run()
    assert order(context) == ["a"] and context.retry_counts == {"a": 1}
    assert context.task_history[0]["result"].next_tasks == ["a"]


def test_task_objects_are_cached_across_strategies():
    factory = Factory()
    engine = engine_for(tasks(a=[], b=[]), factory)
    engine.run()
    first = engine._tasks["a"]
    engine.load_strategy(tasks(a=[], c=[]))
    engine.run()
    assert factory.asked == ["a", "b", "c"] and engine._tasks["a"] is first


def generated_transitions():
    yield {"from": "a", "to": "b", "type": "success"}


@pytest.mark.parametrize("strategy, error, match", [
    (None, AttributeError, "get"),
    ({"tasks": [("a", {})]}, AttributeError, "items"),
    ({"tasks": {"a": None}}, AttributeError, "get"),
    ({"tasks": {"a": {"dependencies": 3}}}, TypeError, "iterable"),
    ({"transitions": [["a", "b"]]}, TypeError, "indices"),
    ({"transitions": [{"to": "b", "type": "success"}]}, KeyError, "from"),
    ({"transitions": [{"from": "a", "type": "success"}]}, KeyError, "to"),
    ({"transitions": [{"from": "a", "to": "b"}]}, KeyError, "type"),
    ({"transitions": [{"from": "a", "to": "b", "type": 1}]}, AttributeError, "upper"),
    ({"transitions": [{"from": "a", "to": "b", "type": "loops"}]}, KeyError, "LOOPS"),
    ({"transitions": generated_transitions()}, TypeError, "len"),
])
def test_malformed_strategies_raise_the_interpreters_errors(strategy, error, match, caplog):
    engine = WorkflowEngine(Factory())
    with pytest.raises(error, match=match):
        engine.load_strategy(strategy)
    assert isinstance(engine.dag, DAG) and engine.state_machine is not None
    assert not [line for line in engine_lines(caplog) if line[1].startswith("Loaded")]


def test_partial_strategy_stays_loaded():
    engine = WorkflowEngine(Factory())
    with pytest.raises(KeyError):
        engine.load_strategy({**tasks(a=[], b=["a"]), "transitions": [
            {"from": "a", "to": "x", "type": "success"}, {"from": "b"}]})
    assert len(engine.state_machine.transitions) == 1
    assert order(engine.run()) == ["a", "b", "x"]


def test_error_in_the_failure_handling_keeps_the_task_error_as_context(monkeypatch):
    class Strict(DAG):
        def mark_completed(self, task_id, success=True):
            if not success:
                raise RuntimeError("graph refused")
            super().mark_completed(task_id, success)

    monkeypatch.setattr(engine_module, "DAG", Strict)
    engine = engine_for(tasks(a=[]), Factory(a=ValueError("task broke")))
    with pytest.raises(RuntimeError, match="graph refused") as caught:
        engine.run()
    assert isinstance(caught.value.__context__, ValueError) and sys.exc_info() == (None, None, None)


@pytest.fixture
def quiet_engine_logs():
    """No engine log records are made (pytest would keep every one of them)."""
    logger = logging.getLogger(ENGINE_LOGGER)
    logger.disabled = True
    yield
    logger.disabled = False


def run_fresh(strategy, factory):
    engine = WorkflowEngine(factory)
    engine.load_strategy(strategy)
    engine.run()
    return engine


LEAK_STRATEGY = {**tasks(a=[], b=["a"], c=[]), "transitions": [
    {"from": "a", "to": "d", "type": "success"}, {"from": "c", "to": "c", "type": "loop", "max_iterations": 2}]}


@pytest.mark.parametrize("name, operation, raises", [
    ("successful run", lambda: run_fresh(LEAK_STRATEGY, Factory()), None),
    ("failing task", lambda: run_fresh(LEAK_STRATEGY, Factory(b=RuntimeError("x"))), None),
    ("raising factory", lambda: run_fresh(tasks(factory_a=[]), Factory(factory_a=LookupError("x"))), LookupError),
    ("deadlock", lambda: run_fresh(LEAK_STRATEGY, Factory(a=False)), None),
    ("second run", lambda: run_fresh(LEAK_STRATEGY, Factory()).run({"k": 1}), None),
    ("malformed strategy", lambda: run_fresh({"transitions": [{"from": "a"}]}, Factory()), KeyError),
])
def test_runs_leak_nothing(name, operation, raises, quiet_engine_logs):
    assert_no_leak(operation, raises=raises, calls=50)


FOLLOW_UP = {**tasks(a=[], b=[]), "transitions": [{"from": "a", "to": "extra", "type": "success"}]}
INFO_LINES = ["Loaded strategy with 2 tasks, 1 transitions", "Starting workflow execution", "Executing task: a",
              "Dynamic task added: extra", "Executing task: b", "Executing task: extra",
              "Workflow completed. History: 3 tasks"]


def logger_subclass(monkeypatch, texts):
    class Recording(logging.Logger):
        def info(self, msg, *args, **kwargs):
            texts.append(msg)

    monkeypatch.setattr(engine_module, "logger", Recording(ENGINE_LOGGER, logging.WARNING))


def logger_class_method(monkeypatch, texts):
    def info(self, msg, *args, **kwargs):
        if self.name == ENGINE_LOGGER:
            texts.append(msg)

    monkeypatch.setattr(logging.Logger, "info", info)


def logger_instance_method(monkeypatch, texts):
    monkeypatch.setattr(engine_module.logger, "info", texts.append, raising=False)


@pytest.mark.parametrize("change", [logger_subclass, logger_class_method, logger_instance_method])
def test_info_lines_reach_a_changed_logger_below_its_level(monkeypatch, change):
    logger = logging.getLogger(ENGINE_LOGGER)
    logger.setLevel(logging.WARNING)
    try:
        assert logger.isEnabledFor(logging.INFO) is False  # the level cache now says no
        texts = []
        change(monkeypatch, texts)
        engine_for(FOLLOW_UP).run()
        assert texts == INFO_LINES
    finally:
        logger.setLevel(logging.NOTSET)


def test_info_lines_follow_the_level_of_the_moment(caplog):
    caplog.set_level(logging.WARNING, logger=ENGINE_LOGGER)
    engine_for(FOLLOW_UP).run()
    assert engine_lines(caplog) == []
    caplog.set_level(logging.INFO, logger=ENGINE_LOGGER)
    engine_for(FOLLOW_UP).run()
    assert [text for _, text in engine_lines(caplog)] == INFO_LINES


class Id(str):
    """A task id whose formatting can be seen."""

    formatted = []

    def __format__(self, format_spec):
        Id.formatted.append(str(self))
        return str.__format__(self, format_spec)


def test_line_texts_of_other_id_types_are_built_even_when_dropped(caplog):
    caplog.set_level(logging.WARNING, logger=ENGINE_LOGGER)
    Id.formatted = []
    engine_for({"tasks": {Id("a"): {}}, "transitions": [{"from": "a", "to": Id("extra"), "type": "success"}]}).run()
    assert Id.formatted == ["a", "extra", "extra"] and engine_lines(caplog) == []
