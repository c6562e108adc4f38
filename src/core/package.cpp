// tervane.core: the package that re-exports the main workflow names.
#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::core {

void body(const Module& m) {
    m.set("__doc__", py_str("Tervane core module - workflow framework."));
    const auto exported = {"BaseTask",       "TaskResult",     "TaskStatus",     "WorkflowContext", "DAG",
                           "WorkflowEngine", "TransitionRule", "TransitionType", "StateMachine"};
    from_import(m, "tervane.core.workflow", exported);
    m.set("__all__", text_list(exported));
}

}  // namespace tervane::core
