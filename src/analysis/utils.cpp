// tervane.analysis.utils: result files, the parameter service, and the result
// utilities that the update functions share.
#include "analysis/utils.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <optional>
#include <string_view>

#include "runtime/idioms.hpp"

namespace tervane::analysis::utils {

namespace {

// The module's `logging` global, looked up as the function body would.
Ref logging_of(const Args& a) { return lookup_global(a.globals(), TERVANE_NAME("logging")); }

// ---------------------------------------------------------------------------
// Result files.
//
// A pickle is a small program: it names globals, calls them, and hands states to
// the objects they made. A result file may come from anywhere, so the reader runs
// that program under rules that each step must pass before it takes effect:
// - it names only the globals of the table below, and calls each only the way pickle
//   and numpy themselves call it: numpy's array rebuild on the empty shell only (the
//   real shape comes with the state), a numpy scalar only with its data, bytes never
//   from a bare size, text only from text;
// - numpy's state setters trust what they are given, so they get only what numpy
//   writes: an array state once, on a fresh shell, with as many items as its shape
//   claims; a dtype state once, on a fresh dtype, and only one that numpy's own
//   constructor makes again from its description;
// - what the calls and the arrays allocate stays within a budget in proportion to
//   the file's size, so a file of a few bytes cannot claim gigabytes.
// The reader is the standard library's unpickler in its Python form
// (pickle._Unpickler), whose steps come from a table that a subclass may replace;
// the compiled unpickler has no such hook, and its memo alone grows with the largest
// index a file names.

// How the reader lets a global be called.
enum class Kind : long {
    plain,        // numbers, booleans, dates and times: small whatever the arguments
    copy,         // containers: a copy of the argument, charged to the budget
    text,         // str: from text only
    sized,        // bytes, bytearray: never from a size
    encode,       // _codecs.encode: text to latin-1 only, as pickle writes bytes
    ndarray,      // the array type itself: never called
    dtype,        // numpy.dtype: from its type text only; its state is checked
    reconstruct,  // numpy's array rebuild: the empty shell only; its state is checked
    scalar,       // numpy's scalar rebuild: with its data only
    frombuffer,   // numpy's array over bytes of the file (a view of them)
};

// What a stored analysis result may name: containers and scalars, numpy arrays,
// dtypes and scalars, datetime values and OrderedDict. A pickle can name any
// importable callable and have it run, so a file from elsewhere must not reach
// anything else.
struct LoadableGlobal {
    std::string_view module, name;
    Kind kind;
};
constexpr LoadableGlobal loadable_globals[] = {
    {"builtins", "bool", Kind::plain},
    {"builtins", "bytearray", Kind::sized},
    {"builtins", "bytes", Kind::sized},
    {"builtins", "complex", Kind::plain},
    {"builtins", "dict", Kind::copy},
    {"builtins", "float", Kind::plain},
    {"builtins", "frozenset", Kind::copy},
    {"builtins", "int", Kind::plain},
    {"builtins", "list", Kind::copy},
    {"builtins", "set", Kind::copy},
    {"builtins", "str", Kind::text},
    {"builtins", "tuple", Kind::copy},
    // Protocols 0 to 2 write bytes (and so numpy's array data) as a codec call.
    {"_codecs", "encode", Kind::encode},
    {"collections", "OrderedDict", Kind::copy},
    {"datetime", "date", Kind::plain},
    {"datetime", "datetime", Kind::plain},
    {"datetime", "time", Kind::plain},
    {"datetime", "timedelta", Kind::plain},
    {"datetime", "timezone", Kind::plain},
    {"numpy", "ndarray", Kind::ndarray},
    {"numpy", "dtype", Kind::dtype},
    // numpy 2 keeps its reconstructors under numpy._core, numpy 1 under numpy.core.
    {"numpy._core.multiarray", "_reconstruct", Kind::reconstruct},
    {"numpy._core.multiarray", "scalar", Kind::scalar},
    {"numpy._core.numeric", "_frombuffer", Kind::frombuffer},
    {"numpy.core.multiarray", "_reconstruct", Kind::reconstruct},
    {"numpy.core.multiarray", "scalar", Kind::scalar},
    {"numpy.core.numeric", "_frombuffer", Kind::frombuffer},
};

const LoadableGlobal* loadable(Handle module, Handle name) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) return nullptr;
    std::string_view m = utf8_view(module), n = utf8_view(name);
    // Protocols 0 to 2 write the builtins module under its old name.
    if (m == "__builtin__") m = "builtins";
    for (const LoadableGlobal& g : loadable_globals)
        if (g.module == m && g.name == n) return &g;
    return nullptr;
}

// numpy's dtype flags: items pickled as a list of objects; a struct laid out aligned.
constexpr long list_pickle_flag = 0x02, aligned_struct_flag = 0x80;

// What a file may claim beyond its own size: calls and arrays together may allocate
// this many times the file's size, and a fixed allowance besides.
constexpr long long budget_per_file_byte = 64;
constexpr long long budget_allowance = 64LL << 20;

