// tervane.core.workflow.engine: the workflow engine, which builds a graph and a
// state machine from a strategy and runs the tasks in dependency order.
#include "core/workflow/annotations.hpp"
#include "core/workflow/graph_index.hpp"
#include "core/workflow/typed_core.hpp"
#include "runtime/pristine.hpp"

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

// The module's namespace, whose globals (logger, DAG, StateMachine, TaskResult, ...)
// the operations read as they stand; kept for the life of the process.
PyObject* namespace_ = nullptr;
enum Global {
    logger_global,
    dag_global,
    state_machine_global,
    transition_type_global,
    transition_rule_global,
    condition_evaluator_global,
    task_result_global
};
Ref global(Global which) {
    static GlobalReader<7> reader({"logger", "DAG", "StateMachine", "TransitionType", "TransitionRule",
                                   "ConditionEvaluator", "TaskResult"});
    return reader.get(namespace_, which);
}

// The engine's own operations that it calls through the instance.
OwnMethods engine_methods;
enum Method { execute_task_method, apply_updates_method };

// logger.info(f"{prefix}{task_id}"). The text is not built when the logger would
// drop it anyway and building it cannot be seen (the id is exactly a str); each line
// has its gate, which remembers the logger's answer while nothing it read changes.
void log_task_line(LogGate& gate, Handle prefix, Handle task_id) {
    Ref target = global(logger_global);
    if (PyUnicode_CheckExact(task_id.ptr()) && gate.dropped(target, INFO)) return;
    log_info(target, prefix, task_id);
}
LogGate executing_line, added_line;

// The engine's attributes, read as self.<name> reads them.
enum Attribute { dag_attribute, state_machine_attribute, context_attribute, tasks_attribute, factory_attribute };
Ref attribute(Handle self, Attribute which) {
    static AttributeReader<5> reader({"dag", "state_machine", "context", "_tasks", "task_factory"});
    return reader.get(self, which);
}
Ref dag_of(Handle self) { return attribute(self, dag_attribute); }
Ref state_machine_of(Handle self) { return attribute(self, state_machine_attribute); }
Ref context_of(Handle self) { return attribute(self, context_attribute); }

// The graph's operations as the engine calls them: through the run's index while it
// describes the graph, the graph's own C++ while it is a DAG as made, its methods
// otherwise. hint is the id's slot in the index, when known.
void graph_mark_running(Handle graph, Handle task_id, GraphIndex* index, std::uint32_t hint) {
    if (index && index->mark(graph, task_id, Status::running, hint)) return;
    if (dag::is_own(graph))
        dag::mark(graph, task_id, Status::running);
    else
        call_method(graph, TERVANE_NAME("mark_running"), task_id);
}

// graph.mark_completed(task_id, result.success): the method is found before the
// result's success is read, as the call evaluates its callee first.
void graph_mark_completed(Handle graph, Handle task_id, Handle result, GraphIndex* index,
                          std::uint32_t hint) {
    if (!dag::is_own(graph)) {
        MethodOf mark_completed(graph, TERVANE_NAME("mark_completed"));
        Ref success = result.attr(TERVANE_NAME("success"));
        mark_completed(task_id, success);
        return;
    }
    Ref success = result.attr(TERVANE_NAME("success"));
    if (index && index->mark_completed(graph, task_id, success, hint)) return;
    dag::mark_completed(graph, task_id, success);
}

void graph_add_task(Handle graph, Handle task_id, GraphIndex* index) {
    if (!dag::is_own(graph))
        call_method(graph, TERVANE_NAME("add_task"), task_id);
    else if (index)
        index->add_task(graph, task_id);
    else
        dag::add_task(graph, task_id);
}

bool graph_is_complete(Handle graph) {
    return dag::is_own(graph) ? dag::is_complete(graph) : call_method(graph, TERVANE_NAME("is_complete")).truthy();
}

Ref graph_get_ready_tasks(Handle graph) {
    return dag::is_own(graph) ? dag::get_ready_tasks(graph) : call_method(graph, TERVANE_NAME("get_ready_tasks"));
}

