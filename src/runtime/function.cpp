/*
 * Implements a Python-callable function type whose body is a C++ std::function, binding arguments
 * with the same rules and error wording as a def. make_function lays out the parameter table from
 * a FunctionSpec; each call enters through function_vectorcall, and bind_and_call then fills one
 * slot per parameter and hands an Args view of those slots to the body. __defaults__,
 * __kwdefaults__ and __annotations__ stay live: binding and the computed __signature__ read them
 * at the time of use, so reassigning them changes behaviour. The type takes part in garbage
 * collection, and the Args accessors raise ReferenceError when a body needs something the
 * collector cleared.
 */
#include "runtime/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <memory>

namespace tervane {
namespace {

// The object header comes first, so a PyObject* can be cast to this; the vectorcall slot is found
// by the interpreter through tp_vectorcall_offset.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // What Python code sees (and may reassign, as on a Python function).
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or null
    PyObject* kwdefaults;   // dict or null
    PyObject* annotations;  // dict or null (made on first read)
    PyObject* dict;
    PyObject* globals;
    PyObject* signature;    // set by the user, else computed on read
    PyObject* weakreflist;
    // The parameter table: names in table order (positional, *args, keyword-only, **kwargs).
    PyObject* varnames;  // tuple of interned str
    // Slots 0 to positional_count - 1 take positional arguments; the size of defaults counts from
    // the end of this range.
    Py_ssize_t positional_count;
    Py_ssize_t keyword_only_count;
    Py_ssize_t varargs_index;  // -1: none
    Py_ssize_t varkw_index;    // -1: none
    // Index of the first keyword-only slot; make_function sets it to the table length when there
    // are none, so range loops over it are empty.
    Py_ssize_t keyword_only_start;
    // Owned by the object: allocated in make_function and deleted in function_dealloc.
    std::function<Ref(const Args&)>* body;
    PyObject* captures;  // tuple, or null when there are none or the collector cleared them
    // Kept after captures is cleared, so Args::captured can still check the count the body asks
    // for.
    Py_ssize_t capture_count;
};

extern PyTypeObject function_type;

// Only valid for objects of function_type.
NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

// ---------------------------------------------------------------------------
// Argument binding, worded as the interpreter words it for Python functions.

Ref quoted_names(NativeFunction* f, PyObject* const* locals, Py_ssize_t start, Py_ssize_t end) {
    // Gathers the repr of each name in [start, end) whose slot is still empty, so a name a reads
    // as 'a' in the message.
    Ref names = py_list();
    for (Py_ssize_t i = start; i < end; ++i) {
        if (locals[i] == nullptr) {
            Ref name = Handle(PyTuple_GET_ITEM(f->varnames, i)).repr();
            check_status(PyList_Append(names.ptr(), name.ptr()));
        }
    }
    return names;
}

[[noreturn]] void raise_missing(NativeFunction* f, const char* kind, Ref names) {
    // Joins as the interpreter does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    Ref joined;
    if (n == 1) {
        joined = Handle(PyList_GET_ITEM(names.ptr(), 0));
    } else if (n == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.ptr(), 0),
                                                 PyList_GET_ITEM(names.ptr(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.ptr(), n - 2),
                                                   PyList_GET_ITEM(names.ptr(), n - 1)));
        // For three or more names the last two are cut off into tail and the rest joined with ",
        // ". With n = 3, head is 'a' and tail is ", 'b', and 'c'".
        check_status(PyList_SetSlice(names.ptr(), n - 2, n, nullptr));
        Ref comma = py_str(", ");
        Ref head = Ref::steal(PyUnicode_Join(comma.ptr(), names.ptr()));
        joined = Ref::steal(PyUnicode_Concat(head.ptr(), tail.ptr()));
    }
    // Example: "f() missing 2 required positional arguments: 'a' and 'b'".
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
                 static_cast<int>(n), kind, n == 1 ? "" : "s", joined.ptr());
    throw PythonError{};
}