// What each method of the reader works with, captured by it: the error it refuses
// with, numpy's dtype, array and scalar types, and the standard method or step of
// pickle._Unpickler that it guards.
struct Tools {
    Handle unpickling_error, dtype, ndarray, generic, standard;
};

Tools tools_of(const Args& a) {
    auto [unpickling_error, dtype, ndarray, generic, standard] = a.captured<5>();
    return Tools{unpickling_error, dtype, ndarray, generic, standard};
}

[[noreturn]] void refuse(const Tools& tools, const char* what) { raise_error(tools.unpickling_error.ptr(), what); }

bool is_exact(Handle value, PyTypeObject& type) { return Py_IS_TYPE(value.ptr(), &type); }

// The value of an int from the file, if it is an int and fits in a long.
std::optional<long> small_int(Handle value) {
    if (!is_exact(value, PyLong_Type)) return std::nullopt;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return n;
}

bool is_numpy(Kind kind) {
    return kind == Kind::ndarray || kind == Kind::dtype || kind == Kind::reconstruct || kind == Kind::scalar ||
           kind == Kind::frombuffer;
}

// The reader's record of one load, kept on the reader itself: the globals it handed
// out, the numpy objects still waiting for their one state, the memory left.
class Reading {
public:
    Reading(Handle reader, Tools tools)
        : reader_(reader),
          tools_(tools),
          globals_(reader.attr(TERVANE_NAME("_globals"))),
          pending_(reader.attr(TERVANE_NAME("_pending"))) {}

    const Tools& tools() const { return tools_; }

    // The kind of a global this reader handed out; none for any other object.
    std::optional<Kind> global_kind(Handle obj) const { return kind_in(globals_, obj); }
    // The kind of a numpy object still waiting for its state.
    std::optional<Kind> pending_kind(Handle obj) const { return kind_in(pending_, obj); }

    void record_global(Handle obj, Kind kind) const { record(globals_, obj, kind); }
    void await_state(Handle obj, Kind kind) const { record(pending_, obj, kind); }
    void state_given(Handle obj) const { pending_.del_item(id_of(obj)); }

    // A dtype that has its state, fit to describe data.
    void require_usable_dtype(Handle obj) const {
        if (!obj.isinstance(tools_.dtype) || pending_kind(obj))
            refuse(tools_, "a dtype without its state is forbidden");
    }

    // Takes bytes from the budget, refusing the file when it runs out.
    void charge(long long bytes) const {
        Ref left = reader_.attr(TERVANE_NAME("_budget"));
        long long budget = PyLong_AsLongLong(left.ptr());
        if (budget == -1 && PyErr_Occurred()) throw PythonError{};
        if (bytes > budget) refuse(tools_, "the file claims more memory than its size allows");
        reader_.set_attr(TERVANE_NAME("_budget"), py_int(budget - bytes));
    }

private:
    static Ref id_of(Handle obj) { return Ref::steal(PyLong_FromVoidPtr(obj.ptr())); }

    static std::optional<Kind> kind_in(Handle registry, Handle obj) {
        Ref entry = item_if_present(registry, id_of(obj));
        if (!entry || !Handle(PyTuple_GET_ITEM(entry.ptr(), 0)).is(obj)) return std::nullopt;
        return static_cast<Kind>(PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 1)));
    }
    static void record(Handle registry, Handle obj, Kind kind) {
        registry.set_item(id_of(obj), py_tuple({obj, py_int(static_cast<long>(kind))}));
    }

    Handle reader_;
    Tools tools_;
    Ref globals_, pending_;
};

// The arguments of a call as a tuple (the INST and OBJ steps hand over a list).
Ref argument_tuple(Handle args) { return Ref::steal(PySequence_Tuple(args.ptr())); }

