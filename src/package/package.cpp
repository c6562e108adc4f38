// The package root: the extension module's initialisation entry and the importer
// that serves the other modules of the table from inside this library.
#include "package/module_table.hpp"
#include "runtime/runtime.hpp"

namespace tervane {

// tervane: the package's own initialisation.
void package_body(const Module& m) {
    m.set("__doc__", none());
    m.set("__version__", py_str("0.0.1"));
}

namespace {

const ModuleEntry* entry_for(Handle full_name) {
    if (!PyUnicode_Check(full_name.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(full_name.ptr(), &size);
    if (data == nullptr) {
        // A name that is not valid UTF-8 is no name of ours.
        PyErr_Clear();
        return nullptr;
    }
    return find_module_entry(std::string_view(data, static_cast<std::size_t>(size)));
}

// find_spec(fullname, path, target=None): a spec for a name of the table, else None.
Ref find_spec(const Args& a) {
    Handle importer = a[0], full_name = a[1];
    const ModuleEntry* entry = entry_for(full_name);
    if (entry == nullptr) return Ref(none());
    Ref module_spec = import_module("importlib.machinery").attr("ModuleSpec");
    // The library file is the origin of every module it holds; namespace packages have none.
    Ref origin = Ref(none());
    if (entry->kind != ModuleKind::namespace_package) {
        if (PyObject* library = PyDict_GetItemWithError(a.globals().ptr(), TERVANE_NAME("__file__").ptr()))
            origin = Ref::borrow(library);
        else if (PyErr_Occurred())
            throw PythonError{};
    }
    return module_spec(full_name, importer, kw("origin", origin), kw("is_package", entry->kind != ModuleKind::module));
}

// create_module(spec): None, so the import system makes a plain module.
Ref create_module(const Args&) { return Ref(none()); }

// exec_module(module): runs the module's body in its namespace. The import system
// has already entered the module in sys.modules, and removes it again if this raises.
Ref exec_module(const Args& a) {
    Handle module = a[1];
    Ref name = module.attr("__spec__").attr("name");
    const ModuleEntry* entry = entry_for(name);
    if (entry == nullptr) {
        PyErr_Format(PyExc_ImportError, "%R is not a module of tervane", name.ptr());
        throw PythonError{};
    }
    if (entry->body != nullptr) entry->body(Module(module));
    return Ref(none());
}

// Puts the importer on sys.meta_path, once per process.
void register_importer(const Module& package) {
    static bool registered = false;
    if (registered) return;
    Ref importer_class = ClassBuilder(package, "_TableImporter",
                                      "Finds and loads the modules that the tervane library holds.")
                             .method("find_spec", {arg("self"), arg("fullname"), arg("path"), arg("target", none())},
                                     find_spec)
                             .method("create_module", {arg("self"), arg("spec")}, create_module)
                             .method("exec_module", {arg("self"), arg("module")}, exec_module)
                             .build();
    Ref importer = importer_class();
    Ref meta_path = Ref::borrow(PySys_GetObject("meta_path"));
    if (!meta_path) raise_error(PyExc_RuntimeError, "lost sys.meta_path");
    meta_path.call_method("append", importer);
    registered = true;
}

int exec_package(PyObject* module) {
    return boundary_status([&] {
        init_function_type();
        Handle package_module = module;
        Module package{package_module};
        register_importer(package);
        // A package: its submodules come from the importer, so its search path is empty.
        Ref path = py_list();
        package_module.set_attr("__path__", path);
        package_module.set_attr("__package__", package.name());
        if (Ref spec = package_module.attr_or_null(TERVANE_NAME("__spec__")); spec && !spec.is_none())
            spec.set_attr("submodule_search_locations", path);
        package_body(package);
    });
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

PyModuleDef package_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tervane",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = package_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tervane

PyMODINIT_FUNC PyInit_tervane() { return PyModuleDef_Init(&tervane::package_def); }