void machine_add_task(Handle machine, Handle task_id) {
    if (state_machine::is_own(machine))
        state_machine::add_task(machine, task_id);
    else
        call_method(machine, TERVANE_NAME("add_task"), task_id);
}

void record_history(Handle context, Handle task_id, Handle result) {
    if (context::is_own(context))
        context::add_task_history(context, task_id, result);
    else
        call_method(context, TERVANE_NAME("add_task_history"), task_id, result);
}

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
// TransitionRule(from_task=entry["from"], ..., transition_type=TransitionType[...], ...):
// the class first, then the fields in order.
Ref rule_from(Handle entry) {
    Ref rule_class = global(transition_rule_global);
    Ref from_task = entry.item(TERVANE_NAME("from"));
    Ref to_task = entry.item(TERVANE_NAME("to"));
    Ref transition_types = global(transition_type_global);
    Ref type_name = call_method(entry.item(TERVANE_NAME("type")), TERVANE_NAME("upper"));
    Ref transition_type = transition_types.item(type_name);
    Ref condition = get_or(entry, TERVANE_NAME("condition"), none());
    Ref metric_key = get_or(entry, TERVANE_NAME("metric_key"), none());
    Ref threshold = get_or(entry, TERVANE_NAME("threshold"), none());
    Ref max_iterations = get_or(entry, TERVANE_NAME("max_iterations"), none());
    return rule_class(
        kw("from_task", from_task), kw("to_task", to_task), kw("transition_type", transition_type),
        kw("condition", condition), kw("metric_key", metric_key), kw("threshold", threshold),
        kw("max_iterations", max_iterations));
}

// entry.get("dependencies", []), the new list made only when it is used.
Ref dependencies_of(Handle entry) {
    if (!PyDict_CheckExact(entry.ptr())) return get_or(entry, TERVANE_NAME("dependencies"), py_list());
    Ref found = item_if_present(entry, TERVANE_NAME("dependencies"));
    return found ? found : py_list();
}

// DAG() and StateMachine() as the module's globals name them now.
Ref new_graph() {
    Ref cls = global(dag_global);
    return dag::is_own_class(cls) ? dag::make(cls) : cls();
}
Ref new_state_machine() {
    Ref cls = global(state_machine_global);
    return state_machine::is_own_class(cls) ? state_machine::make(cls) : cls();
}

// load_strategy(self, strategy): a new graph and state machine, filled from the
// strategy's tasks (in order) and transitions.
Ref load_strategy(const Args& a) {
    Handle self = a[0], strategy = a[1];
    self.set_attr(TERVANE_NAME("dag"), new_graph());
    self.set_attr(TERVANE_NAME("state_machine"), new_state_machine());
    // self.state_machine.register_evaluator(TransitionType.CONDITION, ConditionEvaluator()):
    // the machine and its method first, then the arguments.
    Ref machine = state_machine_of(self);
    Ref register_evaluator =
        state_machine::is_own(machine) ? Ref() : machine.attr(TERVANE_NAME("register_evaluator"));
    Ref condition = global(transition_type_global).attr(TERVANE_NAME("CONDITION"));
    Ref evaluator = global(condition_evaluator_global)();
    if (register_evaluator)
        register_evaluator(condition, evaluator);
    else
        state_machine::register_evaluator(machine, condition, evaluator);

    Ref tasks = get_or(strategy, TERVANE_NAME("tasks"), py_dict());
    for_each_item(tasks, [&](const Ref& task_id, const Ref& entry) {
        Ref dependencies = dependencies_of(entry);
        if (Ref graph = dag_of(self); dag::is_own(graph))
            dag::add_node(graph, task_id, dependencies);
        else
            call_method(graph, TERVANE_NAME("add_node"), task_id, dependencies);
        machine_add_task(state_machine_of(self), task_id);
        return true;
    });

    Ref transitions = get_or(strategy, TERVANE_NAME("transitions"), py_list());
    for (const Ref& entry : iterate(transitions)) {
        Ref rule = rule_from(entry);
        if (Ref machine = state_machine_of(self); state_machine::is_own(machine))
            state_machine::add_transition(machine, rule);
        else
            call_method(machine, TERVANE_NAME("add_transition"), rule);
    }

    // logger.info(f"Loaded strategy with {len(tasks)} tasks, {len(transitions)} transitions")
    Ref info = log_method(global(logger_global), INFO);
    Ref task_count = py_int(tasks.len());
    Ref transition_count = py_int(transitions.len());
    info(fstr("Loaded strategy with ", task_count, " tasks, ", transition_count, " transitions"));
    return {};
}