// Whether a call of the global func with args may run; answers its kind, or nothing
// for an object that is no global of this reader (a call that then fails by itself).
std::optional<Kind> check_call(const Reading& reading, Handle func, Handle args) {
    std::optional<Kind> kind = reading.global_kind(func);
    if (!kind || *kind == Kind::plain) return kind;
    const Tools& tools = reading.tools();
    Ref arguments = argument_tuple(args);
    const Py_ssize_t count = PyTuple_GET_SIZE(arguments.ptr());
    auto argument = [&](Py_ssize_t i) { return Handle(PyTuple_GET_ITEM(arguments.ptr(), i)); };
    auto is_text = [](Handle value) {
        return is_exact(value, PyUnicode_Type) || is_exact(value, PyBytes_Type) || is_exact(value, PyByteArray_Type);
    };
    switch (*kind) {
        case Kind::plain:
        case Kind::copy:
            break;
        case Kind::text:
            if (count > 0 && !is_text(argument(0))) refuse(tools, "str of anything but text is forbidden");
            break;
        case Kind::sized:
            if (count > 0 && PyIndex_Check(argument(0).ptr())) refuse(tools, "bytes of a given size are forbidden");
            break;
        case Kind::encode:
            if (count != 2 || !is_exact(argument(0), PyUnicode_Type) || !is_exact(argument(1), PyUnicode_Type) ||
                utf8_view(argument(1)) != "latin1")
                refuse(tools, "_codecs.encode other than to latin1 is forbidden");
            break;
        case Kind::ndarray:
            refuse(tools, "calling numpy.ndarray is forbidden");
        case Kind::dtype: {
            bool plain_flags = true;
            for (Py_ssize_t i = 1; i < count; ++i)
                plain_flags = plain_flags && (is_exact(argument(i), PyBool_Type) || is_exact(argument(i), PyLong_Type));
            if (count < 1 || count > 3 || !is_exact(argument(0), PyUnicode_Type) || !plain_flags)
                refuse(tools, "a dtype made from anything but its type text is forbidden");
            break;
        }
        case Kind::reconstruct: {
            // numpy writes _reconstruct(ndarray, (0,), b'b'): an empty shell.
            bool shell = count == 3 && reading.global_kind(argument(0)) == Kind::ndarray &&
                         is_exact(argument(1), PyTuple_Type) && PyTuple_GET_SIZE(argument(1).ptr()) == 1 &&
                         small_int(PyTuple_GET_ITEM(argument(1).ptr(), 0)) == 0L &&
                         (is_exact(argument(2), PyBytes_Type) || is_exact(argument(2), PyUnicode_Type));
            if (!shell) refuse(tools, "an array rebuilt other than from its empty shell is forbidden");
            break;
        }
        case Kind::scalar:
            if (count != 2) refuse(tools, "a numpy scalar without its data is forbidden");
            reading.require_usable_dtype(argument(0));
            if (argument(1).isinstance(tools.ndarray) &&
                (reading.pending_kind(argument(1)) || !argument(1).attr(TERVANE_NAME("size")).truthy()))
                refuse(tools, "a numpy scalar without its data is forbidden");
            break;
        case Kind::frombuffer:
            if ((count != 4 && count != 5) ||
                !(is_exact(argument(0), PyBytes_Type) || is_exact(argument(0), PyByteArray_Type)))
                refuse(tools, "an array over anything but bytes is forbidden");
            reading.require_usable_dtype(argument(1));
            break;
    }
    return kind;
}

// After a checked call: numpy's fresh objects wait for their state, and what the
// call made is charged to the budget.
void after_call(const Reading& reading, Kind kind, Handle made) {
    if (kind == Kind::plain) return;
    if (kind == Kind::dtype || kind == Kind::reconstruct) reading.await_state(made, kind);
    Ref size = call_method(made, TERVANE_NAME("__sizeof__"));
    reading.charge(PyLong_AsLongLong(size.ptr()));
}

// The top entries of the reader's stack: stack[-1], stack[-2], ... (empty Refs where
// the stack is shorter, which the standard step then reports).
template <std::size_t N>
std::array<Ref, N> stack_top(Handle reader) {
    Ref stack = reader.attr(TERVANE_NAME("stack"));
    std::array<Ref, N> top;
    const Py_ssize_t size = PyList_Check(stack.ptr()) ? PyList_GET_SIZE(stack.ptr()) : 0;
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<Py_ssize_t>(i) < size) top[i] = Ref::borrow(PyList_GET_ITEM(stack.ptr(), size - 1 - i));
    return top;
}

Ref stack_last(Handle reader) { return stack_top<1>(reader)[0]; }

// A step that calls func with args (REDUCE, NEWOBJ): checked, run, then charged.
void checked_step(const Tools& tools, Handle reader, Handle func, Handle args, bool new_object) {
    Reading reading(reader, tools);
    std::optional<Kind> kind;
    if (func && args) {
        kind = check_call(reading, func, args);
        // cls.__new__(cls, ...) skips what numpy's own constructors check.
        if (new_object && kind && is_numpy(*kind))
            refuse(tools, "a new numpy object outside its constructor is forbidden");
    }
    tools.standard(reader);
    if (kind) after_call(reading, *kind, stack_last(reader));
}

// ---------------------------------------------------------------------------
// numpy states.

