// tervane.core.workflow.dag: the dependency graph of one workflow: task ids, the
// ids each waits for, a status text per id, and its DOT rendering.
//
// Every scan reads the statuses as they stand, since callers may set a node's
// status (or replace nodes) directly between calls; the scans are plain loops
// over the nodes mapping so that a pass stays cheap.
#include "core/workflow/annotations.hpp"

namespace tervane::core::workflow::dag {
namespace {

Ref nodes_of(Handle self) { return self.attr(TERVANE_NAME("nodes")); }
Ref status_of(Handle node) { return node.attr(TERVANE_NAME("status")); }

// Whether a status counts as done for the tasks that wait on it.
bool is_done(Handle status) {
    return same_or_equal(TERVANE_NAME("completed"), status) || same_or_equal(TERVANE_NAME("skipped"), status);
}

// DAG.__init__(self): no nodes; the link maps make an empty list for a new key.
Ref dag_init(const Args& a) {
    Handle self = a[0];
    Ref defaultdict = lookup_global(a.globals(), TERVANE_NAME("defaultdict"));
    self.set_attr(TERVANE_NAME("nodes"), py_dict());
    self.set_attr(TERVANE_NAME("_adjacency"), defaultdict(type_object(PyList_Type)));
    self.set_attr(TERVANE_NAME("_reverse"), defaultdict(type_object(PyList_Type)));
    return {};
}

// add_node(self, task_id, dependencies=None): the first addition of an id wins;
// missing dependencies become bare nodes through the graph's own add_node.
Ref add_node(const Args& a) {
    Handle self = a[0], task_id = a[1];
    Ref nodes = nodes_of(self);
    if (nodes.contains(task_id)) {
        log_warning(lookup_global(a.globals(), TERVANE_NAME("logger")),
                    fstr(TERVANE_NAME("Node "), task_id, TERVANE_NAME(" already exists, skipping")));
        return {};
    }
    Ref dependencies = a[2].truthy() ? Ref(a[2]) : py_list();
    Ref node = lookup_global(a.globals(), TERVANE_NAME("DAGNode"))(task_id, dependencies);
    nodes.set_item(task_id, node);
    for_each(dependencies, [&](const Ref& dependency) {
        if (!nodes_of(self).contains(dependency)) call_method(self, TERVANE_NAME("add_node"), dependency);
        append(self.attr(TERVANE_NAME("_adjacency")).item(dependency), task_id);
        append(self.attr(TERVANE_NAME("_reverse")).item(task_id), dependency);
        append(nodes_of(self).item(dependency).attr(TERVANE_NAME("dependents")), task_id);
        return true;
    });
    return {};
}

// add_task(self, task_id): a follow-up task without dependencies of its own.
Ref add_task(const Args& a) {
    call_method(a[0], TERVANE_NAME("add_node"), a[1], py_list());
    return {};
}

bool dependencies_done(Handle nodes, Handle node) {
    bool done = true;
    for_each(node.attr(TERVANE_NAME("dependencies")), [&](const Ref& dependency) {
        Ref found = item_if_present(nodes, dependency);
        done = found && is_done(status_of(found));
        return done;
    });
    return done;
}

// get_ready_tasks(self): pending nodes whose dependencies are all done, in node
// order; each is marked "ready" before the scan goes on.
Ref get_ready_tasks(const Args& a) {
    Ref ready = py_list();
    Ref nodes = nodes_of(a[0]);
    for_each_item(nodes, [&](const Ref& task_id, const Ref& node) {
        if (same_or_equal(status_of(node), TERVANE_NAME("pending")) && dependencies_done(nodes, node)) {
            append(ready, task_id);
            node.set_attr(TERVANE_NAME("status"), TERVANE_NAME("ready"));
        }
        return true;
    });
    return ready;
}

// The node stored under task_id, or an empty Ref when there is none.
Ref node_of(Handle self, Handle task_id) { return item_if_present(nodes_of(self), task_id); }

Ref mark_running(const Args& a) {
    if (Ref node = node_of(a[0], a[1])) node.set_attr(TERVANE_NAME("status"), TERVANE_NAME("running"));
    return {};
}

// mark_completed(self, task_id, success=True): "completed" or "failed" by the truth of success.
Ref mark_completed(const Args& a) {
    if (Ref node = node_of(a[0], a[1]))
        node.set_attr(TERVANE_NAME("status"), a[2].truthy() ? TERVANE_NAME("completed") : TERVANE_NAME("failed"));
    return {};
}

Ref mark_skipped(const Args& a) {
    if (Ref node = node_of(a[0], a[1])) node.set_attr(TERVANE_NAME("status"), TERVANE_NAME("skipped"));
    return {};
}

// is_complete(self): every node completed, failed or skipped (stops at the first that is not).
Ref is_complete(const Args& a) {
    bool complete = true;
    for_each_value(nodes_of(a[0]), [&](const Ref& node) {
        Ref status = status_of(node);
        complete = same_or_equal(TERVANE_NAME("completed"), status) || same_or_equal(TERVANE_NAME("failed"), status) ||
                   same_or_equal(TERVANE_NAME("skipped"), status);
        return complete;
    });
    return Ref(py_bool(complete));
}

Ref get_task_status(const Args& a) {
    if (Ref node = node_of(a[0], a[1])) return status_of(node);
    return {};
}

// The DOT colour of a status; gray for any status outside the graph's vocabulary.
Handle colour_of(Handle status) {
    const std::pair<Handle, Handle> colours[] = {
        {TERVANE_NAME("pending"), TERVANE_NAME("gray")},      {TERVANE_NAME("ready"), TERVANE_NAME("yellow")},
        {TERVANE_NAME("running"), TERVANE_NAME("blue")},      {TERVANE_NAME("completed"), TERVANE_NAME("green")},
        {TERVANE_NAME("failed"), TERVANE_NAME("red")},        {TERVANE_NAME("skipped"), TERVANE_NAME("lightgray")},
    };
    for (const auto& [name, colour] : colours)
        if (same_or_equal(name, status)) return colour;
    return TERVANE_NAME("gray");
}

// visualize(self): one line per node, each followed by its edges to the tasks
// that wait on it; ids are written as they are.
Ref visualize(const Args& a) {
    Ref lines = py_list({TERVANE_NAME("digraph workflow {")});
    for_each_item(nodes_of(a[0]), [&](const Ref& task_id, const Ref& node) {
        append(lines, fstr("  ", task_id, " [color=\"", colour_of(status_of(node)), "\", style=filled];"));
        for (const Ref& dependent : iterate(node.attr(TERVANE_NAME("dependents"))))
            append(lines, fstr("  ", task_id, " -> ", dependent, ";"));
        return true;
    });
    append(lines, TERVANE_NAME("}"));
    return Ref::steal(PyUnicode_Join(TERVANE_NAME("\n").ptr(), lines.ptr()));
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("DAG (Directed Acyclic Graph) dependency management."));
    Annotations t(m);
    Ref str_list = t.list_of(t.str);
    m.set("defaultdict", m.import("collections").attr("defaultdict"));