// The guarded part of one task execution: execute, choose the follow-up tasks,
// record, add follow-ups new to the graph, hand on the updates.
// Each call finds its method before it reads its arguments (self.context, result.success).
void run_task(Handle self, Handle task_id, Handle task, GraphIndex* index, std::uint32_t hint) {
    MethodOf execute(task, TERVANE_NAME("execute"));
    Ref result = execute(context_of(self));
    if (Ref machine = state_machine_of(self); machine.truthy()) {
        Ref next_tasks;
        if (state_machine::is_own(machine)) {
            next_tasks = state_machine::get_next_tasks(machine, task_id, result, context_of(self));
        } else {
            MethodOf get_next_tasks(machine, TERVANE_NAME("get_next_tasks"));
            next_tasks = get_next_tasks(task_id, result, context_of(self));
        }
        result.set_attr(TERVANE_NAME("next_tasks"), next_tasks);
    } else {
        MethodOf evaluate(task, TERVANE_NAME("evaluate"));
        result = evaluate(result, context_of(self));
    }
    graph_mark_completed(dag_of(self), task_id, result, index, hint);
    record_history(context_of(self), task_id, result);

    if (result.attr(TERVANE_NAME("next_tasks")).truthy()) {
        for (const Ref& next_id : iterate(result.attr(TERVANE_NAME("next_tasks")))) {
            if (dag::nodes_of(dag_of(self)).contains(next_id)) continue;
            graph_add_task(dag_of(self), next_id, index);
            if (Ref machine = state_machine_of(self); machine.truthy()) machine_add_task(machine, next_id);
            log_task_line(added_line, TERVANE_NAME("Dynamic task added: "), next_id);
        }
    }
    if (Ref updates = result.attr(TERVANE_NAME("updates")); updates.truthy()) {
        // The package's own hook does nothing.
        if (!engine_methods.used_by(self, apply_updates_method))
            call_method(self, TERVANE_NAME("_apply_updates"), updates);
    }
}

// _execute_task(self, task_id): an Exception raised while the task runs is
// logged and recorded as a failed result; one raised by the factory leaves.
// index is the run's index of the graph, when run called it, and hint the id's slot.
void execute_task(Handle self, Handle task_id, GraphIndex* index = nullptr, std::uint32_t hint = GraphIndex::none) {
    log_task_line(executing_line, TERVANE_NAME("Executing task: "), task_id);
    graph_mark_running(dag_of(self), task_id, index, hint);
    Ref task = item_if_present(attribute(self, tasks_attribute), task_id);
    if (!task) {
        task = attribute(self, factory_attribute)(task_id);
        attribute(self, tasks_attribute).set_item(task_id, task);
    }
    try {
        run_task(self, task_id, task, index, hint);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception)) throw;
        Ref error = fetch_error();
        Handling handling(error);
        // logger.error(f"Task {task_id} failed: {e}"): the id is formatted before the
        // exception's text is made; the failed result takes the same text.
        Ref log_failure = log_method(global(logger_global), ERROR);
        Ref head = fstr("Task ", task_id, " failed: ");
        Ref text = error.str();
        log_failure(fstr(head, text));
        Ref graph = dag_of(self);
        if (!(index && index->mark(graph, task_id, Status::failed, hint))) {
            if (dag::is_own(graph))
                dag::mark(graph, task_id, Status::failed);
            else
                call_method(graph, TERVANE_NAME("mark_completed"), task_id, kw("success", false));
        }
        Ref failed = global(task_result_global)(kw("success", false), kw("error", text));
        record_history(context_of(self), task_id, failed);
    }
}