// Equal, and of the same types all the way down: a state that merely compares equal
// (a text where numpy writes a dtype, True where it writes 1) is not numpy's.
bool same_state(Handle a, Handle b) {
    if (a.is(b)) return true;
    if (a.type().ptr() != b.type().ptr()) return false;
    if (PyTuple_Check(a.ptr()) || PyList_Check(a.ptr())) {
        const Py_ssize_t size = PySequence_Size(a.ptr());
        if (size != PySequence_Size(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!same_state(a.item(i), b.item(i))) return false;
        return true;
    }
    if (PyDict_Check(a.ptr())) {
        if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
        bool same = true;
        for_each_item(a, [&](const Ref& key, const Ref& value) {
            Ref other = item_if_present(b, key);
            same = other && same_state(value, other);
            return same;
        });
        return same;
    }
    return a.eq(b);
}

// An array state as numpy writes it, (1, shape, dtype, is_fortran, data), for a fresh
// shell: a list of objects holds exactly as many items as the shape claims (numpy reads
// that many without counting), and the array's size is charged before numpy allocates it.
void check_array_state(const Reading& reading, Handle state) {
    const Tools& tools = reading.tools();
    const char* refused = "an array state other than numpy's own is forbidden";
    if (!is_exact(state, PyTuple_Type) || PyTuple_GET_SIZE(state.ptr()) != 5) refuse(tools, refused);
    Handle version = PyTuple_GET_ITEM(state.ptr(), 0), shape = PyTuple_GET_ITEM(state.ptr(), 1);
    Handle dtype = PyTuple_GET_ITEM(state.ptr(), 2), data = PyTuple_GET_ITEM(state.ptr(), 4);
    if (small_int(version) != 1L || !is_exact(shape, PyTuple_Type)) refuse(tools, refused);
    reading.require_usable_dtype(dtype);
    // The item count, refused when it cannot be held (the budget refuses far sooner).
    long long items = 1;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        std::optional<long> n = small_int(PyTuple_GET_ITEM(shape.ptr(), i));
        if (!n || *n < 0) refuse(tools, refused);
        empty = empty || *n == 0;
        if (!empty && __builtin_mul_overflow(items, *n, &items)) refuse(tools, refused);
    }
    if (empty) items = 0;
    long long item_size = PyLong_AsLongLong(dtype.attr(TERVANE_NAME("itemsize")).ptr());
    long long bytes = 0;
    if (__builtin_mul_overflow(items, item_size, &bytes)) refuse(tools, refused);
    if (PyLong_AsLong(dtype.attr(TERVANE_NAME("flags")).ptr()) & list_pickle_flag) {
        if (!is_exact(data, PyList_Type) || PyList_GET_SIZE(data.ptr()) != items) refuse(tools, refused);
    }
    reading.charge(bytes);
}

// The dtype that numpy's constructor makes from the description in a dtype state
// (fields, subarray, date unit, byte order, metadata) for a dtype made from type_text.
Ref dtype_described_by(const Reading& reading, Handle type_text, Handle state) {
    const Tools& tools = reading.tools();
    const char* refused = "a dtype state other than numpy's own is forbidden";
    auto field = [&](Py_ssize_t i) { return Handle(PyTuple_GET_ITEM(state.ptr(), i)); };
    Handle endian = field(1), subarray = field(2), names = field(3), fields = field(4), item_size = field(5);
    Handle flags = field(7);
    Handle extra = PyTuple_GET_SIZE(state.ptr()) == 9 ? field(8) : none();
    Handle metadata = extra;
    Handle dtype = tools.dtype;
    Ref described;
    if (!names.is_none()) {
        if (!is_exact(names, PyTuple_Type) || !is_exact(fields, PyDict_Type) || !is_exact(flags, PyLong_Type))
            refuse(tools, refused);
        Ref formats = py_list(), offsets = py_list(), titles = py_list();
        for (const Ref& name : iterate(names)) {
            Ref entry = is_exact(name, PyUnicode_Type) ? item_if_present(fields, name) : Ref();
            if (!entry || !is_exact(entry, PyTuple_Type) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
                PyTuple_GET_SIZE(entry.ptr()) > 3)
                refuse(tools, refused);
            reading.require_usable_dtype(entry.item(0));
            append(formats, entry.item(0));
            append(offsets, entry.item(1));
            append(titles, PyTuple_GET_SIZE(entry.ptr()) == 3 ? entry.item(2) : Ref(none()));
        }
        Ref description = py_dict();
        description.set_item("names", Ref::steal(PySequence_List(names.ptr())));
        description.set_item("formats", formats);
        description.set_item("offsets", offsets);
        description.set_item("titles", titles);
        description.set_item("itemsize", item_size);
        bool aligned = small_int(flags).value_or(0) & aligned_struct_flag;
        described = dtype(description, kw("align", py_bool(aligned)));
    } else if (!subarray.is_none()) {
        if (!is_exact(subarray, PyTuple_Type) || PyTuple_GET_SIZE(subarray.ptr()) != 2) refuse(tools, refused);
        reading.require_usable_dtype(subarray.item(0));
        described = dtype(subarray);
    } else if (is_exact(extra, PyTuple_Type)) {
        // A date or time: (metadata, (unit, count, 1, 1)).
        if (PyTuple_GET_SIZE(extra.ptr()) != 2) refuse(tools, refused);
        metadata = PyTuple_GET_ITEM(extra.ptr(), 0);
        Handle unit_info = PyTuple_GET_ITEM(extra.ptr(), 1);
        if (!is_exact(unit_info, PyTuple_Type) || PyTuple_GET_SIZE(unit_info.ptr()) != 4) refuse(tools, refused);
        Handle unit = PyTuple_GET_ITEM(unit_info.ptr(), 0), count = PyTuple_GET_ITEM(unit_info.ptr(), 1);
        if (!is_exact(unit, PyBytes_Type) || !is_exact(count, PyLong_Type)) refuse(tools, refused);
        Ref unit_text = Ref::steal(PyUnicode_FromEncodedObject(unit.ptr(), "ascii", "strict"));
        described = utf8_view(unit_text) == "generic" ? dtype(type_text)
                                                      : dtype(fstr(type_text, "[", count, unit_text, "]"));
    } else {
        described = dtype(type_text);
    }
    if (is_exact(endian, PyUnicode_Type) && (utf8_view(endian) == "<" || utf8_view(endian) == ">") &&
        utf8_view(described.attr(TERVANE_NAME("byteorder"))) != "|")
        described = described.call_method("newbyteorder", endian);
    if (!metadata.is_none()) {
        if (!is_exact(metadata, PyDict_Type)) refuse(tools, refused);
        described = dtype(described, kw("metadata", metadata));
    }
    return described;
}

