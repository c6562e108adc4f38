// tervane.core.workflow.state_machine: one state per task id and the ordered
// transition rules that name the tasks following a finished one.
#include "core/workflow/annotations.hpp"

namespace tervane::core::workflow::state_machine {
namespace {

Ref machine_init(const Args& a) {
    Handle self = a[0];
    self.set_attr(TERVANE_NAME("states"), py_dict());
    self.set_attr(TERVANE_NAME("transitions"), py_list());
    self.set_attr(TERVANE_NAME("_evaluators"), py_dict());
    return {};
}

// add_task(self, task_id): a new state unless the id has one already.
Ref add_task(const Args& a) {
    Ref states = a[0].attr(TERVANE_NAME("states"));
    if (!states.contains(a[1])) states.set_item(a[1], lookup_global(a.globals(), TERVANE_NAME("TaskState"))(a[1]));
    return {};
}

// add_transition(self, rule): appends the rule, then gives both ends a state
// through the machine's own add_task.
Ref add_transition(const Args& a) {
    Handle self = a[0], rule = a[1];
    append(self.attr(TERVANE_NAME("transitions")), rule);
    call_method(self, TERVANE_NAME("add_task"), rule.attr(TERVANE_NAME("from_task")));
    call_method(self, TERVANE_NAME("add_task"), rule.attr(TERVANE_NAME("to_task")));
    return {};
}

Ref register_evaluator(const Args& a) {
    a[0].attr(TERVANE_NAME("_evaluators")).set_item(a[1], a[2]);
    return {};
}

// Whether the evaluator registered for CONDITION holds for the rule; false without one.
bool condition_holds(Handle self, Handle transition_type, Handle rule, Handle task_result, Handle context) {
    Ref evaluator = get_or(self.attr(TERVANE_NAME("_evaluators")), transition_type.attr(TERVANE_NAME("CONDITION")),
                           none());
    return evaluator.truthy() &&
           call_method(evaluator, TERVANE_NAME("evaluate"), rule, task_result, context).truthy();
}

// get_next_tasks(self, current_task_id, task_result, context): the to_task of
// every rule leaving the task that fires, in rule order.
Ref get_next_tasks(const Args& a) {
    Handle self = a[0], current_task_id = a[1], task_result = a[2], context = a[3];
    Ref next_tasks = py_list();
    Ref transition_type;  // looked up at the first rule that leaves the task
    for_each(self.attr(TERVANE_NAME("transitions")), [&](const Ref& rule) {
        if (rule.attr(TERVANE_NAME("from_task")).ne(current_task_id)) return true;
        if (!transition_type) transition_type = lookup_global(a.globals(), TERVANE_NAME("TransitionType"));
        Ref kind = rule.attr(TERVANE_NAME("transition_type"));
        if (kind.eq(transition_type.attr(TERVANE_NAME("SUCCESS")))) {
            if (task_result.attr(TERVANE_NAME("success")).truthy())
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("FAILURE")))) {
            if (!task_result.attr(TERVANE_NAME("success")).truthy())
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("CONDITION")))) {
            if (condition_holds(self, transition_type, rule, task_result, context))
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("LOOP")))) {
            Ref looped = call_method(self, TERVANE_NAME("_handle_loop"), rule, task_result, context);
            next_tasks = Ref::steal(PySequence_InPlaceConcat(next_tasks.ptr(), looped.ptr()));
        }
        return true;
    });
    return next_tasks;
}

// _handle_loop(self, rule, task_result, context): always names the rule's
// to_task; the from_task's counter rises while it is under the limit (3 unless
// the rule sets one) and the condition does not hold.
Ref handle_loop(const Args& a) {
    Handle self = a[0], rule = a[1], task_result = a[2], context = a[3];
    Ref state = get_or(self.attr(TERVANE_NAME("states")), rule.attr(TERVANE_NAME("from_task")), none());
    auto to_task = [&] { return py_list({rule.attr(TERVANE_NAME("to_task"))}); };
    if (!state.truthy()) return to_task();
    Ref limit = rule.attr(TERVANE_NAME("max_iterations"));
    if (!limit.truthy()) limit = py_int(3);
    if (state.attr(TERVANE_NAME("iteration")).ge(limit)) return to_task();
    Ref transition_type = lookup_global(a.globals(), TERVANE_NAME("TransitionType"));
    if (condition_holds(self, transition_type, rule, task_result, context)) return to_task();
    Ref one = py_int(1);
    Ref raised = Ref::steal(PyNumber_InPlaceAdd(state.attr(TERVANE_NAME("iteration")).ptr(), one.ptr()));
    state.set_attr(TERVANE_NAME("iteration"), raised);
    return to_task();
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("State machine for workflow task state management."));
    Annotations t(m);
    Ref str_list = t.list_of(t.str);
    from_import(m, "tervane.core.workflow.transition", {"TransitionRule", "TransitionType", "TransitionEvaluator"});
    from_import(m, "tervane.core.workflow.task", {"TaskResult"});
    from_import(m, "tervane.core.workflow.context", {"WorkflowContext"});
    Handle ns = m.ns();
    Ref rule = ns.item("TransitionRule"), task_result = ns.item("TaskResult");
    Ref workflow_context = ns.item("WorkflowContext");

    Ref state = ClassBuilder(m, "TaskState", "Task state.")
                    .field("task_id", t.str)
                    .field("status", t.str, py_str("pending"))
                    .field("result", t.any(), none())
                    .field("iteration", t.integer, py_int(0))
                    .build_dataclass();
    m.set("TaskState", state);

    Ref machine =
        ClassBuilder(m, "StateMachine", "State machine - manages task state transitions.")
            .method("__init__", {arg("self")}, machine_init)
            .method("add_task", {arg("self"), arg("task_id").annotate(t.str)}, add_task, nullptr, t.none)
            .method("add_transition", {arg("self"), arg("rule").annotate(rule)}, add_transition, nullptr, t.none)
            .method("register_evaluator",
                    {arg("self"), arg("trans_type").annotate(ns.item("TransitionType")),
                     arg("evaluator").annotate(ns.item("TransitionEvaluator"))},
                    register_evaluator, nullptr, t.none)
            .method("get_next_tasks",
                    {arg("self"), arg("current_task_id").annotate(t.str), arg("task_result").annotate(task_result),
                     arg("context").annotate(workflow_context)},
                    get_next_tasks, "Get next tasks based on current task result.", str_list)
            .method("_handle_loop",
                    {arg("self"), arg("rule").annotate(rule), arg("task_result").annotate(task_result),
                     arg("context").annotate(workflow_context)},
                    handle_loop, "Handle loop transition.", str_list)
            .build();
    m.set("StateMachine", machine);
}

}  // namespace tervane::core::workflow::state_machine
