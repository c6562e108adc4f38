// tervane.core.workflow.context: the record one workflow run shares among its
// tasks (data store, history, retry counters, start time, configuration).
#include "core/workflow/annotations.hpp"
#include "core/workflow/typed_core.hpp"
#include "runtime/clock.hpp"
#include "runtime/pristine.hpp"

namespace tervane::core::workflow::context {
namespace {

OwnMethods context_methods;

// The module's namespace, whose global datetime add_task_history reads as it
// stands; kept for the life of the process.
PyObject* namespace_ = nullptr;
PyObject* datetime_class = nullptr;  // the one imported at load, compared with only

Ref data_of(Handle self) { return self.attr(TERVANE_NAME("data")); }

// set(self, key, value)
Ref context_set(const Args& a) {
    data_of(a[0]).set_item(a[1], a[2]);
    return {};
}

// get(self, key, default=None)
Ref context_get(const Args& a) { return get_or(data_of(a[0]), a[1], a[2]); }

// get_qubits(self): data["qubit_ids"], else a new empty list that is not stored.
Ref context_get_qubits(const Args& a) { return get_or(data_of(a[0]), TERVANE_NAME("qubit_ids"), py_list()); }

}  // namespace

bool is_own(Handle context) { return context_methods.all_used_by(context); }

// add_task_history(self, task_id, result): appends {task_id, result, timestamp}.
void add_task_history(Handle context, Handle task_id, Handle result) {
    Ref entry = py_dict();
    entry.set_item(TERVANE_NAME("task_id"), task_id);
    entry.set_item(TERVANE_NAME("result"), result);
    static GlobalReader<1> globals({"datetime"});
    Ref datetime = globals.get(namespace_, 0);
    entry.set_item(TERVANE_NAME("timestamp"),
                   datetime.ptr() == datetime_class ? local_now() : call_method(datetime, TERVANE_NAME("now")));
    static AttributeReader<1> history({"task_history"});
    append(history.get(context, 0), entry);
}

namespace {

// get_task_retry(self, task_id): retry_counts.get(task_id, 0)
Ref context_get_task_retry(const Args& a) {
    Ref zero = py_int(0);
    return get_or(a[0].attr(TERVANE_NAME("retry_counts")), a[1], zero);
}

// increment_task_retry(self, task_id): retry_counts[task_id] = retry_counts.get(task_id, 0) + 1
Ref context_increment_task_retry(const Args& a) {
    Ref zero = py_int(0), one = py_int(1);
    Ref counts = a[0].attr(TERVANE_NAME("retry_counts"));
    Ref raised = Ref::steal(PyNumber_Add(get_or(counts, a[1], zero).ptr(), one.ptr()));
    a[0].attr(TERVANE_NAME("retry_counts")).set_item(a[1], raised);
    return {};
}

// The metrics of one history entry's result: its metrics attribute, the
// "metrics" entry of a mapping, else an empty mapping.
Ref extract_metrics(Handle entry) {
    Ref result = get_or(entry, TERVANE_NAME("result"), none());
    if (result.is_none()) return py_dict();
    if (Ref metrics = result.attr_or_null(TERVANE_NAME("metrics"))) return metrics;
    if (PyDict_Check(result.ptr())) return get_or(result, TERVANE_NAME("metrics"), py_dict());
    return py_dict();
}

// get_metrics(self, task_id=None): the newest metrics of that task, or every
// task's newest metrics when the id is falsy or was never recorded.
Ref context_get_metrics(const Args& a) {
    Handle self = a[0], task_id = a[1];
    if (task_id.truthy()) {
        Ref newest_first = type_object(PyReversed_Type)(self.attr(TERVANE_NAME("task_history")));
        for (const Ref& entry : iterate(newest_first))
            if (entry.item(TERVANE_NAME("task_id")).eq(task_id)) return extract_metrics(entry);
    }
    // Each entry's id, then its metrics, as {entry["task_id"]: metrics of entry} reads.
    Ref all_metrics = py_dict();
    for (const Ref& entry : iterate(self.attr(TERVANE_NAME("task_history")))) {
        Ref id = entry.item(TERVANE_NAME("task_id"));
        Ref metrics = extract_metrics(entry);
        all_metrics.set_item(id, metrics);
    }
    return all_metrics;
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("Workflow execution context."));
    Annotations t(m);
    Ref any = t.any(), str_any_dict = t.dict_of(t.str, any);
    Ref datetime = m.import("datetime").attr("datetime");
    m.set("datetime", datetime);
    namespace_ = Ref(m.ns()).release();
    datetime_class = datetime.ptr();

    Ref context =
        ClassBuilder(m, "WorkflowContext", "Workflow execution context - shares data between tasks.")
            .field_factory("data", str_any_dict, t.dict)
            .field_factory("task_history", t.list_of(str_any_dict), t.list)
            .field_factory("retry_counts", t.dict_of(t.str, t.integer), t.dict)
            .field_factory("start_time", datetime, datetime.attr("now"))
            .field_factory("config", str_any_dict, t.dict)
            .method("set", {arg("self"), arg("key").annotate(t.str), arg("value").annotate(any)}, context_set,
                    "Set global data.", t.none)
            .method("get", {arg("self"), arg("key").annotate(t.str), arg("default", none()).annotate(any)},
                    context_get, "Get global data.", any)
            .method("get_qubits", {arg("self")}, context_get_qubits, "Get qubit list from context.",
                    t.list_of(t.str))
            .method("add_task_history", {arg("self"), arg("task_id").annotate(t.str), arg("result").annotate(any)},
                    [](const Args& a) { return add_task_history(a[0], a[1], a[2]), Ref(); },
                    "Record task execution history.", t.none)
            .method("get_task_retry", {arg("self"), arg("task_id").annotate(t.str)}, context_get_task_retry,
                    "Get task retry count.", Ref(t.integer))
            .method("increment_task_retry", {arg("self"), arg("task_id").annotate(t.str)},
                    context_increment_task_retry, "Increment task retry count.", t.none)
            .method("get_metrics", {arg("self"), arg("task_id", none()).annotate(t.optional(t.str))},
                    context_get_metrics, "Get evaluation metrics.", str_any_dict)
            .build_dataclass();
    m.set("WorkflowContext", context);
    context_methods.record(context, {"add_task_history"});
}

}  // namespace tervane::core::workflow::context