// numpy 1 kept a dtype's flags in a signed char, and so wrote 144 as -112; the state
// with the flags as numpy 2 writes them.
Ref flags_as_written_now(Handle state) {
    std::optional<long> flags = small_int(PyTuple_GET_ITEM(state.ptr(), 7));
    if (!flags || *flags >= 0 || *flags < -128) return Ref(state);
    Ref list = Ref::steal(PySequence_List(state.ptr()));
    list.set_item(py_int(7), py_int(*flags + 256));
    return Ref::steal(PyList_AsTuple(list.ptr()));
}

// A dtype state for a fresh dtype: numpy's setter would take flags, sizes and offsets
// as given, so the state must be the very one numpy writes for the dtype its own
// constructor makes from the description.
void check_dtype_state(const Reading& reading, Handle fresh, Handle written) {
    const Tools& tools = reading.tools();
    const char* refused = "a dtype state other than numpy's own is forbidden";
    if (!is_exact(written, PyTuple_Type) || PyTuple_GET_SIZE(written.ptr()) < 8 || PyTuple_GET_SIZE(written.ptr()) > 9)
        refuse(tools, refused);
    Ref state = flags_as_written_now(written);
    Ref fresh_reduced = call_method(fresh, TERVANE_NAME("__reduce__"));
    Ref type_text = fresh_reduced.item(1).item(0);
    Ref described;
    try {
        described = dtype_described_by(reading, type_text, state);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception) || error_matches(tools.unpickling_error.ptr())) throw;
        PyErr_Clear();
        refuse(tools, refused);
    }
    Ref reduced = call_method(described, TERVANE_NAME("__reduce__"));
    if (!same_state(reduced.item(1), fresh_reduced.item(1)) || !same_state(reduced.item(2), state))
        refuse(tools, refused);
}

// ---------------------------------------------------------------------------
// The reader's methods.

// __init__(file, budget): the standard one, then the record of this load.
Ref reader_init(const Args& a) {
    Tools tools = tools_of(a);
    Handle reader = a[0];
    tools.standard(reader, a[1]);
    reader.set_attr(TERVANE_NAME("_globals"), py_dict());
    reader.set_attr(TERVANE_NAME("_pending"), py_dict());
    reader.set_attr(TERVANE_NAME("_budget"), a[2]);
    return {};
}

// find_class(module, name): a global of the table, refused before it is imported.
Ref reader_find_class(const Args& a) {
    Tools tools = tools_of(a);
    Handle reader = a[0], module = a[1], name = a[2];
    const LoadableGlobal* entry = loadable(module, name);
    if (entry == nullptr)
        raise_error(tools.unpickling_error.ptr(),
                    fstr("global '", str_of(module), ".", str_of(name), "' is forbidden"));
    Ref found = tools.standard(reader, module, name);
    // Every global is recorded, also to keep states away from these shared objects.
    Reading(reader, tools).record_global(found, entry->kind);
    return found;
}

// load(): as the standard one, with the compiled unpickler's text for a file that
// ends where a step should begin.
Ref reader_load(const Args& a) {
    Tools tools = tools_of(a);
    try {
        return tools.standard(a[0]);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_EOFError)) throw;
        Ref error = fetch_error();
        if (Ref args = error.attr(TERVANE_NAME("args")); args.truthy()) {
            restore_error(std::move(error));
            throw;
        }
        raise_error(PyExc_EOFError, "Ran out of input");
    }
}

// The step of an opcode the file should not contain, with the compiled unpickler's text.
Ref dispatch_missing(const Args& a) {
    auto [unpickling_error] = a.captured<1>();
    long key = PyLong_AsLong(a[1].ptr());
    if (key == -1 && PyErr_Occurred()) throw PythonError{};
    const char* format = key >= 0x20 && key <= 0x7e && key != '\'' && key != '\\' ? "invalid load key, '%c'."
                                                                                   : "invalid load key, '\\x%02x'.";
    PyErr_Format(unpickling_error.ptr(), format, static_cast<int>(key));
    throw PythonError{};
}

// REDUCE: stack[-2](*stack[-1]).
Ref load_reduce(const Args& a) {
    Tools tools = tools_of(a);
    auto [args, func] = stack_top<2>(a[0]);
    checked_step(tools, a[0], func, args, false);
    return {};
}

// NEWOBJ: cls.__new__(cls, *args), with cls = stack[-2] and args = stack[-1].
Ref load_newobj(const Args& a) {
    Tools tools = tools_of(a);
    auto [args, cls] = stack_top<2>(a[0]);
    checked_step(tools, a[0], cls, args, true);
    return {};
}

