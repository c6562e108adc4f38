// tervane.core.workflow: the package that re-exports the workflow framework's names.
#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::core::workflow {

void body(const Module& m) {
    m.set("__doc__", py_str("Workflow framework module."));
    // The engine loads transition and state_machine itself, so the six modules
    // complete as task, context, dag, transition, state_machine, engine.
    from_import(m, "tervane.core.workflow.task", {"BaseTask", "TaskResult", "TaskStatus"});
    from_import(m, "tervane.core.workflow.context", {"WorkflowContext"});
    from_import(m, "tervane.core.workflow.dag", {"DAG"});
    from_import(m, "tervane.core.workflow.engine", {"WorkflowEngine"});
    from_import(m, "tervane.core.workflow.transition",
                {"TransitionRule", "TransitionType", "TransitionEvaluator", "ConditionEvaluator"});
    from_import(m, "tervane.core.workflow.state_machine", {"StateMachine"});
    m.set("__all__", text_list({"BaseTask", "TaskResult", "TaskStatus", "WorkflowContext", "DAG", "WorkflowEngine",
                                "TransitionRule", "TransitionType", "TransitionEvaluator", "ConditionEvaluator",
                                "StateMachine"}));
}

}  // namespace tervane::core::workflow
