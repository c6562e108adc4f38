#include "runtime/output.hpp"

#include "runtime/module.hpp"
#include "runtime/pristine.hpp"

namespace tervane {

Ref logging_module() { return import_module("logging"); }

Ref get_logger(const char* name) { return logging_module().attr("getLogger")(name); }

namespace detail {

// target.level(message), without making a bound method.
void log_call(Handle target, Handle level, Handle message) {
    Ref::steal(PyObject_CallMethodOneArg(target.ptr(), level.ptr(), message.ptr()));
}

}  // namespace detail

Ref log_method(Handle target, int level) {
    switch (level) {
        case DEBUG: return target.attr(TERVANE_NAME("debug"));
        case INFO: return target.attr(TERVANE_NAME("info"));
        case WARNING: return target.attr(TERVANE_NAME("warning"));
        case ERROR: return target.attr(TERVANE_NAME("error"));
    }
    raise_error(PyExc_SystemError, "log_method: no such level");
}

bool log_enabled(Handle logger, int level) { return logger.attr(TERVANE_NAME("isEnabledFor"))(level).truthy(); }

bool module_info_dropped(Handle target) {
    Handle name = TERVANE_NAME("info");
    // The logging module of sys.modules, and no stand-in for it.
    PyObject* logging = PyDict_GetItemWithError(PyImport_GetModuleDict(), TERVANE_NAME("logging").ptr());
    if (logging == nullptr) PyErr_Clear();
    if (logging == nullptr || !target.is(logging) || !PyModule_CheckExact(logging)) return false;
    // Its own info function: `if len(root.handlers) == 0: basicConfig()`, then
    // root.info(msg), with root read from the module's namespace.
    PyObject* globals = PyModule_GetDict(logging);
    PyObject* function = PyDict_GetItemWithError(globals, name.ptr());
    if (function == nullptr || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != globals) {
        PyErr_Clear();
        return false;
    }
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    if (!PyUnicode_Check(code->co_name) || PyUnicode_Compare(code->co_name, name.ptr()) != 0) return false;
    PyObject* root = PyDict_GetItemWithError(globals, TERVANE_NAME("root").ptr());
    if (root == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref keep_root = Ref::borrow(root);
    // log_dropped accepts a logger of plain attribute access only; with no class
    // attribute of that name, handlers is read from the instance, running no code.
    if (!log_dropped(keep_root, INFO) || _PyType_Lookup(Py_TYPE(root), TERVANE_NAME("handlers").ptr()) != nullptr)
        return false;
    PyObject* handlers = PyObject_GetAttr(root, TERVANE_NAME("handlers").ptr());
    if (handlers == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref keep_handlers = Ref::steal(handlers);
    return PyList_CheckExact(handlers) && PyList_GET_SIZE(handlers) > 0;
}

void print_line(Handle text) { lookup_builtin(TERVANE_NAME("print"))(text); }

}  // namespace tervane