[[noreturn]] void raise_too_many_positional(NativeFunction* f, PyObject* const* locals,
                                            Py_ssize_t given) {
    // Counts keyword-only arguments given, for the parenthetical part of the message.
    Py_ssize_t keyword_only_given = 0;
    for (Py_ssize_t i = 0; i < f->keyword_only_count; ++i)
        if (locals[f->keyword_only_start + i] != nullptr) ++keyword_only_given;
    Py_ssize_t default_count = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    Ref sig;
    // With defaults, a range is shown and is always plural: three positional with one default
    // gives "from 2 to 3".
    if (default_count) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", f->positional_count - default_count,
                                              f->positional_count));
    } else {
        plural = f->positional_count != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", f->positional_count));
    }
    Ref keyword_only_sig;
    if (keyword_only_given) {
        keyword_only_sig = Ref::steal(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
            keyword_only_given, keyword_only_given != 1 ? "s" : ""));
    } else {
        keyword_only_sig = py_str("");
    }
    // For def f(a, b) called f(1, 2, 3): "f() takes 2 positional arguments but 3 were given"; with
    // one keyword-only argument also given: "but 3 positional arguments (and 1 keyword-only
    // argument) were given".
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
                 sig.ptr(), plural ? "s" : "", given, keyword_only_sig.ptr(),
                 given == 1 && !keyword_only_given ? "was" : "were");
    throw PythonError{};
}

// Binds the call's arguments into locals (one slot per parameter) and calls the
// implementation. Values in locals are borrowed from the call, from the function's
// defaults (held in `keep` for the call) or from the packed *args / **kwargs.
Ref bind_and_call(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Counts every slot, including *args and **kwargs.
    const Py_ssize_t total = PyTuple_GET_SIZE(f->varnames);
    const Py_ssize_t positional = f->positional_count;

    // An empty keyword tuple counts as none, so such calls still reach the fast path.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    // The common call: every parameter given by position, nothing else.
    if (kwnames == nullptr && nargs == positional && total == positional)
        return (*f->body)(Args(args, total, reinterpret_cast<PyObject*>(f)));

    // Zeroed slots: null marks a parameter not yet bound. Up to 16 slots stay on the stack; larger
    // tables go on the heap.
    PyObject* small[16] = {};
    std::unique_ptr<PyObject*[]> large;
    PyObject** locals = small;
    if (total > 16) {
        large.reset(new PyObject*[total]());
        locals = large.get();
    }
    // Owned references for the length of the call, so a body that reassigns __defaults__ or
    // __kwdefaults__ cannot free values still held in locals.
    Ref packed_args, packed_kwargs, defaults = Ref::borrow(f->defaults), kwdefaults = Ref::borrow(f->kwdefaults);
    // A dict item can be removed while the dict lives on, so each keyword-only default used also
    // gets its own reference here.
    std::vector<Ref> keyword_only_defaults;

    // The **kwargs dict exists before keywords are read, so unknown ones can go straight into it.
    if (f->varkw_index >= 0) {
        packed_kwargs = py_dict();
        locals[f->varkw_index] = packed_kwargs.ptr();
    }
    // Positional arguments beyond the positional count never land in slots; they go to *args or
    // trigger the too-many error.
    const Py_ssize_t copied = nargs < positional ? nargs : positional;
    for (Py_ssize_t i = 0; i < copied; ++i) locals[i] = args[i];
    if (f->varargs_index >= 0) {
        // Example: two positional parameters and five arguments gives extra 3, holding args[2] to
        // args[4]; Py_NewRef because PyTuple_SET_ITEM steals.
        Py_ssize_t extra = nargs > positional ? nargs - positional : 0;
        packed_args = Ref::steal(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(packed_args.ptr(), i, Py_NewRef(args[positional + i]));
        locals[f->varargs_index] = packed_args.ptr();
    }

    if (kwnames != nullptr) {
        const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall, keyword values follow the positional ones in the same array.
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                throw PythonError{};
            }
            Py_ssize_t found = -1;
            // First pass by identity: the table names are interned, and keyword names in calls
            // usually are, so most keywords match without a comparison.
            for (Py_ssize_t j = 0; j < total && found < 0; ++j) {
                if (j == f->varargs_index || j == f->varkw_index) continue;
                if (PyTuple_GET_ITEM(f->varnames, j) == keyword) found = j;
            }
            // Second pass by equality, for keyword strings that are not the interned object. Both
            // passes skip the *args and **kwargs slots, so f(args=1) never binds the packed tuple.
            for (Py_ssize_t j = 0; j < total && found < 0; ++j) {
                if (j == f->varargs_index || j == f->varkw_index) continue;
                int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->varnames, j), Py_EQ);
                if (equal < 0) throw PythonError{};
                if (equal) found = j;
            }
            // A name that matches no parameter goes into **kwargs when there is one; otherwise
            // TypeError.
            if (found < 0) {
                if (!packed_kwargs) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                                 keyword);
                    throw PythonError{};
                }
                check_status(PyDict_SetItem(packed_kwargs.ptr(), keyword, value));
                continue;
            }
            // The slot is already bound by position or by an earlier keyword; for def f(a), the
            // call f(1, a=2) ends here.
            if (locals[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                throw PythonError{};
            }
            locals[found] = value;
        }
    }

    // Checked after keywords are bound so that the message can count keyword-only arguments given.
    if (nargs > positional && f->varargs_index < 0) raise_too_many_positional(f, locals, nargs);

    // Example: def f(a, b, c=1, d=2) called f(1) gives first_default 2; slot 1 is empty, so 'b' is
    // reported as missing.
    if (nargs < positional) {
        const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        const Py_ssize_t first_default = positional - default_count;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = nargs; i < first_default; ++i)
            if (locals[i] == nullptr) ++missing;
        if (missing) raise_missing(f, "positional", quoted_names(f, locals, 0, first_default));
        // Starts at the first default for a slot not given by position: with nargs 3 and
        // first_default 2, only defaults[1], for d, is considered. Only empty slots are filled, so
        // values given by keyword win.
        for (Py_ssize_t i = nargs > first_default ? nargs - first_default : 0; i < default_count; ++i)
            if (locals[first_default + i] == nullptr)
                locals[first_default + i] = PyTuple_GET_ITEM(defaults.ptr(), i);
    }

    // Keyword-only slots left empty are filled from kwdefaults by name; all still missing are
    // reported in one error.
    if (f->keyword_only_count > 0) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = f->keyword_only_start; i < f->keyword_only_start + f->keyword_only_count; ++i) {
            if (locals[i] != nullptr) continue;
            if (kwdefaults) {
                PyObject* value = PyDict_GetItemWithError(kwdefaults.ptr(), PyTuple_GET_ITEM(f->varnames, i));
                if (value != nullptr) {
                    keyword_only_defaults.push_back(Ref::borrow(value));
                    locals[i] = value;
                    continue;
                }
                if (PyErr_Occurred()) throw PythonError{};
            }
            ++missing;
        }
        if (missing)
            raise_missing(f, "keyword-only",
                          quoted_names(f, locals, f->keyword_only_start,
                                       f->keyword_only_start + f->keyword_only_count));
    }
    // The values are borrowed; they live at least until the body returns, through the caller,
    // defaults, kwdefaults, keyword_only_defaults and the packed containers.
    return (*f->body)(Args(locals, total, reinterpret_cast<PyObject*>(f)));
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunction* f = as_function(self);
    // The same recursion guard as for Python calls; when it trips, null is returned with
    // RecursionError set.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = boundary([&] {
        Ref r = bind_and_call(f, args, PyVectorcall_NARGS(nargsf), kwnames);
        // A body that returns an empty Ref yields None to Python.
        return r ? r : Ref(none());
    });
    Py_LeaveRecursiveCall();
    return result;
}

