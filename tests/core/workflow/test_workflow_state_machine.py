"""The state machine: task states, rule order and loop counters."""

import dataclasses
import inspect

import pytest

import tervane.core.workflow.state_machine as state_machine_module
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.state_machine import StateMachine, TaskState
from tervane.core.workflow.task import TaskResult
from tervane.core.workflow.transition import ConditionEvaluator, TransitionEvaluator, TransitionRule, TransitionType

SUCCESS, FAILURE, CONDITION, LOOP = TransitionType


def machine(*rules, evaluator=None):
    """A state machine with rules given as (from, to, type, keyword fields)."""
    sm = StateMachine()
    for from_task, to_task, kind, *fields in rules:
        sm.add_transition(TransitionRule(from_task, to_task, kind, **(fields[0] if fields else {})))
    if evaluator is not None:
        sm.register_evaluator(CONDITION, evaluator)
    return sm


def next_of(sm, task_id="A", success=True, metrics=None):
    return sm.get_next_tasks(task_id, TaskResult(success, metrics=metrics or {}), WorkflowContext())


class Always(TransitionEvaluator):
    def __init__(self, verdict):
        self.verdict = verdict

    def evaluate(self, rule, task_result, context):
        return self.verdict


def test_task_state_record_and_new_machine():
    assert [(f.name, f.default) for f in dataclasses.fields(TaskState)][1:] == [
        ("status", "pending"), ("result", None), ("iteration", 0)]
    assert repr(TaskState("a")) == "TaskState(task_id='a', status='pending', result=None, iteration=0)"
    sm = StateMachine()
    assert (sm.states, sm.transitions, sm._evaluators) == ({}, [], {})
    assert next_of(sm) == [] and next_of(machine(("B", "C", SUCCESS))) == []
    assert state_machine_module.__doc__ == "State machine for workflow task state management."
    assert StateMachine.__doc__ == "State machine - manages task state transitions."
    assert StateMachine.get_next_tasks.__doc__ == "Get next tasks based on current task result."
    assert StateMachine._handle_loop.__doc__ == "Handle loop transition."
    assert list(inspect.signature(StateMachine.register_evaluator).parameters) == ["self", "trans_type", "evaluator"]


@pytest.mark.parametrize("success, expected", [(True, ["B"]), (False, ["C"]), (None, ["C"]), (0, ["C"])])
def test_success_and_failure_rules(success, expected):
    assert next_of(machine(("A", "B", SUCCESS), ("A", "C", FAILURE)), success=success) == expected


def test_every_matching_rule_contributes_in_order():
    assert next_of(machine(("A", "B", SUCCESS), ("A", "B", SUCCESS))) == ["B", "B"]
    assert next_of(machine(("A", "B", SUCCESS), ("A", "A", LOOP))) == ["B", "A"]


@pytest.mark.parametrize("registered, expected", [
    ({}, []),
    ({LOOP: Always(True), SUCCESS: Always(True)}, []),
    ({CONDITION: Always(True)}, ["B"]),
    ({CONDITION: Always(0)}, []),
])
def test_condition_rules_ask_the_condition_evaluator(registered, expected):
    sm = machine(("A", "B", CONDITION))
    for kind, evaluator in registered.items():
        sm.register_evaluator(kind, evaluator)
    assert next_of(sm) == expected


@pytest.mark.parametrize("max_iterations, counters", [
    (None, [1, 2, 3, 3]), (0, [1, 2, 3, 3]), (1, [1, 1, 1, 1]), (-1, [0, 0, 0, 0])])
def test_loop_counter_rises_up_to_its_limit(max_iterations, counters):
    sm = machine(("A", "A", LOOP, {"max_iterations": max_iterations}))
    seen = []
    for _ in counters:
        assert next_of(sm) == ["A"]
        seen.append(sm.states["A"].iteration)
    assert seen == counters


def test_loop_with_the_engines_evaluator():
    without_threshold = machine(("A", "B", LOOP), evaluator=ConditionEvaluator())
    for _ in range(4):
        assert next_of(without_threshold) == ["B"]
    assert without_threshold.states["A"].iteration == 0 and without_threshold.states["B"].iteration == 0

    failing = machine(("A", "B", LOOP, {"condition": "gte", "metric_key": "f", "threshold": 0.9,
                                        "max_iterations": 2}), evaluator=ConditionEvaluator())
    counters = []
    for _ in range(3):
        assert next_of(failing, metrics={"f": 0.5}) == ["B"]
        counters.append(failing.states["A"].iteration)
    assert counters == [1, 2, 2]


def test_loop_without_state_does_not_count():
    sm = StateMachine()
    sm.transitions.append(TransitionRule("A", "B", LOOP))
    assert next_of(sm) == ["B"] and sm.states == {}


def test_states_are_made_once():
    sm = machine(("A", "B", SUCCESS))
    assert list(sm.states) == ["A", "B"]
    sm.states["A"].iteration = 5
    sm.add_task("A")
    assert sm.states["A"].iteration == 5


def test_text_transition_type_never_fires():
    sm = StateMachine()
    sm.add_transition(TransitionRule("A", "B", "success"))
    assert next_of(sm) == []


def test_subclass_add_task_and_handle_loop_are_used():
    calls = []

    class Custom(StateMachine):
        def add_task(self, task_id):
            calls.append(task_id)
            super().add_task(task_id)

        def _handle_loop(self, rule, task_result, context):
            return ("X", "Y")

    sm = Custom()
    sm.add_transition(TransitionRule("A", "B", LOOP))
    assert calls == ["A", "B"] and next_of(sm) == ["X", "Y"]


def test_failures_leave_earlier_changes_in_place():
    sm = StateMachine()

    class HalfRule:
        from_task = "A"

    with pytest.raises(AttributeError, match="to_task"):
        sm.add_transition(HalfRule())
    assert len(sm.transitions) == 1 and list(sm.states) == ["A"]

    # The loop rule counts (1.0 is not above 2.0); then the condition rule cannot compare.
    sm = machine(("A", "A", LOOP, {"condition": "gt", "metric_key": "f", "threshold": 2.0}),
                 ("A", "B", CONDITION, {"condition": "gt", "metric_key": "f", "threshold": "x"}),
                 evaluator=ConditionEvaluator())
    with pytest.raises(TypeError):
        next_of(sm, metrics={"f": 1.0})
    assert sm.states["A"].iteration == 1
