// tervane.core.workflow.state_machine: one state per task id and the ordered
// transition rules that name the tasks following a finished one.
#include "core/workflow/annotations.hpp"
#include "core/workflow/typed_core.hpp"
#include "runtime/pristine.hpp"

namespace tervane::core::workflow::state_machine {
namespace {

// States are made by calling TaskState, or filled directly while it is as made here.
RecordMaker state_records;
// The machine class and the operations the engine and the machine itself call on it.
OwnMethods machine_methods;
enum Method { add_task_method, get_next_tasks_method, handle_loop_method };

// The module's namespace, whose globals (TaskState, TransitionType) the operations
// read as they stand; kept for the life of the process.
PyObject* namespace_ = nullptr;
enum Global { task_state_global, transition_type_global };
Ref global(Global which) {
    static GlobalReader<2> reader({"TaskState", "TransitionType"});
    return reader.get(namespace_, which);
}

// The machine's attributes, read as self.<name> reads them.
enum Attribute { states_attribute, transitions_attribute, evaluators_attribute };
Ref attribute(Handle self, Attribute which) {
    static AttributeReader<3> reader({"states", "transitions", "_evaluators"});
    return reader.get(self, which);
}

void init(Handle self) {
    self.set_attr(TERVANE_NAME("states"), py_dict());
    self.set_attr(TERVANE_NAME("transitions"), py_list());
    self.set_attr(TERVANE_NAME("_evaluators"), py_dict());
}

// Whether the evaluator registered for CONDITION holds for the rule; false without one.
// self._evaluators.get(TransitionType.CONDITION): the evaluators, then the global.
bool condition_holds(Handle self, Handle rule, Handle task_result, Handle context) {
    Ref evaluator = get_with_key(
        attribute(self, evaluators_attribute),
        [] { return global(transition_type_global).attr(TERVANE_NAME("CONDITION")); }, none());
    if (!evaluator.truthy()) return false;
    if (transition::is_own_condition_evaluator(evaluator))
        return transition::condition_evaluate(rule, task_result).truthy();
    return call_method(evaluator, TERVANE_NAME("evaluate"), rule, task_result, context).truthy();
}

// _handle_loop(self, rule, task_result, context): always names the rule's
// to_task; the from_task's counter rises while it is under the limit (3 unless
// the rule sets one) and the condition does not hold.
Ref handle_loop(Handle self, Handle rule, Handle task_result, Handle context) {
    // self.states.get(rule.from_task)
    Ref state = get_with_key(
        attribute(self, states_attribute), [&] { return rule.attr(TERVANE_NAME("from_task")); }, none());
    auto to_task = [&] { return py_list({rule.attr(TERVANE_NAME("to_task"))}); };
    if (!state.truthy()) return to_task();
    Ref limit = rule.attr(TERVANE_NAME("max_iterations"));
    if (!limit.truthy()) limit = py_int(3);
    if (state.attr(TERVANE_NAME("iteration")).ge(limit)) return to_task();
    if (condition_holds(self, rule, task_result, context)) return to_task();
    Ref one = py_int(1);
    Ref raised = Ref::steal(PyNumber_InPlaceAdd(state.attr(TERVANE_NAME("iteration")).ptr(), one.ptr()));
    state.set_attr(TERVANE_NAME("iteration"), raised);
    return to_task();
}

}  // namespace

bool is_own(Handle machine) { return machine_methods.all_used_by(machine); }
bool is_own_class(Handle cls) { return machine_methods.is_class(cls); }

Ref make(Handle cls) {
    Ref machine = bare_instance(cls);
    init(machine);
    return machine;
}

void register_evaluator(Handle machine, Handle transition_type, Handle evaluator) {
    attribute(machine, evaluators_attribute).set_item(transition_type, evaluator);
}

// add_task(self, task_id): a new state unless the id has one already.
void add_task(Handle machine, Handle task_id) {
    Ref states = attribute(machine, states_attribute);
    if (!states.contains(task_id)) states.set_item(task_id, state_records.make(global(task_state_global), {task_id}));
}

// add_transition(self, rule): appends the rule, then gives both ends a state
// through the machine's own add_task.
void add_transition(Handle machine, Handle rule) {
    append(attribute(machine, transitions_attribute), rule);
    // self.add_task(rule.from_task), then the same for to_task: the method before the id.
    for (Handle end : {TERVANE_NAME("from_task"), TERVANE_NAME("to_task")}) {
        if (machine_methods.used_by(machine, add_task_method)) {
            Ref task_id = rule.attr(end);
            add_task(machine, task_id);
        } else {
            MethodOf add(machine, TERVANE_NAME("add_task"));
            Ref task_id = rule.attr(end);
            add(task_id);
        }
    }
}

// get_next_tasks(self, current_task_id, task_result, context): the to_task of
// every rule leaving the task that fires, in rule order.
Ref get_next_tasks(Handle machine, Handle current_task_id, Handle task_result, Handle context) {
    Ref next_tasks = py_list();
    Ref transition_type;  // looked up at the first rule that leaves the task, after its kind
    for_each(attribute(machine, transitions_attribute), [&](const Ref& rule) {
        if (rule.attr(TERVANE_NAME("from_task")).ne(current_task_id)) return true;
        Ref kind = rule.attr(TERVANE_NAME("transition_type"));
        if (!transition_type) transition_type = global(transition_type_global);
        if (kind.eq(transition_type.attr(TERVANE_NAME("SUCCESS")))) {
            if (task_result.attr(TERVANE_NAME("success")).truthy())
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("FAILURE")))) {
            if (!task_result.attr(TERVANE_NAME("success")).truthy())
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("CONDITION")))) {
            if (condition_holds(machine, rule, task_result, context))
                append(next_tasks, rule.attr(TERVANE_NAME("to_task")));
        } else if (kind.eq(transition_type.attr(TERVANE_NAME("LOOP")))) {
            Ref looped = machine_methods.used_by(machine, handle_loop_method)
                             ? handle_loop(machine, rule, task_result, context)
                             : call_method(machine, TERVANE_NAME("_handle_loop"), rule, task_result, context);
            next_tasks = Ref::steal(PySequence_InPlaceConcat(next_tasks.ptr(), looped.ptr()));
        }
        return true;
    });
    return next_tasks;
}

