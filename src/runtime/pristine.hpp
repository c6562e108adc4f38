// Fast paths that hold only while the objects they rely on are as they were made:
// a class not changed since it was recorded, a data class whose generated __init__
// is untouched, a logger whose methods are the logging module's own. Each gives
// exactly what the general path gives, and the general path is taken whenever one
// of its conditions does not hold.
#pragma once

#include <initializer_list>
#include <vector>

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

private:
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    PyInterpreterState* interpreter_ = nullptr;
};

// Makes records of a data class the way calling the class with positional
// arguments does. While the class is as recorded and its generated __init__ keeps
// the code and defaults it was made with, the record is made by the class's own
// __new__ and its fields are set in field order through setattr, as that __init__
// sets them: the arguments given, then the defaults it would take. Otherwise (or
// for a class with __post_init__ or a default factory other than list or dict)
// the class is called.
class RecordMaker {
public:
    // At module load, right after the class is made.
    void record(Handle cls);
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

}  // namespace tervane
