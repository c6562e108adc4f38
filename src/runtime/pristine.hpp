// Fast paths that hold only while the objects they rely on are as they were made:
// a class not changed since it was recorded, a data class whose generated __init__
// is untouched, a logger whose methods are the logging module's own. Each gives
// exactly what the general path gives, and the general path is taken whenever one
// of its conditions does not hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/module.hpp"
#include "runtime/object.hpp"

namespace tervane {

// A class as it stood when recorded. holds(cls) answers whether cls is that very
// class, unchanged since: the interpreter gives a class a new attribute-cache tag
// whenever the class or one of its bases changes. The snapshot keeps no reference;
// the recorded class is only compared with, never read through.
class ClassSnapshot {
public:
    // Records cls; false (and a snapshot that never holds) when cls is no class or
    // the interpreter gives it no tag.
    bool record(Handle cls);
    bool holds(Handle cls) const noexcept;
    // Whether type is the recorded class or a subclass of it, and the recorded class
    // is unchanged. A subclass keeps its bases alive, so the class is read only then.
    bool holds_base_of(PyTypeObject* type) const noexcept;
    // The recorded class, for comparison only.
    PyTypeObject* type() const noexcept { return type_; }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    PyInterpreterState* interpreter_ = nullptr;
};

// cls.__new__(cls) for a class whose __new__ is object's: an instance whose
// __init__ has not run, as calling the class makes it before __init__.
Ref bare_instance(Handle cls);

// Makes records of a data class the way calling the class with positional
// arguments does. While the class is as recorded and its generated __init__ keeps
// the code and defaults it was made with, the record is made by the class's own
// __new__ and its fields are set in field order through setattr, as that __init__
// sets them: the arguments given, then the defaults it would take. Otherwise (or
// for a class with __post_init__ or a default factory other than list or dict)
// the class is called.
class RecordMaker {
public:
    // At module load, right after the class is made. own_setattr is the class's own
    // __setattr__, when it has one that stores as object.__setattr__ does (and notes
    // the change somewhere): a record that nobody has seen yet is filled without it.
    void record(Handle cls, Handle own_setattr = {});
    Ref make(Handle cls, const Handle* args, std::size_t count) const;
    Ref make(Handle cls, std::initializer_list<Handle> args) const { return make(cls, args.begin(), args.size()); }

private:
    enum class Default { none, value, new_list, new_dict };
    struct Field {
        PyObject* name;  // interned for the life of the process
        Default kind;
        Py_ssize_t default_index;  // into __init__.__defaults__, for Default::value
    };
    bool fillable(Handle cls, std::size_t count) const noexcept;
    Ref fill(Handle cls, const Handle* args, std::size_t count) const;

    ClassSnapshot class_;
    // The generated __init__ and what it was made with; read only while class_ holds,
    // when the class still owns them.
    PyObject* init_ = nullptr;
    PyObject* code_ = nullptr;
    PyObject* defaults_ = nullptr;
    PyObject* kwdefaults_ = nullptr;
    std::vector<Field> fields_;
    std::size_t required_ = 0;
};

// Whether logger.<level method>(message) would drop the record at once, known
// without building the message: logger's class has the logging module's own
// isEnabledFor and debug/info/warning/error, nothing shadows them on the logger,
// and the logger is disabled or its level cache already answers false. False means
// "not known": log through the logger as usual. level is one of DEBUG..ERROR.
bool log_dropped(Handle logger, int level);

// log_dropped for one call site, remembered while nothing it read can have changed:
// the logger object, its class, its instance dict (disabled, methods put on the
// instance, a replaced level cache) and its level cache (which setLevel and
// logging.disable clear). Only "dropped" is remembered; any other answer is asked
// again. It keeps no reference: what it remembers is compared with, never read.
class LogGate {
public:
    bool dropped(Handle logger, int level);

private:
    PyObject* logger_ = nullptr;
    PyObject* dict_ = nullptr;
    PyObject* cache_ = nullptr;
    std::uint64_t dict_version_ = 0;
    std::uint64_t cache_version_ = 0;
    int level_ = 0;
};

// The version tag of a dict. The interpreter moves it on every change of the dict,
// taking it from a counter that all dicts share, so an equal tag means an unchanged
// dict. Where the interpreter keeps no tag, no two readings are equal.
inline std::uint64_t dict_version(Handle dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict.ptr())->ma_version_tag;
#pragma GCC diagnostic pop
#else
    static std::uint64_t never_equal = 0;
    return ++never_equal;
#endif
}

// obj's instance dict, made now where the interpreter kept the attributes without
// one (borrowed from obj); empty when obj has none.
Handle instance_dict(Handle obj);

