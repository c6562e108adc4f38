// `from module import a, b, ...` for module bodies.
#pragma once

#include <initializer_list>

#include "runtime/module.hpp"

namespace tervane {

// Binds each name of module in m's namespace, in order, with the statement's
// semantics: a missing name raises the interpreter's ImportError, and the names
// before it stay bound.
void from_import(const Module& m, const char* module, std::initializer_list<const char*> names);

}  // namespace tervane
