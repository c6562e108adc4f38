// tervane.core.workflow.transition: the kinds of transition, the rule record,
// the evaluator interface and the metric-threshold evaluator.
#include "core/workflow/annotations.hpp"
#include "core/workflow/typed_core.hpp"
#include "runtime/pristine.hpp"

namespace tervane::core::workflow::transition {
namespace {

// Holds the ConditionEvaluator class as built and its own evaluate method, recorded at the end of
// body; until then no evaluator can count as the package's own.
OwnMethods condition_evaluator_methods;

}  // namespace

// True only while the evaluator still uses every recorded method, so the state machine may call
// condition_evaluate directly and skip the method call; the context is never passed, as
// condition_evaluate reads none of it.
bool is_own_condition_evaluator(Handle evaluator) { return condition_evaluator_methods.all_used_by(evaluator); }

// ConditionEvaluator.evaluate(self, rule, task_result, context): holds without a
// threshold, without the metric, or for an unknown condition; otherwise the
// comparison of the metric (left) with the threshold, as the interpreter answers it.
Ref condition_evaluate(Handle rule, Handle task_result) {
    // The threshold is read before the metrics, so a rule without one never touches
    // task_result.metrics.
    Ref threshold = rule.attr(TERVANE_NAME("threshold"));
    if (threshold.is_none()) return Ref(py_bool(true));
    // task_result.metrics.get(rule.metric_key)
    Ref metrics = task_result.attr(TERVANE_NAME("metrics"));
    // The key is read only inside the lambda; a metric that is missing and one stored as None both
    // end in the holding case below.
    Ref metric = get_with_key(metrics, [&] { return rule.attr(TERVANE_NAME("metric_key")); });
    if (metric.is_none()) return Ref(py_bool(true));

    // Each condition keyword is paired with its rich-comparison operator and tried in this order.
    // For example, condition "gte" with metric 0.8 and threshold 0.75 gives
    // PyObject_RichCompare(0.8, 0.75, Py_GE), which is True.
    const std::pair<Handle, int> comparisons[] = {
        {TERVANE_NAME("gte"), Py_GE}, {TERVANE_NAME("lt"), Py_LT}, {TERVANE_NAME("gt"), Py_GT},
        {TERVANE_NAME("lte"), Py_LE}, {TERVANE_NAME("eq"), Py_EQ},
    };
    // A None condition or any unlisted text equals no keyword, so the loop falls through and the
    // rule holds.
    Ref condition = rule.attr(TERVANE_NAME("condition"));
    for (const auto& [keyword, operation] : comparisons)
        if (condition.eq(keyword)) return Ref::steal(PyObject_RichCompare(metric.ptr(), threshold.ptr(), operation));
    return Ref(py_bool(true));
}

void body(const Module& m) {
    m.set("__doc__", py_str("Transition rules and evaluators for workflow state machine."));
    Annotations t(m);
    Ref optional_str = t.optional(t.str);
    // These imports must run before evaluate_params is built, since it reads both names from the
    // module namespace.
    from_import(m, "tervane.core.workflow.task", {"TaskResult"});
    from_import(m, "tervane.core.workflow.context", {"WorkflowContext"});

    Ref transition_type = make_enum(m, "TransitionType", "Transition type enumeration.",
                                    {{"SUCCESS", py_str("success")},
                                     {"FAILURE", py_str("failure")},
                                     {"CONDITION", py_str("condition")},
                                     {"LOOP", py_str("loop")}});
    m.set("TransitionType", transition_type);

    // The first three fields have no default, so from_task, to_task and transition_type are
    // required and come first in the constructor; the rest default to None.
    Ref rule = ClassBuilder(m, "TransitionRule", "Transition rule definition.")
                   .field("from_task", t.str)
                   .field("to_task", t.str)
                   .field("transition_type", transition_type)
                   .field("condition", optional_str, none())
                   .field("metric_key", optional_str, none())
                   .field("threshold", t.optional(t.floating), none())
                   .field("max_iterations", t.optional(t.integer), none())
                   .field("iteration_var", optional_str, none())
                   .build_dataclass();
    m.set("TransitionRule", rule);

    Handle ns = m.ns();
    // One parameter list serves both the abstract and the concrete evaluate, so their signatures
    // match.
    std::vector<Param> evaluate_params{arg("self"), arg("rule").annotate(rule),
                                       arg("task_result").annotate(ns.item("TaskResult")),
                                       arg("context").annotate(ns.item("WorkflowContext"))};
    // With ABC as base and evaluate abstract, the class cannot be instantiated; its placeholder
    // body only returns an empty Ref.
    Ref evaluator = ClassBuilder(m, "TransitionEvaluator", "Base class for transition evaluators.")
                        .base(m.import("abc").attr("ABC"))
                        .abstract_method(
                            "evaluate", evaluate_params, [](const Args&) { return Ref(); },
                            "Evaluate if transition condition is met.", Ref(t.boolean))
                        .build();
    m.set("TransitionEvaluator", evaluator);

    Ref condition_evaluator = ClassBuilder(m, "ConditionEvaluator", "Condition-based transition evaluator.")
                                  .base(evaluator)
                                  .method("evaluate", evaluate_params,
                                          [](const Args& a) { return condition_evaluate(a[1], a[2]); }, nullptr,
                                          Ref(t.boolean))
                                  .build();
    m.set("ConditionEvaluator", condition_evaluator);
    // Recorded after the class is set on the module, so is_own_condition_evaluator compares
    // evaluators against the finished class.
    condition_evaluator_methods.record(condition_evaluator, {"evaluate"});
}

}  // namespace tervane::core::workflow::transition