// Reads a fixed set of attributes of objects as obj.<name> reads them: straight from
// the instance dict, remembered while the object's class and its instance dict keep
// their version tags (any change to either moves them). A name that the class has
// an attribute for, or that the dict lacks, is looked up the generic way, and so is
// every name of an object whose class customises attribute access. It keeps no
// reference: what it remembers is validated before every use.
template <std::size_t N>
class AttributeReader {
public:
    explicit AttributeReader(const char* const (&names)[N]) {
        for (std::size_t i = 0; i < N; ++i) names_[i] = intern_forever(names[i]);
    }

    // obj.<the name at index i>
    Ref get(Handle obj, std::size_t i) {
        if (!fresh(obj)) refresh(obj);
        if (values_[i] != nullptr) return Ref::borrow(values_[i]);
        return obj.attr(names_[i]);
    }

private:
    bool fresh(Handle obj) const noexcept {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type != type_ || type->tp_version_tag != type_version_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
            return false;
        PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
        return dict != nullptr && *dict == dict_ && dict_ != nullptr && dict_version(dict_) == dict_version_;
    }

    void refresh(Handle obj) {
        type_ = nullptr;
        dict_ = nullptr;
        for (PyObject*& value : values_) value = nullptr;
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
        Handle dict = instance_dict(obj);
        if (!dict || !PyDict_Check(dict.ptr())) return;
        // Read in full before any is remembered: a look-up in a dict with keys of
        // another type may run code, and another thread may use the reader meanwhile.
        PyObject* values[N] = {};
        for (std::size_t i = 0; i < N; ++i) {
            if (_PyType_Lookup(type, names_[i]) != nullptr) continue;
            values[i] = PyDict_GetItemWithError(dict.ptr(), names_[i]);
            if (values[i] == nullptr && PyErr_Occurred()) throw PythonError{};
        }
        std::copy(values, values + N, values_);
        type_ = type;
        type_version_ = type->tp_version_tag;
        dict_ = dict.ptr();
        dict_version_ = dict_version(dict);
    }

    PyObject* names_[N];
    PyObject* values_[N] = {};  // borrowed from dict_ while it is unchanged
    PyTypeObject* type_ = nullptr;
    unsigned int type_version_ = 0;
    PyObject* dict_ = nullptr;
    std::uint64_t dict_version_ = 0;
};

// Reads a fixed set of a module's globals as a function body of the module reads
// them (its namespace, then builtins), remembered while the namespace keeps its
// version tag. A name the namespace lacks is looked up anew each time.
template <std::size_t N>
class GlobalReader {
public:
    explicit GlobalReader(const char* const (&names)[N]) {
        for (std::size_t i = 0; i < N; ++i) names_[i] = intern_forever(names[i]);
    }

    // The global at index i, as globals holds it now.
    Ref get(Handle globals, std::size_t i) {
        if (globals.ptr() != dict_ || dict_version(globals) != version_) {
            // Read in full before any is remembered (see AttributeReader).
            dict_ = nullptr;
            PyObject* values[N] = {};
            for (std::size_t k = 0; k < N; ++k) {
                values[k] = PyDict_GetItemWithError(globals.ptr(), names_[k]);
                if (values[k] == nullptr && PyErr_Occurred()) throw PythonError{};
            }
            std::copy(values, values + N, values_);
            dict_ = globals.ptr();
            version_ = dict_version(globals);
        }
        if (values_[i] != nullptr) return Ref::borrow(values_[i]);
        return lookup_global(globals, names_[i]);
    }

private:
    PyObject* names_[N];
    PyObject* values_[N] = {};  // borrowed from dict_ while it is unchanged
    PyObject* dict_ = nullptr;
    std::uint64_t version_ = 0;
};

// The methods a class of the package was made with, for telling whether an object
// still uses them: its class is that class or a subclass that looks attributes up as
// the class does, the class is unchanged, each asked-for name still finds the recorded
// function through the object's class, and the object's instance dict holds none of
// the recorded names. The functions
// are only compared with, never called through here.
class OwnMethods {
public:
    // At module load, right after the class is made: the methods by name.
    void record(Handle cls, std::initializer_list<const char*> names);
    // Whether cls is the recorded class, unchanged.
    bool is_class(Handle cls) const noexcept { return class_.holds(cls); }
    // Whether obj uses every recorded method as made.
    bool all_used_by(Handle obj) { return used_by(obj, -1); }
    // Whether obj uses the recorded method at that index (in the order recorded).
    bool used_by(Handle obj, int index);

private:
    bool unshadowed(Handle obj);

    ClassSnapshot class_;
    std::vector<std::pair<PyObject*, PyObject*>> methods_;  // interned name, function
    // The last instance dict found to hold none of the names, at that version.
    PyObject* dict_ = nullptr;
    std::uint64_t dict_version_ = 0;
};

}  // namespace tervane
