/*
 * Declares each module's body function and maps every full module name of the tervane package to
 * its kind and body. module_table hands out the whole list, and find_module_entry looks up one
 * entry by name. Namespace packages carry no body.
 */
#include "package/module_table.hpp"

// Each module body lives in the source file named after its module.
#define TERVANE_MODULE_BODY(module_namespace) \
    namespace module_namespace {              \
    void body(const Module& m);               \
    }

namespace tervane {

// The top package's body lives directly in namespace tervane, so the macro, which always opens a
// nested namespace, cannot declare it.
void package_body(const Module& m);
// Each use declares body(const Module&) in the named namespace under tervane, for example
// core::workflow::transition::body, which transition.cpp defines.
TERVANE_MODULE_BODY(analysis::config)
TERVANE_MODULE_BODY(analysis::format)
TERVANE_MODULE_BODY(analysis::inception)
TERVANE_MODULE_BODY(analysis::update)
TERVANE_MODULE_BODY(analysis::utils)
TERVANE_MODULE_BODY(analysis::visualization)
TERVANE_MODULE_BODY(cli::cli)
TERVANE_MODULE_BODY(core)
TERVANE_MODULE_BODY(core::workflow)
TERVANE_MODULE_BODY(core::workflow::context)
TERVANE_MODULE_BODY(core::workflow::dag)
TERVANE_MODULE_BODY(core::workflow::engine)
TERVANE_MODULE_BODY(core::workflow::state_machine)
TERVANE_MODULE_BODY(core::workflow::task)
TERVANE_MODULE_BODY(core::workflow::transition)

namespace {

// Each package is listed before the modules it contains. The two namespace_package entries have a
// null body.
constexpr ModuleEntry table[] = {
    {"tervane", ModuleKind::package, package_body},
    {"tervane.analysis", ModuleKind::namespace_package, nullptr},
    {"tervane.analysis.config", ModuleKind::module, analysis::config::body},
    {"tervane.analysis.format", ModuleKind::module, analysis::format::body},
    {"tervane.analysis.inception", ModuleKind::module, analysis::inception::body},
    {"tervane.analysis.update", ModuleKind::module, analysis::update::body},
    {"tervane.analysis.utils", ModuleKind::module, analysis::utils::body},
    {"tervane.analysis.visualization", ModuleKind::module, analysis::visualization::body},
    {"tervane.cli", ModuleKind::namespace_package, nullptr},
    {"tervane.cli.cli", ModuleKind::module, cli::cli::body},
    {"tervane.core", ModuleKind::package, core::body},
    {"tervane.core.workflow", ModuleKind::package, core::workflow::body},
    {"tervane.core.workflow.context", ModuleKind::module, core::workflow::context::body},
    {"tervane.core.workflow.dag", ModuleKind::module, core::workflow::dag::body},
    {"tervane.core.workflow.engine", ModuleKind::module, core::workflow::engine::body},
    {"tervane.core.workflow.state_machine", ModuleKind::module, core::workflow::state_machine::body},
    {"tervane.core.workflow.task", ModuleKind::module, core::workflow::task::body},
    {"tervane.core.workflow.transition", ModuleKind::module, core::workflow::transition::body},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the process.
std::span<const ModuleEntry> module_table() { return table; }

// A linear scan with exact, case-sensitive comparison. "tervane.core.workflow.dag" finds its
// entry, "tervane.core.workflow.dag.x" finds none, and a miss returns nullptr.
const ModuleEntry* find_module_entry(std::string_view full_name) {
    for (const ModuleEntry& entry : table)
        if (entry.name == full_name) return &entry;
    return nullptr;
}

}  // namespace tervane
