"""Transition kinds, rules and the metric-threshold evaluator."""

import dataclasses

import pytest

import tervane.core.workflow.transition as transition_module
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.task import TaskResult
from tervane.core.workflow.transition import (ConditionEvaluator, TransitionEvaluator, TransitionRule,
                                              TransitionType)


def test_transition_type():
    assert [(m.name, m.value) for m in TransitionType] == [
        ("SUCCESS", "success"), ("FAILURE", "failure"), ("CONDITION", "condition"), ("LOOP", "loop")]
    assert TransitionType["LOOP"] is TransitionType("loop") is TransitionType.LOOP
    assert TransitionType.SUCCESS != "success"
    assert TransitionType.__doc__ == "Transition type enumeration."


def test_rule_record():
    assert [f.name for f in dataclasses.fields(TransitionRule)] == [
        "from_task", "to_task", "transition_type", "condition", "metric_key", "threshold", "max_iterations",
        "iteration_var"]
    rule = TransitionRule("a", "b", TransitionType.SUCCESS, threshold="0.9")
    assert rule.threshold == "0.9" and rule.condition is None and rule.iteration_var is None
    assert rule == TransitionRule(from_task="a", to_task="b", transition_type=TransitionType.SUCCESS, threshold="0.9")
    assert repr(TransitionRule("a", "b", TransitionType.LOOP)) == (
        "TransitionRule(from_task='a', to_task='b', transition_type=<TransitionType.LOOP: 'loop'>, condition=None, "
        "metric_key=None, threshold=None, max_iterations=None, iteration_var=None)")
    with pytest.raises(TypeError, match="transition_type"):
        TransitionRule("a", "b")
    assert TransitionRule.__doc__ == "Transition rule definition."


def test_evaluator_interface_is_abstract():
    assert transition_module.__doc__ == "Transition rules and evaluators for workflow state machine."
    assert TransitionEvaluator.__doc__ == "Base class for transition evaluators."
    assert TransitionEvaluator.evaluate.__doc__ == "Evaluate if transition condition is met."
    assert ConditionEvaluator.__doc__ == "Condition-based transition evaluator."
    assert ConditionEvaluator.evaluate.__doc__ is None
    with pytest.raises(TypeError, match="abstract"):
        TransitionEvaluator()

    class Silent(TransitionEvaluator):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Silent()

    class Delegating(TransitionEvaluator):
        def evaluate(self, rule, task_result, context):
            return super().evaluate(rule, task_result, context)

    assert Delegating().evaluate(None, None, None) is None


def evaluate(condition, threshold, metrics, metric_key="fidelity"):
    rule = TransitionRule("a", "b", TransitionType.CONDITION, condition=condition, metric_key=metric_key,
                          threshold=threshold)
    return ConditionEvaluator().evaluate(rule, TaskResult(True, metrics=metrics), WorkflowContext())


@pytest.mark.parametrize("condition, threshold, metrics, expected", [
    ("gt", None, {}, True),
    ("gt", 0.0, {"fidelity": 0.0}, False),
    ("gt", 0.9, {}, True),
    ("gt", 0.9, {"fidelity": None}, True),
    ("gte", 0.9, {"fidelity": 0.9}, True),
    ("gt", 0.9, {"fidelity": 0.9}, False),
    ("lte", 0.9, {"fidelity": 0.9}, True),
    ("lt", 0.9, {"fidelity": 0.9}, False),
    ("eq", 0.9, {"fidelity": 0.9}, True),
    ("lt", 0.9, {"fidelity": 0.1}, True),
    (None, 0.9, {"fidelity": 0.1}, True),
    ("above", 0.9, {"fidelity": 0.1}, True),
    ("GTE", 0.9, {"fidelity": 0.1}, True),
    ("eq", "0.9", {"fidelity": 0.5}, False),
])
def test_condition_table(condition, threshold, metrics, expected):
    assert evaluate(condition, threshold, metrics) is expected


def test_no_metric_key_looks_up_none():
    assert evaluate("gt", 0.9, {"fidelity": 0.1}, metric_key=None) is True
    assert evaluate("gt", 0.9, {None: 0.1}, metric_key=None) is False


class Verdict:
    """A metric whose comparison answers an object of its own."""

    answer = object()

    def __ge__(self, other):
        return Verdict.answer


def test_comparison_result_is_returned_unconverted():
    assert evaluate("gte", 1, {"fidelity": Verdict()}) is Verdict.answer


class OneArgumentMetrics:
    def get(self, key):
        return {"fidelity": 0.5}.get(key)


def test_metrics_are_read_through_their_get():
    assert evaluate("gt", 0.4, OneArgumentMetrics()) is True
    with pytest.raises(AttributeError):
        evaluate("gt", 0.4, [("fidelity", 0.5)])


def test_unorderable_operands_raise():
    with pytest.raises(TypeError):
        evaluate("gt", "0.9", {"fidelity": 0.5})
