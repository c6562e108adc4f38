#include "package/module_table.hpp"

namespace tervane {

// Each body lives in the source file named after its module.
void package_body(const Module& m);
namespace core {
void body(const Module& m);
}
namespace core::workflow {
void body(const Module& m);
}
namespace core::workflow::task {
void body(const Module& m);
}
namespace core::workflow::context {
void body(const Module& m);
}
namespace core::workflow::dag {
void body(const Module& m);
}
namespace core::workflow::transition {
void body(const Module& m);
}
namespace core::workflow::state_machine {
void body(const Module& m);
}
namespace core::workflow::engine {
void body(const Module& m);
}
namespace analysis::config {
void body(const Module& m);
}
namespace analysis::format {
void body(const Module& m);
}
namespace analysis::inception {
void body(const Module& m);
}
namespace analysis::update {
void body(const Module& m);
}
namespace analysis::utils {
void body(const Module& m);
}
namespace analysis::visualization {
void body(const Module& m);
}
namespace cli::cli {
void body(const Module& m);
}

namespace {

constexpr ModuleEntry table[] = {
    {"tervane", ModuleKind::package, package_body},
    {"tervane.core", ModuleKind::package, core::body},
    {"tervane.core.workflow", ModuleKind::package, core::workflow::body},
    {"tervane.core.workflow.task", ModuleKind::module, core::workflow::task::body},
    {"tervane.core.workflow.context", ModuleKind::module, core::workflow::context::body},
    {"tervane.core.workflow.dag", ModuleKind::module, core::workflow::dag::body},
    {"tervane.core.workflow.transition", ModuleKind::module, core::workflow::transition::body},
    {"tervane.core.workflow.state_machine", ModuleKind::module, core::workflow::state_machine::body},
    {"tervane.core.workflow.engine", ModuleKind::module, core::workflow::engine::body},
    {"tervane.analysis", ModuleKind::namespace_package, nullptr},
    {"tervane.analysis.config", ModuleKind::module, analysis::config::body},
    {"tervane.analysis.format", ModuleKind::module, analysis::format::body},
    {"tervane.analysis.inception", ModuleKind::module, analysis::inception::body},
    {"tervane.analysis.update", ModuleKind::module, analysis::update::body},
    {"tervane.analysis.utils", ModuleKind::module, analysis::utils::body},
    {"tervane.analysis.visualization", ModuleKind::module, analysis::visualization::body},
    {"tervane.cli", ModuleKind::namespace_package, nullptr},
    {"tervane.cli.cli", ModuleKind::module, cli::cli::body},
};

}  // namespace

std::span<const ModuleEntry> module_table() { return table; }

const ModuleEntry* find_module_entry(std::string_view full_name) {
    for (const ModuleEntry& entry : table)
        if (entry.name == full_name) return &entry;
    return nullptr;
}

}  // namespace tervane
