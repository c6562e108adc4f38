// tervane.core.workflow.engine: the workflow engine, which builds a graph and a
// state machine from a strategy and runs the tasks in dependency order.
#include "core/workflow/annotations.hpp"

namespace tervane::core::workflow::engine {
namespace {

constexpr const char* init_doc =
    "\n"
    "        Initialize workflow engine.\n"
    "\n"
    "        Args:\n"
    "            task_factory: Task factory function, accepts task_id returns task instance.\n"
    "            context_class: Context class for creating execution context.\n"
    "        ";

constexpr const char* load_strategy_doc =
    "\n"
    "        Load strategy configuration and build DAG and state machine.\n"
    "\n"
    "        Args:\n"
    "            strategy: Strategy dictionary containing tasks and transitions definitions.\n"
    "        ";

constexpr const char* run_doc =
    "\n"
    "        Execute the workflow.\n"
    "\n"
    "        Args:\n"
    "            initial_context: Initial context data.\n"
    "\n"
    "        Returns:\n"
    "            WorkflowContext: Execution context after workflow completes.\n"
    "        ";

// The module's logger as it stands when a line is written.
Ref logger(const Args& a) { return lookup_global(a.globals(), TERVANE_NAME("logger")); }

Ref dag_of(Handle self) { return self.attr(TERVANE_NAME("dag")); }
Ref state_machine_of(Handle self) { return self.attr(TERVANE_NAME("state_machine")); }
Ref context_of(Handle self) { return self.attr(TERVANE_NAME("context")); }

Ref engine_init(const Args& a) {
    Handle self = a[0];
    self.set_attr(TERVANE_NAME("task_factory"), a[1]);
    self.set_attr(TERVANE_NAME("context_class"), a[2]);
    self.set_attr(TERVANE_NAME("dag"), none());
    self.set_attr(TERVANE_NAME("state_machine"), none());
    self.set_attr(TERVANE_NAME("context"), none());
    self.set_attr(TERVANE_NAME("_tasks"), py_dict());
    return {};
}

// One transition entry as a rule; "from", "to" and "type" are required, in that order.
Ref rule_from(const Args& a, Handle entry) {
    Ref from_task = entry.item(TERVANE_NAME("from"));
    Ref to_task = entry.item(TERVANE_NAME("to"));
    Ref type_name = call_method(entry.item(TERVANE_NAME("type")), TERVANE_NAME("upper"));
    Ref transition_type = lookup_global(a.globals(), TERVANE_NAME("TransitionType")).item(type_name);
    Ref condition = get_or(entry, TERVANE_NAME("condition"), none());
    Ref metric_key = get_or(entry, TERVANE_NAME("metric_key"), none());
    Ref threshold = get_or(entry, TERVANE_NAME("threshold"), none());
    Ref max_iterations = get_or(entry, TERVANE_NAME("max_iterations"), none());
    return lookup_global(a.globals(), TERVANE_NAME("TransitionRule"))(
        kw("from_task", from_task), kw("to_task", to_task), kw("transition_type", transition_type),
        kw("condition", condition), kw("metric_key", metric_key), kw("threshold", threshold),
        kw("max_iterations", max_iterations));
}

// load_strategy(self, strategy): a new graph and state machine, filled from the
// strategy's tasks (in order) and transitions.
Ref load_strategy(const Args& a) {
    Handle self = a[0], strategy = a[1];
    Handle g = a.globals();
    self.set_attr(TERVANE_NAME("dag"), lookup_global(g, TERVANE_NAME("DAG"))());
    self.set_attr(TERVANE_NAME("state_machine"), lookup_global(g, TERVANE_NAME("StateMachine"))());
    Ref condition = lookup_global(g, TERVANE_NAME("TransitionType")).attr(TERVANE_NAME("CONDITION"));
    call_method(state_machine_of(self), TERVANE_NAME("register_evaluator"), condition,
                lookup_global(g, TERVANE_NAME("ConditionEvaluator"))());

    Ref tasks = get_or(strategy, TERVANE_NAME("tasks"), py_dict());
    for (const Ref& item : iterate(call_method(tasks, TERVANE_NAME("items")))) {
        auto [task_id, entry] = unpack_pair(item);
        Ref dependencies = get_or(entry, TERVANE_NAME("dependencies"), py_list());
        call_method(dag_of(self), TERVANE_NAME("add_node"), task_id, dependencies);
        call_method(state_machine_of(self), TERVANE_NAME("add_task"), task_id);
    }

    Ref transitions = get_or(strategy, TERVANE_NAME("transitions"), py_list());
    for (const Ref& entry : iterate(transitions))
        call_method(state_machine_of(self), TERVANE_NAME("add_transition"), rule_from(a, entry));

    log_info(logger(a), fstr("Loaded strategy with ", py_int(tasks.len()), " tasks, ", py_int(transitions.len()),
                             " transitions"));
    return {};
}

// run(self, initial_context=None): passes over the graph until it is complete
// or nothing more can start; answers the run's new context.
Ref run(const Args& a) {
    Handle self = a[0], initial_context = a[1];
    if (!dag_of(self).truthy()) raise_error(PyExc_ValueError, "No strategy loaded. Call load_strategy() first.");
    Ref config = initial_context.truthy() ? Ref(initial_context) : py_dict();
    self.set_attr(TERVANE_NAME("context"), self.attr(TERVANE_NAME("context_class"))(kw("config", config)));
    log_info(logger(a), TERVANE_NAME("Starting workflow execution"));

    while (!call_method(dag_of(self), TERVANE_NAME("is_complete")).truthy()) {
        Ref ready = call_method(dag_of(self), TERVANE_NAME("get_ready_tasks"));
        if (!ready.truthy()) {
            Ref pending = py_list();
            for_each_item(dag_of(self).attr(TERVANE_NAME("nodes")), [&](const Ref& task_id, const Ref& node) {
                if (node.attr(TERVANE_NAME("status")).eq(TERVANE_NAME("pending"))) append(pending, task_id);
                return true;
            });
            if (pending.truthy())
                log_error(logger(a), fstr("Deadlock detected. Pending tasks: ", pending));
            else
                log_warning(logger(a), TERVANE_NAME("No ready tasks, but DAG not complete"));
            break;
        }
        for (const Ref& task_id : iterate(ready)) call_method(self, TERVANE_NAME("_execute_task"), task_id);
    }

    Ref history = context_of(self).attr(TERVANE_NAME("task_history"));
    log_info(logger(a), fstr("Workflow completed. History: ", py_int(history.len()), " tasks"));
    return context_of(self);
}

// The guarded part of one task execution: execute, choose the follow-up tasks,
// record, add follow-ups new to the graph, hand on the updates.
void run_task(const Args& a, Handle self, Handle task_id, Handle task) {
    Ref result = call_method(task, TERVANE_NAME("execute"), context_of(self));
    if (Ref machine = state_machine_of(self); machine.truthy()) {
        Ref next_tasks = call_method(machine, TERVANE_NAME("get_next_tasks"), task_id, result, context_of(self));
        result.set_attr(TERVANE_NAME("next_tasks"), next_tasks);
    } else {
        result = call_method(task, TERVANE_NAME("evaluate"), result, context_of(self));
    }
    call_method(dag_of(self), TERVANE_NAME("mark_completed"), task_id, result.attr(TERVANE_NAME("success")));
    call_method(context_of(self), TERVANE_NAME("add_task_history"), task_id, result);

    if (result.attr(TERVANE_NAME("next_tasks")).truthy()) {
        for (const Ref& next_id : iterate(result.attr(TERVANE_NAME("next_tasks")))) {
            if (dag_of(self).attr(TERVANE_NAME("nodes")).contains(next_id)) continue;
            call_method(dag_of(self), TERVANE_NAME("add_task"), next_id);
            if (Ref machine = state_machine_of(self); machine.truthy())
                call_method(machine, TERVANE_NAME("add_task"), next_id);
            log_info(logger(a), fstr(TERVANE_NAME("Dynamic task added: "), next_id));
        }
    }
    if (Ref updates = result.attr(TERVANE_NAME("updates")); updates.truthy())
        call_method(self, TERVANE_NAME("_apply_updates"), updates);
}

// _execute_task(self, task_id): an Exception raised while the task runs is
// logged and recorded as a failed result; one raised by the factory leaves.
Ref execute_task(const Args& a) {
    Handle self = a[0], task_id = a[1];
    log_info(logger(a), fstr(TERVANE_NAME("Executing task: "), task_id));
    call_method(dag_of(self), TERVANE_NAME("mark_running"), task_id);
    Ref task = item_if_present(self.attr(TERVANE_NAME("_tasks")), task_id);
    if (!task) {
        task = self.attr(TERVANE_NAME("task_factory"))(task_id);
        self.attr(TERVANE_NAME("_tasks")).set_item(task_id, task);
    }
    try {
        run_task(a, self, task_id, task);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception)) throw;
        Ref error = fetch_error();
        Handling handling(error);
        Ref text = error.str();
        log_error(logger(a), fstr("Task ", task_id, " failed: ", text));
        call_method(dag_of(self), TERVANE_NAME("mark_completed"), task_id, kw("success", false));
        Ref failed = lookup_global(a.globals(), TERVANE_NAME("TaskResult"))(kw("success", false), kw("error", text));
        call_method(context_of(self), TERVANE_NAME("add_task_history"), task_id, failed);
    }
    return {};
}