// ---------------------------------------------------------------------------
// Attributes.

PyObject* get_annotations(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // A dict is made on first read when unset, including after __annotations__ was set to None.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// The attributes that Python code may reassign, checked as the interpreter checks
// them on a Python function. Optional ones read None when unset and take None to unset.
struct Attribute {
    // A pointer to member, so one getter and setter pair serves every field in the table below.
    PyObject* NativeFunction::*slot;
    PyTypeObject* type;
    const char* message;
    bool optional;
};

const Attribute annotations_attribute{&NativeFunction::annotations, &PyDict_Type,
                                      "__annotations__ must be set to a dict object", true};
const Attribute defaults_attribute{&NativeFunction::defaults, &PyTuple_Type,
                                   "__defaults__ must be set to a tuple object", true};
const Attribute kwdefaults_attribute{&NativeFunction::kwdefaults, &PyDict_Type,
                                     "__kwdefaults__ must be set to a dict object", true};
const Attribute name_attribute{&NativeFunction::name, &PyUnicode_Type, "__name__ must be set to a string object",
                               false};
const Attribute qualname_attribute{&NativeFunction::qualname, &PyUnicode_Type,
                                   "__qualname__ must be set to a string object", false};

PyObject* get_attribute(PyObject* self, void* closure) {
    // An unset optional slot reads as None.
    PyObject* value = as_function(self)->*(static_cast<const Attribute*>(closure)->slot);
    return Py_NewRef(value ? value : Py_None);
}

int set_attribute(PyObject* self, PyObject* value, void* closure) {
    const Attribute* a = static_cast<const Attribute*>(closure);
    // For optional attributes, None unsets; deleting a required one (value null) fails with the
    // same message.
    if (a->optional && value == Py_None) value = nullptr;
    // PyObject_TypeCheck accepts subclasses, e.g. a str subclass for __name__.
    if (value == nullptr ? !a->optional : !PyObject_TypeCheck(value, a->type)) {
        PyErr_SetString(PyExc_TypeError, a->message);
        return -1;
    }
    // The new value is stored before the old one is released.
    Py_XSETREF(as_function(self)->*(a->slot), Py_XNewRef(value));
    return 0;
}

// The signature inspect.signature() reports: built from the current parameter
// table, defaults and annotations, unless one was assigned.
PyObject* get_signature(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // An assigned signature is returned as is, even None; deleting it makes it computed again.
    if (f->signature != nullptr) return Py_NewRef(f->signature);
    return boundary([&] {
        Ref inspect = import_module("inspect");
        Ref parameter = inspect.attr("Parameter");
        Ref empty = parameter.attr("empty");
        Ref annotations = Ref::borrow(f->annotations);
        auto annotation_of = [&](Handle name) -> Ref {
            if (!annotations) return empty;
            PyObject* value = PyDict_GetItemWithError(annotations.ptr(), name.ptr());
            if (value == nullptr) {
                if (PyErr_Occurred()) throw PythonError{};
                return empty;
            }
            return Ref::borrow(value);
        };
        const Py_ssize_t total = PyTuple_GET_SIZE(f->varnames);
        const Py_ssize_t default_count = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        // Example: three positional parameters with two defaults gives first_default 1, so slot 1
        // gets defaults[0] and slot 2 gets defaults[1].
        const Py_ssize_t first_default = f->positional_count - default_count;
        Ref parameters = py_list();
        for (Py_ssize_t i = 0; i < total; ++i) {
            Handle name = PyTuple_GET_ITEM(f->varnames, i);
            const char* kind = "POSITIONAL_OR_KEYWORD";
            Ref default_value = empty;
            if (i == f->varargs_index) {
                kind = "VAR_POSITIONAL";
            } else if (i == f->varkw_index) {
                kind = "VAR_KEYWORD";
            } else if (i >= f->keyword_only_start && i < f->keyword_only_start + f->keyword_only_count) {
                kind = "KEYWORD_ONLY";
                if (f->kwdefaults) {
                    PyObject* value = PyDict_GetItemWithError(f->kwdefaults, name.ptr());
                    if (value) default_value = Ref::borrow(value);
                    else if (PyErr_Occurred()) throw PythonError{};
                }
            } else if (i >= first_default && i - first_default < default_count) {
                default_value = Ref::borrow(PyTuple_GET_ITEM(f->defaults, i - first_default));
            }
            // The kind, then the annotation, as inspect takes them.
            Ref kind_value = parameter.attr(kind);
            Ref annotation = annotation_of(name);
            // Parameter(name, kind, default=..., annotation=...); unset defaults and annotations
            // are Parameter.empty.
            Ref p = parameter(name, kind_value, kw("default", default_value), kw("annotation", annotation));
            check_status(PyList_Append(parameters.ptr(), p.ptr()));
        }
        // The return annotation is stored under the key "return", as on a Python function.
        return inspect.attr("Signature")(parameters, kw("return_annotation", annotation_of(TERVANE_NAME("return"))));
    });
}

int set_signature(PyObject* self, PyObject* value, void*) {
    // No type check; deleting stores null, which makes get_signature compute the signature again.
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

// Each closure pointer selects the Attribute that the shared getter and setter act on; const_cast
// only because the closure slot is a plain void pointer.
PyGetSetDef function_getset[] = {
    {"__annotations__", get_annotations, set_attribute, nullptr, const_cast<Attribute*>(&annotations_attribute)},
    {"__defaults__", get_attribute, set_attribute, nullptr, const_cast<Attribute*>(&defaults_attribute)},
    {"__kwdefaults__", get_attribute, set_attribute, nullptr, const_cast<Attribute*>(&kwdefaults_attribute)},
    {"__name__", get_attribute, set_attribute, nullptr, const_cast<Attribute*>(&name_attribute)},
    {"__qualname__", get_attribute, set_attribute, nullptr, const_cast<Attribute*>(&qualname_attribute)},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None; __globals__ cannot be reassigned.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as a Python function is.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on a class, or with None as the instance, the function itself comes back; on an
    // instance it binds as a method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    // Uses the current qualname, e.g. "<function Point.x at 0x...>".
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    // Visits every owned object reference, so cycles through globals, captures, defaults or the
    // instance dict can be found.
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->signature);
    Py_VISIT(f->varnames);
    Py_VISIT(f->captures);
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    // name, qualname and varnames are kept, so binding and error messages still work on a cleared
    // function; Args::globals and Args::captured check for the fields that are cleared.
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captures);
    return 0;
}

