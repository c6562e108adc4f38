// A module namespace as a module body fills it: names bound in order, imports with
// the statement semantics of `import x` and `from x import y`, native functions.
#pragma once

#include "runtime/function.hpp"

namespace tervane {

class Module {
public:
    explicit Module(Handle module);

    Handle object() const { return module_; }
    // The module's namespace (its __dict__), which its functions see as __globals__.
    Handle ns() const { return ns_; }
    Handle name() const { return name_; }

    void set(const char* name, Handle value) const { Handle(ns_).set_item(name, value); }

    // `import dotted`: answers the named module itself (bind it with set()).
    Ref import(const char* dotted) const { return import_module(dotted); }
    // `from module import name`, with the interpreter's ImportError when the name is missing.
    Ref import_from(const char* module, const char* name) const;

    // A native function of this module (its __module__ and __globals__ are this module's).
    Ref function(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                 Ref returns = {}) const;
    // Makes the function and binds it under its name.
    Ref def(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
            Ref returns = {}) const;

private:
    Ref module_;
    Ref ns_;
    Ref name_;
};

// The value of a global name as a function body sees it: the module namespace,
// then builtins; NameError "name 'x' is not defined" otherwise.
Ref lookup_global(Handle globals, Handle name);
// The builtin of that name as it stands (builtins.print may have been replaced).
Ref lookup_builtin(Handle name);

// `from module import name` run by code whose namespace is globals (a function body
// that imports at every call), with the interpreter's ImportError when the name is missing.
Ref import_from(Handle globals, const char* module, const char* name);

}  // namespace tervane
