/*
 * Implements the out-of-line members of Handle and the free helpers declared in object.hpp, each
 * around one C API call: a call that answers a new reference goes through Ref::steal, which throws
 * PythonError on null, and a call that answers a status goes through check_status, which throws on
 * a negative one. The call helpers in detail build the vectorcall argument layout and keyword
 * tuple that Handle::operator() prepares, and fetch_error and restore_error move the current
 * exception in and out of a single Ref on both sides of Python 3.12.
 */
#include "runtime/object.hpp"

namespace tervane {

Ref Handle::attr(const char* name) const { return Ref::steal(PyObject_GetAttrString(p_, name)); }

Ref Handle::attr(Handle name) const { return Ref::steal(PyObject_GetAttr(p_, name.p_)); }

// Only AttributeError becomes an empty Ref; any other exception from the look-up, such as one
// raised inside a property, is rethrown.
Ref Handle::attr_or_null(Handle name) const {
    PyObject* value = PyObject_GetAttr(p_, name.p_);
    if (value == nullptr) {
        if (!error_matches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(value);
}

// Runs the full attribute look-up, so properties and __getattr__ run, and errors other than
// AttributeError throw instead of answering false.
bool Handle::has_attr(Handle name) const { return static_cast<bool>(attr_or_null(name)); }

void Handle::set_attr(const char* name, Handle value) const {
    check_status(PyObject_SetAttrString(p_, name, value.p_));
}

void Handle::set_attr(Handle name, Handle value) const {
    check_status(PyObject_SetAttr(p_, name.p_, value.p_));
}

Ref Handle::item(Handle key) const { return Ref::steal(PyObject_GetItem(p_, key.p_)); }

Ref Handle::item(const char* key) const {
    Ref k = py_str(key);
    return item(Handle(k));
}

void Handle::set_item(Handle key, Handle value) const {
    check_status(PyObject_SetItem(p_, key.p_, value.p_));
}

void Handle::set_item(const char* key, Handle value) const {
    Ref k = py_str(key);
    set_item(Handle(k), value);
}

void Handle::del_item(Handle key) const { check_status(PyObject_DelItem(p_, key.p_)); }

Py_ssize_t Handle::len() const {
    // PyObject_Length answers -1 with an exception set when the object has no length or __len__
    // raises.
    Py_ssize_t n = PyObject_Length(p_);
    if (n < 0) throw PythonError{};
    return n;
}

Ref Handle::str() const { return Ref::steal(PyObject_Str(p_)); }

Ref Handle::repr() const { return Ref::steal(PyObject_Repr(p_)); }

Ref Handle::format(const char* spec) const {
    // An empty spec passes NULL, which PyObject_Format takes as the empty format string, so no str
    // object is made.
    if (spec[0] == '\0') return Ref::steal(PyObject_Format(p_, nullptr));
    Ref s = py_str(spec);
    return Ref::steal(PyObject_Format(p_, s.ptr()));
}

bool Handle::compare(Handle other, int op) const {
    // The result object's truth is taken, so a comparison that answers a non-bool object is judged
    // by that object's own truth test, which can raise.
    Ref result = Ref::steal(PyObject_RichCompare(p_, other.p_, op));
    return result.truthy();
}

Ref py_tuple(std::initializer_list<Handle> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // Ref(item) adds the reference that PyTuple_SET_ITEM takes over; the list version below does
    // the same.
    for (Handle item : items) PyTuple_SET_ITEM(t.ptr(), i++, Ref(item).release());
    return t;
}

Ref py_list(std::initializer_list<Handle> items) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Handle item : items) PyList_SET_ITEM(l.ptr(), i++, Ref(item).release());
    return l;
}

Ref py_dict() { return Ref::steal(PyDict_New()); }

PyObject* intern_forever(const char* utf8) { return check(PyUnicode_InternFromString(utf8)); }

namespace detail {

// names holds count entries with the keyword ones last; for count 3 and keyword_count 1 the tuple
// is (names[2],).
Ref keyword_names(const char* const* names, std::size_t count, std::size_t keyword_count) {
    Ref kwnames;
    if (keyword_count > 0) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keyword_count)));
        for (std::size_t i = 0; i < keyword_count; ++i) {
            const char* name = names[count - keyword_count + i];
            PyTuple_SET_ITEM(kwnames.ptr(), i, check(PyUnicode_InternFromString(name)));
        }
    }
    return kwnames;
}

Ref vectorcall(PyObject* callable, PyObject** args, std::size_t count, const char* const* names,
               std::size_t keyword_count) {
    Ref kwnames = keyword_names(names, count, keyword_count);
    // args[0] is the spare slot, so the callee gets args + 1; the positional count leaves out the
    // keyword values that follow the positionals in the same array.
    return Ref::steal(PyObject_Vectorcall(callable, args + 1,
                                          (count - keyword_count) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.ptr()));
}

// The pieces are consumed: one piece is returned as it is, two are concatenated, and more are
// moved into a list (release() empties each Ref) and joined with the empty string, so "a", "b",
// "c" give "abc".
Ref join_text(Ref* pieces, std::size_t count) {
    if (count == 1) return pieces[0];
    if (count == 2) return Ref::steal(PyUnicode_Concat(pieces[0].ptr(), pieces[1].ptr()));
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.ptr(), i, pieces[i].release());
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    return Ref::steal(PyUnicode_Join(empty.ptr(), list.ptr()));
}

}  // namespace detail

std::string_view utf8_view(Handle text) {
    Py_ssize_t size = 0;
    // The view points into the str's own UTF-8 buffer; a str that cannot be encoded, such as one
    // holding a lone surrogate, throws.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw PythonError{};
    return std::string_view(data, static_cast<std::size_t>(size));
}

void raise_error(PyObject* exception_type, const char* utf8_message) {
    PyErr_SetString(exception_type, utf8_message);
    throw PythonError{};
}

void raise_error(PyObject* exception_type, Handle message) {
    PyErr_SetObject(exception_type, message.ptr());
    throw PythonError{};
}

Ref fetch_error() {
    ensure_error_set();
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 one call takes the exception already as an instance; before that the type, value
    // and traceback are fetched, normalized to an instance, and the traceback is attached to it so
    // a single object carries all three.
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_error(Ref exception) {
    // An empty Ref sets the SystemError of ensure_error_set() instead, so the caller can still
    // report a failure.
    if (!exception) {
        ensure_error_set();
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    // The type is taken from the instance and the traceback read back from it; PyErr_Restore takes
    // over all three references.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// PyImport_ImportModule answers the leaf module: "os.path" gives os.path, not os.
Ref import_module(const char* dotted_name) { return Ref::steal(PyImport_ImportModule(dotted_name)); }

}  // namespace tervane
