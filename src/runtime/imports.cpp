/*
 * Binds the names one at a time, so a failing name leaves the earlier ones bound.
 */
#include "runtime/imports.hpp"

namespace tervane {

void from_import(const Module& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.set(name, m.import_from(module, name));
}

}  // namespace tervane
