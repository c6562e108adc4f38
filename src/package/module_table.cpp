#include "package/module_table.hpp"

namespace tervane {

// Each body lives in the source file named after its module.
void package_body(const Module& m);
namespace analysis::config {
void body(const Module& m);
}
namespace analysis::format {
void body(const Module& m);
}
namespace analysis::inception {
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
    {"tervane.analysis", ModuleKind::namespace_package, nullptr},
    {"tervane.analysis.config", ModuleKind::module, analysis::config::body},
    {"tervane.analysis.format", ModuleKind::module, analysis::format::body},
    {"tervane.analysis.inception", ModuleKind::module, analysis::inception::body},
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
