/*
 * Remembers facts about classes and objects so fast paths can skip Python calls while giving the
 * same results. ClassSnapshot records a class by identity, version tag and interpreter; the
 * interpreter changes or drops the tag when the class is modified, so a snapshot that still holds
 * means earlier checks still apply. RecordMaker inspects a dataclass once and then builds
 * instances by setting their fields directly, falling back to calling the class. OwnMethods checks
 * that an object's methods still come from a recorded class and are not shadowed in its instance
 * dict. log_dropped and LogGate decide, from a Logger's own disabled flag and level cache, that a
 * log call would emit nothing.
 */
#include "runtime/pristine.hpp"

#include <iterator>
#include <string_view>

#include "runtime/idioms.hpp"
#include "runtime/output.hpp"

namespace tervane {

// ---------------------------------------------------------------------------
// ClassSnapshot

bool ClassSnapshot::record(Handle cls) {
    *this = ClassSnapshot{};
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    // The tag can fail to be assigned; then no snapshot is kept and holds() answers false.
    if (!PyUnstable_Type_AssignVersionTag(type)) return false;
#else
    // The attribute cache gives a class its tag on a look-up.
    _PyType_Lookup(type, TERVANE_NAME("__init__").ptr());
#endif
    // Only a class whose tag is currently valid is recorded; a missing tag leaves the snapshot
    // empty.
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    type_ = type;
    version_ = type->tp_version_tag;
    interpreter_ = PyInterpreterState_Get();
    return true;
}

bool ClassSnapshot::holds(Handle cls) const noexcept {
    // cls is checked to be a class before its fields are read.
    if (type_ == nullptr || cls.ptr() != reinterpret_cast<PyObject*>(type_) || !PyType_Check(cls.ptr()))
        return false;
    // The pointer check alone is not enough: a class modified since record() has a new tag or
    // none, and a snapshot taken in another interpreter never holds.
    return (type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type_->tp_version_tag == version_ &&
           interpreter_ == PyInterpreterState_Get();
}

// True when type is the recorded class or has it later in its MRO; for class B(A) with A recorded,
// the MRO (B, A, object) finds A at index 1, as index 0 is B itself.
bool ClassSnapshot::holds_base_of(PyTypeObject* type) const noexcept {
    if (type_ == nullptr) return false;
    if (type != type_) {
        PyObject* mro = type->tp_mro;
        if (mro == nullptr) return false;
        bool found = false;
        for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro) && !found; ++i)
            found = PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject*>(type_);
        if (!found) return false;
    }
    return (type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type_->tp_version_tag == version_ &&
           interpreter_ == PyInterpreterState_Get();
}

// ---------------------------------------------------------------------------
// RecordMaker

void RecordMaker::record(Handle cls, Handle own_setattr) {
    *this = RecordMaker{};
    // Only classes whose metaclass is exactly type qualify, so no metaclass __call__ can be
    // skipped by fill().
    if (!Py_IS_TYPE(cls.ptr(), &PyType_Type)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    bool plain_setattr = type->tp_setattro == PyObject_GenericSetAttr ||
                         (own_setattr && _PyType_Lookup(type, TERVANE_NAME("__setattr__").ptr()) == own_setattr.ptr());
    // fill() calls neither a custom __new__ nor __post_init__, and it sets attributes generically,
    // so a class needing any of these keeps the plain call.
    if (type->tp_new != PyBaseObject_Type.tp_new || !plain_setattr || cls.has_attr(TERVANE_NAME("__post_init__")))
        return;
    // __init__ must be in the class's own dict, not inherited, and a Python function whose
    // signature can be checked below.
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, TERVANE_NAME("__init__").ptr());
    if (init == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        return;
    }
    if (!PyFunction_Check(init)) return;

    Ref dataclasses = import_module("dataclasses");
    Ref missing = dataclasses.attr("MISSING");
    std::vector<Field> fields;
    std::size_t required = 0;
    for (const Ref& field : iterate(dataclasses.attr("fields")(cls))) {
        // Fields left out of __init__ or taken by keyword only give up, since fill() passes fields
        // by position.
        if (!field.attr("init").truthy()) return;
        if (Ref kw_only = field.attr_or_null(TERVANE_NAME("kw_only")); kw_only && kw_only.truthy()) return;
        Field f{intern_forever(utf8_view(field.attr("name")).data()), Default::none, 0};
        Ref factory = field.attr("default_factory");
        if (!field.attr("default").is(missing)) {
            f.kind = Default::value;
        } else if (factory.is(type_object(PyList_Type))) {
            f.kind = Default::new_list;
        } else if (factory.is(type_object(PyDict_Type))) {
            f.kind = Default::new_dict;
        } else if (!factory.is(missing)) {
            return;
        } else {
            // A required field after a defaulted one gives up, so the count of required fields is
            // also the index of the first defaulted one.
            if (required != fields.size()) return;
            ++required;
        }
        // For a defaulted field this is its place among the defaulted fields, which is its place
        // in __init__'s defaults tuple: with fields x, y=0, z=field(default_factory=list), y gets
        // 0 and z gets 1.
        f.default_index = static_cast<Py_ssize_t>(fields.size() - required);
        fields.push_back(f);
    }
    // __init__ takes self and the fields, the defaulted ones with a default each.
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    PyObject* defaults = PyFunction_GET_DEFAULTS(init);
    const auto defaulted = static_cast<Py_ssize_t>(fields.size() - required);
    // Cross-checks the fields against __init__: two fields with one defaulted need co_argcount 3
    // (self and two) and a defaults tuple of length 1.
    if (code->co_argcount != static_cast<int>(fields.size()) + 1 || code->co_kwonlyargcount != 0 ||
        (defaults ? PyTuple_GET_SIZE(defaults) : 0) != defaulted)
        return;

    init_ = init;
    code_ = reinterpret_cast<PyObject*>(code);
    defaults_ = defaults;
    kwdefaults_ = PyFunction_GET_KW_DEFAULTS(init);
    fields_ = std::move(fields);
    required_ = required;
    // The snapshot is taken last; until then fillable() answers false, since record() began by
    // clearing everything.
    class_.record(cls);
}

// Holds while the class is unchanged since record(), its __init__ still has the same code,
// defaults and keyword defaults, and count lies between the number of required fields and of all
// fields.
bool RecordMaker::fillable(Handle cls, std::size_t count) const noexcept {
    return class_.holds(cls) && Py_IS_TYPE(cls.ptr(), &PyType_Type) && PyFunction_GET_CODE(init_) == code_ &&
           PyFunction_GET_DEFAULTS(init_) == defaults_ && PyFunction_GET_KW_DEFAULTS(init_) == kwdefaults_ &&
           count >= required_ && count <= fields_.size();
}

Ref bare_instance(Handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Ref no_args = Ref::steal(PyTuple_New(0));
    // record() checked that tp_new is object's, so this makes an instance with no fields set.
    return Ref::steal(type->tp_new(type, no_args.ptr(), nullptr));
}

// Positions past count take their defaults: the stored value from __init__'s defaults, or a fresh
// list or dict for each instance; fields are set in declaration order.
Ref RecordMaker::fill(Handle cls, const Handle* args, std::size_t count) const {
    Ref record = bare_instance(cls);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const Field& field = fields_[i];
        Ref value;
        if (i < count)
            value = Ref(args[i]);
        else if (field.kind == Default::value)
            value = Ref::borrow(PyTuple_GET_ITEM(defaults_, field.default_index));
        else if (field.kind == Default::new_list)
            value = py_list();
        else
            value = py_dict();
        check_status(PyObject_GenericSetAttr(record.ptr(), field.name, value.ptr()));
    }
    return record;
}

