/*
 * Out-of-line bodies of the idioms. Each one tests for the exact built-in type and takes the C API
 * route for it; any other type, subclasses included, goes through the Python method so that
 * overrides run. C API errors leave the Python error set and throw PythonError. The unpacking and
 * dict-iteration errors repeat the interpreter's own texts.
 */
#include "runtime/idioms.hpp"

namespace tervane {

Ref get_or(Handle mapping, Handle key, Handle default_value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // A null result with no error set means the key is absent; with an error set, the key's
        // __hash__ or __eq__ raised.
        if (PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr())) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PythonError{};
        return Ref(default_value);
    }
    return call_method(mapping, TERVANE_NAME("get"), key, default_value);
}

Ref item_if_present(Handle mapping, Handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr())) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PythonError{};
        return {};
    }
    // Two look-ups, __contains__ then __getitem__, as the Python expression makes.
    if (!mapping.contains(key)) return {};
    return mapping.item(key);
}

void append(Handle sequence, Handle item) {
    // Only exact lists take this path, so a subclass's own append still runs.
    if (PyList_CheckExact(sequence.ptr())) {
        check_status(PyList_Append(sequence.ptr(), item.ptr()));
        return;
    }
    call_method(sequence, TERVANE_NAME("append"), item);
}

std::pair<Ref, Ref> unpack_pair(Handle pair) {
    PyObject* p = pair.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(p, 0)), Ref::borrow(PyTuple_GET_ITEM(p, 1))};
    PyObject* iterator = PyObject_GetIter(p);
    if (iterator == nullptr) {
        // The error is rewritten only when the object is neither iterable nor a sequence, so a
        // TypeError raised inside a custom __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr && !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        throw PythonError{};
    }
    Ref it = Ref::steal(iterator);
    Ref values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* value = PyIter_Next(it.ptr());
        if (value == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw PythonError{};
        }
        values[i] = Ref::steal(value);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // The third PyIter_Next returned null, which means the iterator is either exhausted or raised.
    if (PyErr_Occurred()) throw PythonError{};
    return {std::move(values[0]), std::move(values[1])};
}

void from_import(const Module& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.set(name, m.import_from(module, name));
}

Ref text_list(std::initializer_list<const char*> texts) {
    Ref list = py_list();
    for (const char* text : texts) append(list, py_str(text));
    return list;
}

Handling::Handling(Handle exception) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
    PyObject* value = exception.ptr();
    // PyErr_SetExcInfo takes over all three references, hence the new ones; the destructor hands
    // the saved ones back to it the same way.
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                     PyException_GetTraceback(value));
}

Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }

MethodOf::MethodOf(Handle obj, Handle name) {
    PyObject* found = nullptr;
    // A non-zero result means found is the class's function and wants obj as its first argument.
    const int unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &found);
    method_ = Ref::steal(found);
    if (unbound) self_ = obj;
}

namespace detail {

void raise_dict_changed_size() { raise_error(PyExc_RuntimeError, "dictionary changed size during iteration"); }

Ref vectorcall_method(Handle name, PyObject** args, std::size_t count, const char* const* names,
                      std::size_t keyword_count) {
    // For call_method(obj, name, key, default), count is 2 and keyword_count is 0, so the call
    // gets 3 positional values (self, key, default) from args[1]. The offset flag lets the callee
    // overwrite args[0].
    Ref kwnames = keyword_names(names, count, keyword_count);
    // args[0] is a spare slot, args[1] is self.
    return Ref::steal(PyObject_VectorcallMethod(name.ptr(), args + 1,
                                                (count - keyword_count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.ptr()));
}

}  // namespace detail
}  // namespace tervane