void function_dealloc(PyObject* self) {
    NativeFunction* f = as_function(self);
    // Untracked first, so the collector never visits the object while it is being torn down.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the object is still intact.
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->varnames);
    // Destroys the body and whatever state its closure owns.
    delete f->body;
    PyObject_GC_Del(self);
}

#ifdef Py_TPFLAGS_HAVE_VECTORCALL
// The flag's public name differs between interpreter versions.
constexpr unsigned long vectorcall_flag = Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long vectorcall_flag = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

// The fields not named here differ between interpreter versions; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "function",
    .tp_basicsize = sizeof(NativeFunction),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(NativeFunction, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | vectorcall_flag,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(NativeFunction, weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(NativeFunction, dict),
};
#pragma GCC diagnostic pop

// What the collector cleared to break a cycle is gone; a call that needs it (from a
// finaliser that runs meanwhile) fails cleanly.
[[noreturn]] void raise_cleared(NativeFunction* f) {
    // ReferenceError, as for a dead weak reference.
    PyErr_Format(PyExc_ReferenceError, "%U() was cleared by the garbage collector", f->qualname);
    throw PythonError{};
}

}  // namespace

Handle Args::globals() const {
    NativeFunction* f = as_function(function_);
    // globals is null only after function_clear.
    if (f->globals == nullptr) raise_cleared(f);
    return f->globals;
}