// The ids that may start in this pass: from the run's index while it describes the
// graph and offers some, else from the graph's own scans, which also have the last
// word on whether the graph is complete (once per run, as the index runs dry).
// Empty when the run ends here.
Ref next_pass(Handle self, GraphIndex& index) {
    if (Ref graph = dag_of(self); index.sync(graph) && !index.complete()) {
        Ref ready = index.take_ready();
        if (ready && PyList_GET_SIZE(ready.ptr()) > 0) return ready;
    }
    if (graph_is_complete(dag_of(self))) return {};
    Ref ready = graph_get_ready_tasks(dag_of(self));
    if (ready.truthy()) return ready;
    Ref pending = py_list();
    for_each_item(dag::nodes_of(dag_of(self)), [&](const Ref& task_id, const Ref& node) {
        if (node.attr(TERVANE_NAME("status")).eq(dag::text_of(Status::pending))) append(pending, task_id);
        return true;
    });
    if (pending.truthy())
        log_error(global(logger_global), "Deadlock detected. Pending tasks: ", pending);
    else
        log_warning(global(logger_global), TERVANE_NAME("No ready tasks, but DAG not complete"));
    return {};
}

// run(self, initial_context=None): passes over the graph until it is complete
// or nothing more can start; answers the run's new context.
Ref run(const Args& a) {
    Handle self = a[0], initial_context = a[1];
    if (!dag_of(self).truthy()) raise_error(PyExc_ValueError, "No strategy loaded. Call load_strategy() first.");
    // self.context = self.context_class(config=initial_context or {}): the class first.
    Ref context_class = self.attr(TERVANE_NAME("context_class"));
    Ref config = initial_context.truthy() ? Ref(initial_context) : py_dict();
    self.set_attr(TERVANE_NAME("context"), context_class(kw("config", config)));
    log_info(global(logger_global), TERVANE_NAME("Starting workflow execution"));

    GraphIndex index;
    while (Ref ready = next_pass(self, index)) {
        std::size_t position = 0;
        for_each(ready, [&](const Ref& task_id) {
            const std::uint32_t hint = index.ready_slot(position++);
            if (engine_methods.used_by(self, execute_task_method))
                execute_task(self, task_id, &index, hint);
            else
                call_method(self, TERVANE_NAME("_execute_task"), task_id);
            return true;
        });
    }

    // logger.info(f"Workflow completed. History: {len(self.context.task_history)} tasks")
    Ref info = log_method(global(logger_global), INFO);
    Ref history = context_of(self).attr(TERVANE_NAME("task_history"));
    Ref history_count = py_int(history.len());
    info(fstr("Workflow completed. History: ", history_count, " tasks"));
    return context_of(self);
}

// get_results(self): node counts by status and the latest run's history.
Ref get_results(const Args& a) {
    Handle self = a[0];
    Ref summary = py_dict();
    Ref nodes = dag_of(self).attr(TERVANE_NAME("nodes"));
    summary.set_item(TERVANE_NAME("total_tasks"), py_int(nodes.len()));
    for (Status status : {Status::completed, Status::failed, Status::skipped}) {
        long long count = 0;
        for_each_value(nodes, [&](const Ref& node) {
            if (node.attr(TERVANE_NAME("status")).eq(dag::text_of(status))) ++count;
            return true;
        });
        summary.set_item(dag::text_of(status), py_int(count));
    }
    summary.set_item(TERVANE_NAME("history"), context_of(self).attr(TERVANE_NAME("task_history")));
    return summary;
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("Workflow engine for task execution."));
    namespace_ = Ref(m.ns()).release();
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
            .method("_execute_task", {arg("self"), arg("task_id").annotate(t.str)},
                    [](const Args& a) { return execute_task(a[0], a[1]), Ref(); }, "Execute a single task.",
                    t.none)
            .method("_apply_updates", {arg("self"), arg("updates").annotate(t.dict)}, [](const Args&) { return Ref(); },
                    "Apply parameter updates (default empty implementation, subclass can override).", t.none)
            .method("get_results", {arg("self")}, get_results, "Get execution result summary.", Ref(t.dict))
            .build();
    m.set("WorkflowEngine", engine);
    // In the order of Method.
    engine_methods.record(engine, {"_execute_task", "_apply_updates"});
}

}  // namespace tervane::core::workflow::engine
