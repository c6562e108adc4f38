/*
 * Module-level helpers built on a module's namespace dict. They import names relative to it,
 * define native functions that have it as their globals, and resolve global names with the
 * builtins fallback.
 */
#include "runtime/module.hpp"

namespace tervane {

Module::Module(Handle module)
    : module_(module),
      ns_(Ref::borrow(PyModule_GetDict(module.ptr()))),
      name_(Ref::steal(PyModule_GetNameObject(module.ptr()))) {}

Ref Module::import_from(const char* module, const char* name) const {
    return tervane::import_from(ns_, module, name);
}

Ref import_from(Handle globals, const char* module, const char* name) {
    Ref attribute_name = py_str(name);
    Ref fromlist = py_tuple({attribute_name});
    Ref module_name = py_str(module);
    // Level 0 is an absolute import. A non-empty fromlist makes the call return the named module
    // rather than its top package: for "a.b" it returns a.b, not a.
    Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr,
                                                               fromlist.ptr(), 0));
    if (Ref value = imported.attr_or_null(attribute_name)) return value;
    // As the interpreter does: a submodule of that name that is already loaded.
    Ref full_name = fstr(module, ".", name);
    if (PyObject* loaded = PyDict_GetItemWithError(PySys_GetObject("modules"), full_name.ptr()))
        return Ref::borrow(loaded);
    if (PyErr_Occurred()) throw PythonError{};
    Ref location = imported.attr_or_null(TERVANE_NAME("__file__"));
    // A __file__ that is not text counts as missing, so the message says "unknown location".
    if (location && !PyUnicode_Check(location.ptr())) location.reset();
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute_name.ptr(),
                                                  module_name.ptr(),
                                                  location ? location.ptr() : py_str("unknown location").ptr()));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), location.ptr());
    throw PythonError{};
}

Ref Module::function(const char* name, std::vector<Param> params, Impl impl, const char* doc, Ref returns) const {
    // The empty qualname makes the function's qualname its name, and ns_ supplies its __module__.
    return make_function(FunctionSpec{name, "", std::move(params), std::move(impl), doc, std::move(returns)}, ns_);
}

// Works like function() and also binds the result under name in the module's namespace.
Ref Module::def(const char* name, std::vector<Param> params, Impl impl, const char* doc, Ref returns) const {
    Ref f = function(name, std::move(params), std::move(impl), doc, std::move(returns));
    set(name, f);
    return f;
}

Ref lookup_global(Handle globals, Handle name) {
    if (PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr())) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PythonError{};
    // Globals come first, then builtins, the order in which the interpreter resolves a global
    // name.
    return lookup_builtin(name);
}

Ref lookup_builtin(Handle name) {
    if (PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr())) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PythonError{};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw PythonError{};
}

}  // namespace tervane