namespace {
}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("State machine for workflow task state management."));
    namespace_ = Ref(m.ns()).release();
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
    state_records.record(state);

    Ref machine =
        ClassBuilder(m, "StateMachine", "State machine - manages task state transitions.")
            .method("__init__", {arg("self")}, [](const Args& a) { return init(a[0]), Ref(); })
            .method("add_task", {arg("self"), arg("task_id").annotate(t.str)},
                    [](const Args& a) { return add_task(a[0], a[1]), Ref(); }, nullptr, t.none)
            .method("add_transition", {arg("self"), arg("rule").annotate(rule)},
                    [](const Args& a) { return add_transition(a[0], a[1]), Ref(); }, nullptr, t.none)
            .method("register_evaluator",
                    {arg("self"), arg("trans_type").annotate(ns.item("TransitionType")),
                     arg("evaluator").annotate(ns.item("TransitionEvaluator"))},
                    [](const Args& a) { return register_evaluator(a[0], a[1], a[2]), Ref(); }, nullptr, t.none)
            .method("get_next_tasks",
                    {arg("self"), arg("current_task_id").annotate(t.str), arg("task_result").annotate(task_result),
                     arg("context").annotate(workflow_context)},
                    [](const Args& a) { return get_next_tasks(a[0], a[1], a[2], a[3]); },
                    "Get next tasks based on current task result.", str_list)
            .method("_handle_loop",
                    {arg("self"), arg("rule").annotate(rule), arg("task_result").annotate(task_result),
                     arg("context").annotate(workflow_context)},
                    [](const Args& a) { return handle_loop(a[0], a[1], a[2], a[3]); }, "Handle loop transition.",
                    str_list)
            .build();
    m.set("StateMachine", machine);
    // In the order of Method.
    machine_methods.record(machine, {"add_task", "get_next_tasks", "_handle_loop", "add_transition",
                                     "register_evaluator"});
}

}  // namespace tervane::core::workflow::state_machine