    m.set("logger", logging_module().attr("getLogger")(m.name()));

    Ref node = ClassBuilder(m, "DAGNode", "DAG node.")
                   .field("task_id", t.str)
                   .field_factory("dependencies", str_list, t.list)
                   .field_factory("dependents", str_list, t.list)
                   .field("status", t.str, py_str("pending"))
                   .build_dataclass();
    m.set("DAGNode", node);

    auto task_id = [&] { return arg("task_id").annotate(t.str); };
    Ref graph =
        ClassBuilder(m, "DAG", "Directed Acyclic Graph management.")
            .method("__init__", {arg("self")}, dag_init)
            .method("add_node", {arg("self"), task_id(), arg("dependencies", none()).annotate(str_list)}, add_node,
                    "Add a node to the DAG.", t.none)
            .method("add_task", {arg("self"), task_id()}, add_task,
                    "Dynamically add a task with no static dependencies.", t.none)
            .method("get_ready_tasks", {arg("self")}, get_ready_tasks,
                    "Get tasks that are ready to execute (all dependencies completed).", str_list)
            .method("mark_running", {arg("self"), task_id()}, mark_running, "Mark a task as running.", t.none)
            .method("mark_completed", {arg("self"), task_id(), arg("success", true).annotate(t.boolean)},
                    mark_completed, "Mark a task as completed.", t.none)
            .method("mark_skipped", {arg("self"), task_id()}, mark_skipped, "Mark a task as skipped.", t.none)
            .method("is_complete", {arg("self")}, is_complete, "Check if all tasks in DAG are complete.",
                    Ref(t.boolean))
            .method("get_task_status", {arg("self"), task_id()}, get_task_status, "Get task status.",
                    t.optional(t.str))
            .method("visualize", {arg("self")}, visualize, "Generate DOT visualization.", Ref(t.str))
            .build();
    m.set("DAG", graph);
}

}  // namespace tervane::core::workflow::dag