Ref RecordMaker::make(Handle cls, const Handle* args, std::size_t count) const {
    if (fillable(cls, count)) return fill(cls, args, count);
    // cls(*args), with a spare slot in front for the callee.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** raw = small;
    if (count + 1 > std::size(small)) {
        large.resize(count + 1);
        raw = large.data();
    }
    for (std::size_t i = 0; i < count; ++i) raw[i + 1] = args[i].ptr();
    return Ref::steal(PyObject_Vectorcall(cls.ptr(), raw + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------------------
// log_dropped

namespace {

// The logging methods log_dropped answers for, by level: DEBUG, INFO, WARNING, ERROR.
Handle level_method(int level) {
    switch (level) {
        case DEBUG: return TERVANE_NAME("debug");
        case INFO: return TERVANE_NAME("info");
        case WARNING: return TERVANE_NAME("warning");
        case ERROR: return TERVANE_NAME("error");
        // Any other level answers an empty handle, for which log_dropped answers false.
        default: return {};
    }
}

// Whether the class finds name as a function of the logging module itself, of that name.
bool logging_function(PyTypeObject* type, Handle name, Handle logging_globals) {
    // _PyType_Lookup searches the MRO without running descriptors; the function found must be the
    // logging module's own, by its globals and by its code name matching name, so an override in a
    // subclass fails.
    PyObject* found = _PyType_Lookup(type, name.ptr());
    if (found == nullptr || !PyFunction_Check(found) || PyFunction_GET_GLOBALS(found) != logging_globals.ptr())
        return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(found));
    return PyUnicode_Check(code->co_name) && PyUnicode_Compare(code->co_name, name.ptr()) == 0;
}

// Whether instances of the class answer their level test as logging.Logger does:
// its own isEnabledFor and level methods, plain attribute access, and no class
// attribute that could stand in for the instance's disabled and _cache.
bool logger_like(PyTypeObject* type) {
    // A class with its own attribute look-up is refused, since that could run code on every read.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    Ref logging = logging_module();
    Handle logging_globals = PyModule_GetDict(logging.ptr());
    for (Handle name : {TERVANE_NAME("isEnabledFor"), TERVANE_NAME("debug"), TERVANE_NAME("info"),
                        TERVANE_NAME("warning"), TERVANE_NAME("error")})
        if (!logging_function(type, name, logging_globals)) return false;
    // With no class attribute of either name, reads of disabled and _cache reach the instance
    // dict.
    return _PyType_Lookup(type, TERVANE_NAME("disabled").ptr()) == nullptr &&
           _PyType_Lookup(type, TERVANE_NAME("_cache").ptr()) == nullptr;
}

// The logger classes last found to be like logging.Logger, and not to be.
ClassSnapshot accepted_logger_class, refused_logger_class;

// One class is kept on each side; a new class overwrites that side's snapshot, and a modified
// class is checked again.
bool known_logger_class(Handle cls) {
    if (accepted_logger_class.holds(cls)) return true;
    if (refused_logger_class.holds(cls)) return false;
    bool like = logger_like(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    (like ? accepted_logger_class : refused_logger_class).record(cls);
    return like;
}

// The value stored under key in a dict; empty when absent.
Ref dict_value(Handle dict, Handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    // The look-up can run __hash__ and __eq__ of the key; their errors throw.
    if (value == nullptr && PyErr_Occurred()) throw PythonError{};
    return Ref::borrow(value);
}

}  // namespace

Handle instance_dict(Handle obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    // A null slot means instances of the type have no dict; an empty handle is answered.
    if (slot == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        return {};
    }
    if (*slot == nullptr) {
        // Makes the dict (from the attributes kept without one) and stores it in the object.
        Ref made = Ref::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        // The handle is borrowed, kept alive by the object's own slot.
        return *slot == made.ptr() ? made.ptr() : *slot;
    }
    return *slot;
}


void OwnMethods::record(Handle cls, std::initializer_list<const char*> names) {
    *this = OwnMethods{};
    if (!PyType_Check(cls.ptr())) return;
    for (const char* name : names) {
        PyObject* interned = intern_forever(name);
        PyObject* function = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), interned);
        // A name the class lacks stops recording with the snapshot left empty, so used_by()
        // answers false.
        if (function == nullptr) return;
        methods_.emplace_back(interned, function);
    }
    class_.record(cls);
}

// index selects one method by its position in record()'s names; a negative index checks them all.
bool OwnMethods::used_by(Handle obj, int index) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!class_.holds_base_of(type)) return false;
    if (type != class_.type()) {
        // A subclass: its own attribute look-up (__getattribute__, __getattr__) would be
        // asked for each method, and the asked-for methods must still come from the class.
        if (type->tp_getattro != class_.type()->tp_getattro) return false;
        for (std::size_t i = 0; i < methods_.size(); ++i)
            if ((index < 0 || static_cast<std::size_t>(index) == i) &&
                _PyType_Lookup(type, methods_[i].first) != methods_[i].second)
                return false;
    }
    return unshadowed(obj);
}

