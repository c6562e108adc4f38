// The table of the package's modules: every module that the one extension module
// holds, by full dotted name, with its kind and its body.
#pragma once

#include <span>
#include <string_view>

#include "runtime/module.hpp"

namespace tervane {

enum class ModuleKind {
    package,            // has a search path and submodules
    namespace_package,  // a package without a body of its own
    module,
};

// Fills a fresh module namespace in the order the module defines its names.
using ModuleBody = void (*)(const Module&);

struct ModuleEntry {
    std::string_view name;
    ModuleKind kind;
    ModuleBody body;  // nullptr for namespace packages
};

std::span<const ModuleEntry> module_table();
const ModuleEntry* find_module_entry(std::string_view full_name);

}  // namespace tervane