Handle Args::captured(std::size_t index, std::size_t count) const {
    NativeFunction* f = as_function(function_);
    // The count is checked before the cleared case, so a body built for a different number of
    // captures fails with SystemError, e.g. asking for 2 from a function made with 3.
    if (static_cast<std::size_t>(f->capture_count) != count) {
        PyErr_Format(PyExc_SystemError, "%U() captures %zd objects, not %zu", f->qualname, f->capture_count, count);
        throw PythonError{};
    }
    if (f->captures == nullptr) raise_cleared(f);
    return PyTuple_GET_ITEM(f->captures, static_cast<Py_ssize_t>(index));
}

void init_function_type() {
    // Calling again is cheap, since PyType_Ready returns at once for a type already ready.
    if (PyType_Ready(&function_type) < 0) throw PythonError{};
}

// Exact type only.
bool is_native_function(Handle obj) { return Py_IS_TYPE(obj.ptr(), &function_type); }

Ref make_function(FunctionSpec definition, Handle globals) {
    // Readies the type here too, so functions can be made before the package's exec step has run.
    init_function_type();
    // The table is in the order a def statement allows: positional parameters
    // (those with defaults last), *args, keyword-only parameters, **kwargs.
    Py_ssize_t positional = 0, keyword_only = 0, varargs_index = -1, varkw_index = -1, keyword_only_start = -1;
    Py_ssize_t index = 0;
    // Set by the first positional default; from then on a positional parameter without a default
    // is out of order.
    bool seen_default = false;
    Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(definition.params.size())));
    Ref defaults = py_list(), kwdefaults, annotations = py_dict();
    for (const Param& p : definition.params) {
        bool misplaced = false;
        switch (p.kind) {
            case ParamKind::positional_or_keyword:
                // Out of order: a positional parameter after *args, keyword-only or **kwargs, or
                // one without a default after one with a default, such as (a=1, b).
                misplaced = varargs_index >= 0 || keyword_only > 0 || varkw_index >= 0 ||
                            (seen_default && !p.default_value);
                ++positional;
                if (p.default_value) {
                    seen_default = true;
                    check_status(PyList_Append(defaults.ptr(), p.default_value.ptr()));
                }
                break;
            case ParamKind::var_positional:
                // A second *args, or *args after keyword-only parameters or **kwargs.
                misplaced = varargs_index >= 0 || keyword_only > 0 || varkw_index >= 0;
                varargs_index = index;
                break;
            case ParamKind::keyword_only:
                // Keyword-only parameters may mix with and without defaults; only following
                // **kwargs is wrong.
                misplaced = varkw_index >= 0;
                if (keyword_only_start < 0) keyword_only_start = index;
                ++keyword_only;
                if (p.default_value) {
                    if (!kwdefaults) kwdefaults = py_dict();
                    kwdefaults.set_item(p.name, p.default_value);
                }
                break;
            case ParamKind::var_keyword:
                misplaced = varkw_index >= 0;
                varkw_index = index;
                break;
        }
        if (misplaced) {
            // SystemError, because the parameter table comes from native code, not from a caller.
            PyErr_Format(PyExc_SystemError, "parameter '%s' of %s is out of order", p.name, definition.name.c_str());
            throw PythonError{};
        }
        // Interned, so the identity pass in bind_and_call matches names from calls.
        PyTuple_SET_ITEM(varnames.ptr(), index++, check(PyUnicode_InternFromString(p.name)));
        if (p.annotation) annotations.set_item(p.name, p.annotation);
    }
    if (definition.returns) annotations.set_item("return", definition.returns);
    // No keyword-only parameters: the start is set to the table length.
    if (keyword_only_start < 0) keyword_only_start = index;

    Ref name = py_str(definition.name);
    // An empty qualname falls back to the plain name.
    Ref qualname = definition.qualname.empty() ? name : py_str(definition.qualname);
    // __module__ is the globals' __name__; when absent it becomes None below.
    Ref module = Ref::borrow(PyDict_GetItemWithError(globals.ptr(), TERVANE_NAME("__name__").ptr()));
    if (!module && PyErr_Occurred()) throw PythonError{};
    Ref doc = definition.doc ? py_str(definition.doc) : Ref(none());
    // No defaults stores null rather than an empty tuple, so __defaults__ reads None.
    Ref defaults_tuple = PyList_GET_SIZE(defaults.ptr()) ? Ref::steal(PyList_AsTuple(defaults.ptr())) : Ref();

    auto body = std::make_unique<std::function<Ref(const Args&)>>(std::move(definition.impl.body));
    const Py_ssize_t capture_count = static_cast<Py_ssize_t>(definition.impl.captures.size());
    Ref captures;
    if (capture_count > 0) {
        captures = Ref::steal(PyTuple_New(capture_count));
        for (Py_ssize_t i = 0; i < capture_count; ++i)
            PyTuple_SET_ITEM(captures.ptr(), i, definition.impl.captures[i].new_reference());
    }
    // PyObject_GC_New does not zero the fields, so every one is set before PyObject_GC_Track,
    // after which the collector's traverse reads them.
    NativeFunction* f = PyObject_GC_New(NativeFunction, &function_type);
    if (f == nullptr) throw PythonError{};
    // Calls go straight here through tp_vectorcall_offset; tp_call reaches it through
    // PyVectorcall_Call.
    f->vectorcall = function_vectorcall;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Ref(module ? Handle(module) : none()).release();
    f->doc = doc.release();
    f->defaults = defaults_tuple.release();
    f->kwdefaults = kwdefaults.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->globals = Ref(globals).release();
    f->signature = nullptr;
    f->weakreflist = nullptr;
    f->varnames = varnames.release();
    f->positional_count = positional;
    f->keyword_only_count = keyword_only;
    f->varargs_index = varargs_index;
    f->varkw_index = varkw_index;
    f->keyword_only_start = keyword_only_start;
    f->body = body.release();
    f->captures = captures.release();
    f->capture_count = capture_count;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // PyObject_GC_New returned a new reference, which steal takes over.
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tervane