// NEWOBJ_EX: as NEWOBJ with keyword arguments, which nothing admitted takes.
Ref load_newobj_ex(const Args& a) {
    Tools tools = tools_of(a);
    auto [kwargs, args, cls] = stack_top<3>(a[0]);
    if (kwargs && kwargs.truthy()) refuse(tools, "keyword arguments for a new object are forbidden");
    checked_step(tools, a[0], cls, args, true);
    return {};
}

// INST and OBJ: klass(*args), as REDUCE.
Ref reader_instantiate(const Args& a) {
    Tools tools = tools_of(a);
    Handle reader = a[0], klass = a[1], args = a[2];
    Reading reading(reader, tools);
    std::optional<Kind> kind = check_call(reading, klass, args);
    tools.standard(reader, klass, args);
    if (kind) after_call(reading, *kind, stack_last(reader));
    return {};
}

// BYTEARRAY8: the standard step makes the bytearray at its claimed length, zeroed,
// before it reads a byte; this one reads the bytes first, as the compiled unpickler
// does, so a length the file does not hold costs nothing.
Ref load_bytearray8(const Args& a) {
    Tools tools = tools_of(a);
    Handle reader = a[0];
    Ref read = reader.attr(TERVANE_NAME("read"));
    Ref length = read(8);
    if (!PyBytes_Check(length.ptr()) || PyBytes_GET_SIZE(length.ptr()) != 8)
        refuse(tools, "pickle data was truncated");
    // Eight bytes, least significant first.
    unsigned long long n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(PyBytes_AS_STRING(length.ptr())[i]);
    Ref size = Ref::steal(PyLong_FromUnsignedLongLong(n));
    Ref data = read(size);
    if (!PyBytes_Check(data.ptr()) || !py_int(PyBytes_GET_SIZE(data.ptr())).eq(size))
        refuse(tools, "pickle data was truncated");
    call_method(reader, TERVANE_NAME("append"), Ref::steal(PyByteArray_FromObject(data.ptr())));
    return {};
}

// BUILD: stack[-2] gets the state stack[-1].
Ref load_build(const Args& a) {
    Tools tools = tools_of(a);
    Handle reader = a[0];
    auto [state, target] = stack_top<2>(reader);
    if (state && target) {
        Reading reading(reader, tools);
        if (reading.global_kind(target)) refuse(tools, "a state for a global is forbidden");
        std::optional<Kind> pending = reading.pending_kind(target);
        if (pending == Kind::dtype) {
            check_dtype_state(reading, target, state);
            reading.state_given(target);
        } else if (pending == Kind::reconstruct) {
            check_array_state(reading, state);
            reading.state_given(target);
        } else if (target.isinstance(tools.ndarray) || target.isinstance(tools.dtype) ||
                   target.isinstance(tools.generic)) {
            refuse(tools, "a state for a numpy object that is not fresh is forbidden");
        }
    }
    tools.standard(reader);
    return {};
}

// The reader class: pickle._Unpickler with the checks above on its globals and on the
// steps that call and that set states; its step table answers an unknown opcode
// with the compiled unpickler's text.
Ref make_result_reader(const Module& m, Handle pickle, Handle numpy) {
    Ref unpickler = pickle.attr("_Unpickler");
    Ref unpickling_error = pickle.attr("UnpicklingError");
    Ref dtype = numpy.attr("dtype"), ndarray = numpy.attr("ndarray"), generic = numpy.attr("generic");

    Ref dispatch_type = ClassBuilder(m, "ReaderSteps")
                            .base(type_object(PyDict_Type))
                            .method("__missing__", {arg("self"), arg("key")},
                                    capturing({unpickling_error}, dispatch_missing))
                            .build();
    Ref standard_steps = unpickler.attr("dispatch");
    Ref steps = dispatch_type(standard_steps);
    // Each guard captures the tools, with the standard step or method it stands before.
    auto guarding = [&](Handle standard, Ref (*guard)(const Args&)) {
        return capturing({unpickling_error, dtype, ndarray, generic, standard}, guard);
    };
    struct Step {
        const char* opcode;
        Ref (*guard)(const Args&);
    };
    for (const Step& step : {Step{"REDUCE", load_reduce}, Step{"NEWOBJ", load_newobj},
                             Step{"NEWOBJ_EX", load_newobj_ex}, Step{"BUILD", load_build},
                             Step{"BYTEARRAY8", load_bytearray8}}) {
        Ref key = pickle.attr(step.opcode).item(0);
        steps.set_item(key, m.function(step.opcode, {arg("self")}, guarding(standard_steps.item(key), step.guard)));
    }
    return ClassBuilder(m, "ResultReader")
        .base(unpickler)
        .attr("dispatch", steps)
        .method("__init__", {arg("self"), arg("file"), arg("budget")},
                guarding(unpickler.attr("__init__"), reader_init))
        .method("find_class", {arg("self"), arg("module"), arg("name")},
                guarding(unpickler.attr("find_class"), reader_find_class))
        .method("load", {arg("self")}, guarding(unpickler.attr("load"), reader_load))
        .method("_instantiate", {arg("self"), arg("klass"), arg("args")},
                guarding(unpickler.attr("_instantiate"), reader_instantiate))
        .build();
}