bool OwnMethods::unshadowed(Handle obj) {
    Handle dict = instance_dict(obj);
    if (!dict) return true;
    // The same dict at the same version, last found free of the method names, skips the look-ups.
    if (dict.ptr() == dict_ && dict_version(dict) == dict_version_) return true;
    for (const auto& method : methods_)
        if (dict_value(dict, method.first)) return false;
    dict_ = dict.ptr();
    dict_version_ = dict_version(dict);
    return true;
}

// disabled must be exactly True or False; True drops every level, False needs _cache to be a dict
// whose entry for level is exactly False. For level 20, _cache {20: False} answers true; {20:
// True} or no entry answers false, meaning not known.
bool log_dropped(Handle logger, int level) {
    Handle method = level_method(level);
    if (!method || !known_logger_class(logger.type())) return false;
    // isEnabledFor reads self.disabled, then self._cache[level]; with no class
    // attribute for either, both are the instance's own entries.
    PyObject* dict_pointer = PyObject_GenericGetDict(logger.ptr(), nullptr);
    if (dict_pointer == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref dict = Ref::steal(dict_pointer);
    // A method of that name or isEnabledFor in the instance dict would be called instead of the
    // class's.
    if (dict_value(dict, method) || dict_value(dict, TERVANE_NAME("isEnabledFor"))) return false;
    Ref disabled = dict_value(dict, TERVANE_NAME("disabled"));
    if (disabled.ptr() == Py_True) return true;
    if (disabled.ptr() != Py_False) return false;
    Ref cache = dict_value(dict, TERVANE_NAME("_cache"));
    if (!cache || !PyDict_CheckExact(cache.ptr())) return false;
    Ref key = py_int(level);
    return dict_value(cache, key).ptr() == Py_False;
}

bool LogGate::dropped(Handle logger, int level) {
    // Fast path: the same logger and level, its class still known, the same instance dict at the
    // same version and the level cache at the same version as when last found dropped.
    if (logger.ptr() == logger_ && level == level_ && known_logger_class(logger.type())) {
        PyObject** slot = _PyObject_GetDictPtr(logger.ptr());
        // The instance dict unchanged keeps the cache it held, so cache_ is alive.
        if (slot != nullptr && *slot == dict_ && dict_version(dict_) == dict_version_ &&
            dict_version(cache_) == cache_version_)
            return true;
    }
    // Cleared first, so a failed check leaves no stale fast path behind.
    logger_ = nullptr;
    if (!log_dropped(logger, level)) return false;
    // log_dropped made the instance dict and found the level cache in it.
    Handle dict = instance_dict(logger);
    Ref cache = dict_value(dict, TERVANE_NAME("_cache"));
    logger_ = logger.ptr();
    level_ = level;
    dict_ = dict.ptr();
    dict_version_ = dict_version(dict);
    cache_ = cache.ptr();
    cache_version_ = dict_version(cache);
    return true;
}

}  // namespace tervane