// get_results(self): node counts by status and the latest run's history.
Ref get_results(const Args& a) {
    Handle self = a[0];
    Ref summary = py_dict();
    Ref nodes = dag_of(self).attr(TERVANE_NAME("nodes"));
    summary.set_item(TERVANE_NAME("total_tasks"), py_int(nodes.len()));
    for (Handle status : {TERVANE_NAME("completed"), TERVANE_NAME("failed"), TERVANE_NAME("skipped")}) {
        long long count = 0;
        for_each_value(nodes, [&](const Ref& node) {
            if (node.attr(TERVANE_NAME("status")).eq(status)) ++count;
            return true;
        });
        summary.set_item(status, py_int(count));
    }
    summary.set_item(TERVANE_NAME("history"), context_of(self).attr(TERVANE_NAME("task_history")));
    return summary;
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("Workflow engine for task execution."));
    Annotations t(m);
    from_import(m, "tervane.core.workflow.task", {"BaseTask", "TaskResult"});
    from_import(m, "tervane.core.workflow.context", {"WorkflowContext"});
    from_import(m, "tervane.core.workflow.dag", {"DAG"});
    from_import(m, "tervane.core.workflow.transition", {"TransitionRule", "TransitionType", "ConditionEvaluator"});
    from_import(m, "tervane.core.workflow.state_machine", {"StateMachine"});
    Ref workflow_context = m.ns().item("WorkflowContext");

    m.set("logger", logging_module().attr("getLogger")(m.name()));

    Ref engine =
        ClassBuilder(m, "WorkflowEngine", "Generic workflow engine - domain agnostic.")
            .method("__init__",
                    {arg("self"), arg("task_factory").annotate(t.callable(t.str, m.ns().item("BaseTask"))),
                     arg("context_class", workflow_context).annotate(t.type_of(workflow_context))},
                    engine_init, init_doc)
            .method("load_strategy", {arg("self"), arg("strategy").annotate(t.dict)}, load_strategy,
                    load_strategy_doc, t.none)
            .method("run", {arg("self"), arg("initial_context", none()).annotate(t.dict)}, run, run_doc,
                    workflow_context)
            .method("_execute_task", {arg("self"), arg("task_id").annotate(t.str)}, execute_task,
                    "Execute a single task.", t.none)
            .method("_apply_updates", {arg("self"), arg("updates").annotate(t.dict)}, [](const Args&) { return Ref(); },
                    "Apply parameter updates (default empty implementation, subclass can override).", t.none)
            .method("get_results", {arg("self")}, get_results, "Get execution result summary.", Ref(t.dict))
            .build();
    m.set("WorkflowEngine", engine);
}

}  // namespace tervane::core::workflow::engine