// Reads one object from the open file with the reader and closes the file, also
// when reading fails.
Ref load_and_close(Handle reader_class, Handle file, Handle size) {
    Ref result;
    try {
        long long file_size = PyLong_AsLongLong(size.ptr());
        if (file_size == -1 && PyErr_Occurred()) throw PythonError{};
        long long budget = budget_allowance;
        if (file_size > 0) budget += std::min(file_size, LLONG_MAX / (2 * budget_per_file_byte)) * budget_per_file_byte;
        result = reader_class(file, py_int(budget)).call_method("load");
    } catch (const PythonError&) {
        Ref error = fetch_error();
        file.call_method("close");
        restore_error(std::move(error));
        throw;
    }
    file.call_method("close");
    return result;
}

Ref get_pkl_content(const Args& a, Handle reader_class) {
    Ref path = lookup_global(a.globals(), TERVANE_NAME("os")).attr(TERVANE_NAME("path"));
    Ref abs_path = path.call_method("abspath", a[0]);
    if (!path.call_method("exists", abs_path).truthy()) {
        print_line(fstr("❌ PKL文件不存在：", abs_path));
        return {};
    }
    print_line(fstr("📌 读取PKL文件：", path.call_method("basename", abs_path)));
    try {
        Ref file = lookup_builtin(TERVANE_NAME("open"))(abs_path, "rb");
        Ref size = lookup_global(a.globals(), TERVANE_NAME("os")).call_method("fstat", file.call_method("fileno"));
        Ref result = load_and_close(reader_class, file, size.attr("st_size"));
        Ref keys = Ref::steal(PySequence_List(result.call_method("keys").ptr()));
        print_line(fstr("✅ PKL文件读取成功，数据结构包含： ", str_of(keys)));
        return result;
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception)) throw;
        Ref error = fetch_error();
        print_line(fstr("❌ 读取失败：", error));
        return {};
    }
}

// ---------------------------------------------------------------------------
// The parameter service: `s` of virelle.app, imported at every call so that a
// replaced `s` takes effect at once and the package works without the service.

Ref update_param(const Args& a) {
    import_from(a.globals(), "virelle.app", "s").call_method("update", a[0], a[1]);
    return {};
}

Ref query_param(const Args& a) {
    return import_from(a.globals(), "virelle.app", "s").call_method("query", a[0]);
}

// ---------------------------------------------------------------------------
// Result utilities.

Ref get_results_list(Handle logging, Handle result, Handle exp_name, Handle keys) {
    if (!result.isinstance(type_object(PyDict_Type))) {
        log_error(logging, exp_name, "结果格式错误，result类型：", result.type(), "，期望dict");
        return {};
    }
    Ref results_list, found_key;
    for (const Ref& key : iterate(keys)) {
        if (result.contains(key)) {
            results_list = result.call_method("get", key);
            found_key = key;
            break;
        }
    }
    if (!results_list || results_list.is_none()) {
        // f"{exp_name}结果格式错误，无有效{'/'.join(keys)}字段": the keys are joined after
        // the name is formatted.
        Ref error = log_method(logging, ERROR);
        Ref head = fstr(exp_name, "结果格式错误，无有效");
        Ref joined = py_str("/").call_method("join", keys);
        error(fstr(head, joined, "字段"));
        return {};
    }
    if (!results_list.isinstance(type_object(PyList_Type))) {
        log_error(logging, exp_name, "结果格式错误，", found_key, "字段类型：", results_list.type(), "，期望list");
        return {};
    }
    return results_list;
}

void warn_out_of_bounds(Handle logging, Handle qubit, Handle context, Handle name) {
    log_warning(logging, qubit, " 无匹配的", context, "结果（", name, "索引越界）");
}

Ref validate_list_bounds(const Args& a) {
    Handle idx = a[0], lists = a[1], qubit = a[2], context = a[3];
    Ref logging = logging_of(a);
    for (const Ref& item : iterate(lists.call_method("items"))) {
        auto [name, list] = unpack_pair(item);
        if (idx.ge(py_int(list.len()))) {
            warn_out_of_bounds(logging, qubit, context, name);
            return Ref(py_bool(false));
        }
    }
    return Ref(py_bool(true));
}

// Doc strings laid out as the summary, "Args:" and "Returns:" lines under a line break.
constexpr const char* validate_list_bounds_doc = R"(
    检查索引是否在所有列表范围内
    Args:
        idx: 索引值
        lists: 字典 {列表名: 列表对象}
        qubit: 比特名称
        context: 上下文描述（用于日志）
    Returns:
        bool: True=有效, False=越界
    )";

constexpr const char* validate_numeric_range_doc = R"(
    校验数值是否在指定范围内
    Args:
        value: 待校验值
        min_val: 最小值
        max_val: 最大值
        param_name: 参数名称
        allow_none: 是否允许None
    Returns:
        bool: True=有效, False=无效
    )";

}  // namespace

