// tervane.core.workflow.task: the task model every user task is written against:
// the status enumeration, the result record and the abstract base task.
#include "core/workflow/annotations.hpp"
#include "runtime/pristine.hpp"

namespace tervane::core::workflow::task {
namespace {

constexpr const char* execute_doc =
    "\n"
    "        Execute task logic.\n"
    "\n"
    "        Args:\n"
    "            context: Workflow context containing global state and data.\n"
    "\n"
    "        Returns:\n"
    "            TaskResult: Task execution result.\n"
    "        ";

constexpr const char* evaluate_doc =
    "\n"
    "        Evaluate task result and decide next steps.\n"
    "\n"
    "        Default implementation: decides flow based on success field.\n"
    "        Subclasses can override for more complex decision logic.\n"
    "\n"
    "        Args:\n"
    "            result: Result returned by execute().\n"
    "            context: Workflow context.\n"
    "\n"
    "        Returns:\n"
    "            Evaluated TaskResult with next_tasks.\n"
    "        ";

// TaskResult.__post_init__: None in next_tasks or updates becomes an empty container.
Ref result_post_init(const Args& a) {
    Handle self = a[0];
    if (self.attr(TERVANE_NAME("next_tasks")).is_none()) self.set_attr(TERVANE_NAME("next_tasks"), py_list());
    if (self.attr(TERVANE_NAME("updates")).is_none()) self.set_attr(TERVANE_NAME("updates"), py_dict());
    return {};
}

// The status enumeration as made, and its member PENDING, which stays while the
// class is unchanged.
ClassSnapshot status_class;
PyObject* pending_member = nullptr;

// BaseTask.__init__(self, config=None)
Ref task_init(const Args& a) {
    Handle self = a[0], config = a[1];
    self.set_attr(TERVANE_NAME("config"), config.truthy() ? Ref(config) : py_dict());
    Ref status = lookup_global(a.globals(), TERVANE_NAME("TaskStatus"));
    self.set_attr(TERVANE_NAME("status"),
                  status_class.holds(status) ? Ref::borrow(pending_member) : status.attr(TERVANE_NAME("PENDING")));
    self.set_attr(TERVANE_NAME("_result"), none());
    return {};
}

// config.get(key, []), with a single id turned into a one-element list.
Ref configured_tasks(Handle config, Handle key) {
    Ref value = get_or(config, key, py_list());
    if (PyUnicode_Check(value.ptr())) return py_list({value});
    return value;
}

// BaseTask.evaluate(self, result, context): on success the on_success ids; on
// failure the task itself while retries remain (counted in the context), else
// the on_failure ids.
Ref task_evaluate(const Args& a) {
    Handle self = a[0], result = a[1], context = a[2];
    if (result.attr(TERVANE_NAME("success")).truthy()) {
        result.set_attr(TERVANE_NAME("next_tasks"),
                        configured_tasks(self.attr(TERVANE_NAME("config")), TERVANE_NAME("on_success")));
        return Ref(result);
    }
    // context.get_task_retry(self.task_id): the method is found before the id is read.
    MethodOf get_task_retry(context, TERVANE_NAME("get_task_retry"));
    Ref task_id = self.attr(TERVANE_NAME("task_id"));
    Ref retry_count = get_task_retry(task_id);
    Ref zero = py_int(0);
    Ref max_retries = get_or(self.attr(TERVANE_NAME("config")), TERVANE_NAME("max_retries"), zero);
    if (retry_count.lt(max_retries)) {
        result.set_attr(TERVANE_NAME("next_tasks"), py_list({task_id}));
        call_method(context, TERVANE_NAME("increment_task_retry"), task_id);
    } else {
        result.set_attr(TERVANE_NAME("next_tasks"),
                        configured_tasks(self.attr(TERVANE_NAME("config")), TERVANE_NAME("on_failure")));
    }
    return Ref(result);
}

// BaseTask.is_complete: status in [SUCCESS, FAILED, SKIPPED]. The status is read,
// then the three members, before any is compared, as the list is made before `in`.
Ref task_is_complete(const Args& a) {
    Ref status = a[0].attr(TERVANE_NAME("status"));
    Ref task_status = lookup_global(a.globals(), TERVANE_NAME("TaskStatus"));
    const Ref members[] = {task_status.attr(TERVANE_NAME("SUCCESS")),
                           task_status.attr(TERVANE_NAME("FAILED")),
                           task_status.attr(TERVANE_NAME("SKIPPED"))};
    for (const Ref& member : members)
        if (same_or_equal(member, status)) return Ref(py_bool(true));
    return Ref(py_bool(false));
}

}  // namespace

void body(const Module& m) {
    m.set("__doc__", py_str("Base task classes for workflow framework."));
    Annotations t(m);
    Ref str_list = t.list_of(t.str), str_any_dict = t.dict_of(t.str, t.any());

    m.set("logger", logging_module().attr("getLogger")(m.name()));

    Ref task_status = make_enum(m, "TaskStatus", "Task status enumeration.",
                                {{"PENDING", py_str("pending")},
                                 {"RUNNING", py_str("running")},
                                 {"SUCCESS", py_str("success")},
                                 {"FAILED", py_str("failed")},
                                 {"SKIPPED", py_str("skipped")}});
    m.set("TaskStatus", task_status);
    status_class.record(task_status);
    pending_member = task_status.attr("PENDING").ptr();

    Ref task_result = ClassBuilder(m, "TaskResult", "Task execution result.")
                          .field("success", t.boolean)
                          .field("data", t.any(), none())
                          .field_factory("metrics", str_any_dict, t.dict)
                          .field("error", t.optional(t.str), none())
                          .field_factory("next_tasks", str_list, t.list)
                          .field_factory("updates", str_any_dict, t.dict)
                          .method("__post_init__", {arg("self")}, result_post_init)
                          .build_dataclass();
    m.set("TaskResult", task_result);

    Ref context_type = py_str("WorkflowContext");  // defined by the context module, loaded after this one
    Ref task = ClassBuilder(m, "BaseTask", "Base task class - domain agnostic.")
                   .base(m.import("abc").attr("ABC"))
                   .field("task_id", t.str, py_str(""))
                   .field("dependencies", str_list, py_list())
                   .method("__init__", {arg("self"), arg("config", none()).annotate(t.optional(str_any_dict))},
                           task_init)
                   .abstract_method(
                       "execute", {arg("self"), arg("context").annotate(context_type)},
                       [](const Args&) { return Ref(); }, execute_doc, task_result)
                   .method("evaluate",
                           {arg("self"), arg("result").annotate(task_result), arg("context").annotate(context_type)},
                           task_evaluate, evaluate_doc, task_result)
                   .property("is_complete", task_is_complete, nullptr, Ref(t.boolean))
                   .build();
    m.set("BaseTask", task);
}

}  // namespace tervane::core::workflow::task
