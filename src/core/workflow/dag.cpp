// tervane.core.workflow.dag: the dependency graph of one workflow: task ids, the
// ids each waits for, a status text per id, and its DOT rendering.
//
// Every scan reads the statuses as they stand, since callers may set a node's
// status (or replace nodes) directly between calls; the scans are plain loops
// over the nodes mapping so that a pass stays cheap.
#include "core/workflow/annotations.hpp"
#include "core/workflow/typed_core.hpp"
#include "runtime/pristine.hpp"

namespace tervane::core::workflow::dag {
namespace {

// Nodes are made by calling DAGNode, or filled directly while it is as made here.
RecordMaker node_records;
ClassSnapshot node_class;
// The graph class and the operations the engine calls on it.
OwnMethods graph_methods;

std::uint64_t change_count = 0;

// The module's namespace, whose globals (logger, DAGNode, defaultdict) the
// operations read as they stand; kept for the life of the process.
PyObject* namespace_ = nullptr;
enum Global { logger_global, dag_node_global, defaultdict_global };
Ref global(Global which) {
    static GlobalReader<3> reader({"logger", "DAGNode", "defaultdict"});
    return reader.get(namespace_, which);
}

Ref status_of(Handle node) { return node.attr(TERVANE_NAME("status")); }

constexpr int status_count = 6;

PyObject* const* status_texts() {
    static PyObject* const texts[status_count] = {
        intern_forever("pending"),   intern_forever("ready"),  intern_forever("running"),
        intern_forever("completed"), intern_forever("failed"), intern_forever("skipped"),
    };
    return texts;
}

// status == "pending", as the scan for ready nodes tests it.
bool is_pending(Handle status) {
    Status kind = kind_of(status);
    if (kind != Status::foreign) return kind == Status::pending;
    return same_or_equal(status, text_of(Status::pending));
}

// Whether a status counts as done for the tasks that wait on it.
bool done_status(Handle status) {
    Status kind = kind_of(status);
    if (kind != Status::foreign) return is_done(kind);
    return same_or_equal(text_of(Status::completed), status) || same_or_equal(text_of(Status::skipped), status);
}

// Whether a status counts as finished for is_complete.
bool finished_status(Handle status) {
    Status kind = kind_of(status);
    if (kind != Status::foreign) return is_finished(kind);
    return same_or_equal(text_of(Status::completed), status) || same_or_equal(text_of(Status::failed), status) ||
           same_or_equal(text_of(Status::skipped), status);
}

}  // namespace

Handle text_of(Status status) { return status_texts()[static_cast<int>(status)]; }

// Identity answers for the texts the graph writes, any other exact str is compared
// as text (no user code can run); anything else is foreign, and the scans compare
// it through the interpreter as written.
Status kind_of(Handle status) {
    PyObject* const* texts = status_texts();
    for (int i = 0; i < status_count; ++i)
        if (status.ptr() == texts[i]) return static_cast<Status>(i);
    if (!PyUnicode_CheckExact(status.ptr())) return Status::foreign;
    for (int i = 0; i < status_count; ++i) {
        int order = PyUnicode_Compare(status.ptr(), texts[i]);
        if (order == -1 && PyErr_Occurred()) throw PythonError{};
        if (order == 0) return static_cast<Status>(i);
    }
    return Status::other_text;
}

bool is_done(Status status) { return status == Status::completed || status == Status::skipped; }

bool is_finished(Status status) {
    return status == Status::completed || status == Status::failed || status == Status::skipped;
}

std::uint64_t changes() { return change_count; }

bool is_own_node(Handle node) { return node_class.holds(node.type()); }
bool node_class_as_made() { return node_class.holds(reinterpret_cast<PyObject*>(node_class.type())); }

void set_status(Handle node, Status status) {
    ++change_count;
    check_status(PyObject_GenericSetAttr(node.ptr(), TERVANE_NAME("status").ptr(), text_of(status).ptr()));
}

// DAGNode's attribute look-up: the generic one, except that reading a node's
// dependency list or its instance dict moves changes(), since the list or dict read
// out may be changed in place where no assignment shows it.
PyObject* node_getattro(PyObject* self, PyObject* name) {
    static PyObject* const watched[] = {intern_forever("dependencies"), intern_forever("__dict__")};
    for (PyObject* text : watched)
        if (name == text ||
            (PyUnicode_Check(name) && !PyUnicode_CHECK_INTERNED(name) && PyUnicode_Compare(name, text) == 0))
            ++change_count;
    return PyObject_GenericGetAttr(self, name);
}

bool is_own(Handle graph) { return graph_methods.all_used_by(graph); }
bool is_own_class(Handle cls) { return graph_methods.is_class(cls); }

Ref nodes_of(Handle graph) {
    static AttributeReader<1> reader({"nodes"});
    return reader.get(graph, 0);
}

namespace {

// DAG.__init__(self): no nodes; the link maps make an empty list for a new key.
void init(Handle self) {
    Ref defaultdict = global(defaultdict_global);
    self.set_attr(TERVANE_NAME("nodes"), py_dict());
    self.set_attr(TERVANE_NAME("_adjacency"), defaultdict(type_object(PyList_Type)));
    self.set_attr(TERVANE_NAME("_reverse"), defaultdict(type_object(PyList_Type)));
}

// Writes a status the graph chose: straight into a node as made, through the
// node's own attribute assignment otherwise.
void write_status(Handle node, Status status) {
    if (is_own_node(node)) return set_status(node, status);
    ++change_count;
    node.set_attr(TERVANE_NAME("status"), text_of(status));
}

bool dependencies_done(Handle nodes, Handle node) {
    bool done = true;
    for_each(node.attr(TERVANE_NAME("dependencies")), [&](const Ref& dependency) {
        Ref found = item_if_present(nodes, dependency);
        done = found && done_status(status_of(found));
        return done;
    });
    return done;
}

// The node stored under task_id, or an empty Ref when there is none.
Ref node_of(Handle graph, Handle task_id) { return item_if_present(nodes_of(graph), task_id); }

}  // namespace

Ref make(Handle cls) {
    Ref graph = bare_instance(cls);
    init(graph);
    return graph;
}

// add_node(self, task_id, dependencies=None): the first addition of an id wins;
// missing dependencies become bare nodes through the graph's own add_node.
void add_node(Handle graph, Handle task_id, Handle given) {
    Ref nodes = nodes_of(graph);
    if (nodes.contains(task_id)) {
        log_warning(global(logger_global), TERVANE_NAME("Node "), task_id,
                    TERVANE_NAME(" already exists, skipping"));
        return;
    }
    Ref dependencies = given.truthy() ? Ref(given) : py_list();
    Ref node = node_records.make(global(dag_node_global), {task_id, dependencies});
    ++change_count;
    nodes.set_item(task_id, node);
    for_each(dependencies, [&](const Ref& dependency) {
        if (!nodes_of(graph).contains(dependency)) {
            if (is_own(graph))
                add_node(graph, dependency, none());
            else
                call_method(graph, TERVANE_NAME("add_node"), dependency);
        }
        append(graph.attr(TERVANE_NAME("_adjacency")).item(dependency), task_id);
        append(graph.attr(TERVANE_NAME("_reverse")).item(task_id), dependency);
        append(nodes_of(graph).item(dependency).attr(TERVANE_NAME("dependents")), task_id);
        return true;
    });
}

// add_task(self, task_id): a follow-up task without dependencies of its own.
void add_task(Handle graph, Handle task_id) {
    if (is_own(graph)) return add_node(graph, task_id, py_list());
    call_method(graph, TERVANE_NAME("add_node"), task_id, py_list());
}

// get_ready_tasks(self): pending nodes whose dependencies are all done, in node
// order; each is marked "ready" before the scan goes on.
Ref get_ready_tasks(Handle graph) {
    Ref ready = py_list();
    Ref nodes = nodes_of(graph);
    for_each_item(nodes, [&](const Ref& task_id, const Ref& node) {
        if (is_pending(status_of(node)) && dependencies_done(nodes, node)) {
            append(ready, task_id);
            write_status(node, Status::ready);
        }
        return true;
    });
    return ready;
}

void mark(Handle graph, Handle task_id, Status status) {
    if (Ref node = node_of(graph, task_id)) write_status(node, status);
}

// mark_completed(self, task_id, success=True): "completed" or "failed" by the truth of success.
void mark_completed(Handle graph, Handle task_id, Handle success) {
    if (Ref node = node_of(graph, task_id)) write_status(node, success.truthy() ? Status::completed : Status::failed);
}

// is_complete(self): every node completed, failed or skipped (stops at the first that is not).
bool is_complete(Handle graph) {
    bool complete = true;
    for_each_value(nodes_of(graph), [&](const Ref& node) { return complete = finished_status(status_of(node)); });
    return complete;
}

namespace {

Ref get_task_status(const Args& a) {
    if (Ref node = node_of(a[0], a[1])) return status_of(node);
    return {};
}

// The DOT colour of a status; gray for any status outside the graph's vocabulary.
Handle colour_of(Handle status) {
    const Handle colours[status_count] = {TERVANE_NAME("gray"),  TERVANE_NAME("yellow"), TERVANE_NAME("blue"),
                                          TERVANE_NAME("green"), TERVANE_NAME("red"),    TERVANE_NAME("lightgray")};
    Status kind = kind_of(status);
    if (kind == Status::foreign) {
        for (int i = 0; i < status_count; ++i)
            if (same_or_equal(status_texts()[i], status)) return colours[i];
    } else if (kind != Status::other_text) {
        return colours[static_cast<int>(kind)];
    }
    return TERVANE_NAME("gray");
}

// visualize(self): one line per node, each followed by its edges to the tasks
// that wait on it; ids are written as they are.
Ref visualize(const Args& a) {
    Ref lines = py_list({TERVANE_NAME("digraph workflow {")});
    for_each_item(nodes_of(a[0]), [&](const Ref& task_id, const Ref& node) {
        // The colour is chosen before the line is formatted.
        Handle colour = colour_of(status_of(node));
        append(lines, fstr("  ", task_id, " [color=\"", colour, "\", style=filled];"));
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
    namespace_ = Ref(m.ns()).release();
    Annotations t(m);
    Ref str_list = t.list_of(t.str);
    m.set("defaultdict", m.import("collections").attr("defaultdict"));

    m.set("logger", logging_module().attr("getLogger")(m.name()));

    // Assigning an attribute of a node moves changes(), so that a graph's index sees it.
    ClassBuilder node_builder(m, "DAGNode", "DAG node.");
    Ref node_setattr = node_builder.function(
        "__setattr__", {arg("self"), arg("name"), arg("value")},
        [](const Args& a) {
            ++change_count;
            return check_status(PyObject_GenericSetAttr(a[0].ptr(), a[1].ptr(), a[2].ptr())), Ref();
        },
        "Implement setattr(self, name, value).");
    Ref node = node_builder.field("task_id", t.str)
                   .field_factory("dependencies", str_list, t.list)
                   .field_factory("dependents", str_list, t.list)
                   .field("status", t.str, text_of(Status::pending))
                   .attr("__setattr__", node_setattr)
                   .method("__delattr__", {arg("self"), arg("name")}, [](const Args& a) {
                       ++change_count;
                       return check_status(PyObject_GenericSetAttr(a[0].ptr(), a[1].ptr(), nullptr)), Ref();
                   }, "Implement delattr(self, name).")
                   .build_dataclass();
    auto* node_type = reinterpret_cast<PyTypeObject*>(node.ptr());
    node_type->tp_getattro = node_getattro;
    PyType_Modified(node_type);
    m.set("DAGNode", node);
    node_records.record(node, node_setattr);
    node_class.record(node);

    auto task_id = [&] { return arg("task_id").annotate(t.str); };
    Ref graph =
        ClassBuilder(m, "DAG", "Directed Acyclic Graph management.")
            .method("__init__", {arg("self")}, [](const Args& a) { return init(a[0]), Ref(); })
            .method("add_node", {arg("self"), task_id(), arg("dependencies", none()).annotate(str_list)},
                    [](const Args& a) { return add_node(a[0], a[1], a[2]), Ref(); }, "Add a node to the DAG.",
                    t.none)
            .method("add_task", {arg("self"), task_id()}, [](const Args& a) { return add_task(a[0], a[1]), Ref(); },
                    "Dynamically add a task with no static dependencies.", t.none)
            .method("get_ready_tasks", {arg("self")}, [](const Args& a) { return get_ready_tasks(a[0]); },
                    "Get tasks that are ready to execute (all dependencies completed).", str_list)
            .method("mark_running", {arg("self"), task_id()},
                    [](const Args& a) { return mark(a[0], a[1], Status::running), Ref(); },
                    "Mark a task as running.", t.none)
            .method("mark_completed", {arg("self"), task_id(), arg("success", true).annotate(t.boolean)},
                    [](const Args& a) { return mark_completed(a[0], a[1], a[2]), Ref(); },
                    "Mark a task as completed.", t.none)
            .method("mark_skipped", {arg("self"), task_id()},
                    [](const Args& a) { return mark(a[0], a[1], Status::skipped), Ref(); },
                    "Mark a task as skipped.", t.none)
            .method("is_complete", {arg("self")}, [](const Args& a) { return Ref(py_bool(is_complete(a[0]))); },
                    "Check if all tasks in DAG are complete.", Ref(t.boolean))
            .method("get_task_status", {arg("self"), task_id()}, get_task_status, "Get task status.",
                    t.optional(t.str))
            .method("visualize", {arg("self")}, visualize, "Generate DOT visualization.", Ref(t.str))
            .build();
    m.set("DAG", graph);
    graph_methods.record(graph, {"add_node", "add_task", "get_ready_tasks", "mark_running", "mark_completed",
                                 "is_complete"});
}

}  // namespace tervane::core::workflow::dag