Ref validate_result(Handle logging, Handle result, Handle file_idx, Handle exp_name) {
    Ref keys = py_tuple({TERVANE_NAME("results"), TERVANE_NAME("result")});
    Ref results_list = get_results_list(logging, result, exp_name, keys);
    if (!results_list) return {};
    // file_idx < 0 or file_idx >= len(results_list), and the length taken again for the message.
    bool out_of_range = file_idx.lt(py_int(0));
    if (!out_of_range) {
        Ref length = py_int(results_list.len());
        out_of_range = file_idx.ge(length);
    }
    if (out_of_range) {
        Ref error = log_method(logging, ERROR);
        Ref head = fstr(exp_name, " file_idx=", file_idx, " 越界，有效范围0~");
        const Py_ssize_t last = results_list.len() - 1;
        error(fstr(head, py_int(last)));
        return {};
    }
    return results_list.item(file_idx);
}

Ref position_of_highest(Handle confs) {
    Ref index = confs.attr(TERVANE_NAME("index"));
    return index(lookup_builtin(TERVANE_NAME("max"))(confs));
}

Best select_best_by_conf(Handle params, Handle confs) {
    if (!params.truthy() || !confs.truthy()) return {Ref(none()), Ref(none()), Ref(none())};
    Ref idx = position_of_highest(confs);
    Ref param = params.item(idx);
    return {std::move(param), confs.item(idx), idx};
}

bool within_bounds(Handle logging, Py_ssize_t idx, Handle list, Handle qubit, Handle context,
                   Handle name) {
    if (idx < list.len()) return true;
    warn_out_of_bounds(logging, qubit, context, name);
    return false;
}

bool is_number(Handle value) {
    return value.isinstance(type_object(PyLong_Type)) || value.isinstance(type_object(PyFloat_Type));
}

bool validate_numeric_range(Handle logging, Handle value, Handle min_val, Handle max_val,
                            Handle param_name, bool allow_none) {
    if (value.is_none() && allow_none) return true;
    if (!is_number(value)) {
        log_error(logging, param_name, "类型错误：", value.type(), "，期望数值");
        return false;
    }
    if (!(min_val.le(value) && value.le(max_val))) {
        log_error(logging, param_name, "超出范围[", min_val, ", ", max_val, "]：", value);
        return false;
    }
    return true;
}

void body(const Module& m) {
    m.set("os", m.import("os"));
    Ref numpy = m.import("numpy");
    m.set("np", numpy);
    Ref pickle = m.import("pickle");
    m.set("pickle", pickle);
    m.set("logging", m.import("logging"));

    Handle dict_type = type_object(PyDict_Type), str_type = type_object(PyUnicode_Type);
    Handle int_type = type_object(PyLong_Type), list_type = type_object(PyList_Type);
    Handle bool_type = type_object(PyBool_Type);

    Ref reader = make_result_reader(m, pickle, numpy);
    m.def("get_pkl_content", {arg("pkl_file_path")},
          capturing({reader},
                    [](const Args& a) {
                        auto [reader] = a.captured<1>();
                        return get_pkl_content(a, reader);
                    }),
          "\n    读取你的PKL文件（包含上述复杂结构）\n    ");
    m.def("update_param", {arg("key").annotate(str_type), arg("value")}, update_param, "更新指定key的参数值");
    m.def("query_param", {arg("key").annotate(str_type)}, query_param, "查询指定key的参数");

    // keys: tuple[str, ...]
    Ref str_and_ellipsis = py_tuple({str_type, Handle(Py_Ellipsis)});
    Ref tuple_of_str = Ref::steal(Py_GenericAlias(type_object(PyTuple_Type).ptr(), str_and_ellipsis.ptr()));
    m.def("_get_results_list",
          {arg("result").annotate(dict_type), arg("exp_name").annotate(str_type),
           arg("keys").annotate(tuple_of_str)},
          [](const Args& a) { return get_results_list(logging_of(a), a[0], a[1], a[2]); });
    m.def("validate_result",
          {arg("result").annotate(dict_type), arg("file_idx").annotate(int_type),
           arg("exp_name").annotate(str_type)},
          [](const Args& a) { return validate_result(logging_of(a), a[0], a[1], a[2]); },
          "验证result格式并返回指定索引的结果");
    m.def("select_best_by_conf", {arg("params").annotate(list_type), arg("confs").annotate(list_type)},
          [](const Args& a) {
              Best best = select_best_by_conf(a[0], a[1]);
              return py_tuple({best.param, best.conf, best.idx});
          },
          "选择置信度最高的参数，返回(best_param, best_conf, best_idx)");
    m.def("validate_list_bounds",
          {arg("idx").annotate(int_type), arg("lists").annotate(dict_type), arg("qubit").annotate(str_type),
           arg("context").annotate(str_type)},
          validate_list_bounds, validate_list_bounds_doc);
    m.def("validate_numeric_range",
          {arg("value"), arg("min_val"), arg("max_val"), arg("param_name").annotate(str_type),
           arg("allow_none", false).annotate(bool_type)},
          [](const Args& a) {
              return Ref(py_bool(validate_numeric_range(logging_of(a), a[0], a[1], a[2], a[3], a[4].truthy())));
          },
          validate_numeric_range_doc);
}

}  // namespace tervane::analysis::utils
