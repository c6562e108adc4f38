// The reader's entry: the tools it makes values with, and one load.
#include "analysis/result_file/result_file.hpp"

#include <string>

#include "analysis/result_file/reader.hpp"

namespace tervane::analysis::result_file {

namespace {

// Each member of Tools, in the order gather_tools() fills its tuple and tools_from() reads it
// back. The static_assert there checks only the count, so an entry added here must take the same
// place in held.
constexpr Handle Tools::*tool_fields[] = {
    &Tools::unpickling_error, &Tools::set,           &Tools::frozenset,      &Tools::bytes,
    &Tools::bytearray,        &Tools::complex,       &Tools::encode,         &Tools::ordered_dict,
    &Tools::date,             &Tools::time,          &Tools::datetime,       &Tools::timedelta,
    &Tools::timezone,         &Tools::ndarray,       &Tools::dtype,          &Tools::reconstruct,
    &Tools::scalar,           &Tools::frombuffer,    &Tools::string_dtype,   &Tools::generic,
    &Tools::array_setstate,   &Tools::array_size,    &Tools::dtype_setstate, &Tools::dtype_reduce,
    &Tools::dtype_itemsize,   &Tools::dtype_flags,   &Tools::dtype_kind,     &Tools::dtype_byteorder,
    &Tools::newbyteorder,     &Tools::copyreg,       &Tools::array_shape,
};

// numpy 2 keeps its internals in numpy._core, numpy 1 in numpy.core.
Ref numpy_internal(const char* name) {
    // numpy 2's path is tried first.
    const std::string current = std::string("numpy._core.") + name;
    if (PyObject* module = PyImport_ImportModule(current.c_str())) return Ref::steal(module);
    // Any error other than ImportError propagates; only a missing module falls back to numpy 1's
    // path.
    if (!error_matches(PyExc_ImportError)) throw PythonError{};
    PyErr_Clear();
    return import_module((std::string("numpy.core.") + name).c_str());
}

// numpy 2's maker of StringDType, or None where numpy has none.
Ref string_dtype_maker() {
    Ref internal = numpy_internal("_internal");
    // A missing attribute leaves the maker null, which becomes None, so Tools::string_dtype is
    // always set.
    Ref maker = internal.attr_or_null(TERVANE_NAME("_convert_to_stringdtype_kwargs"));
    return maker ? maker : Ref(none());
}

}  // namespace

// Fills each field from the item at its position. PyTuple_GET_ITEM gives borrowed references, so
// the gathered tuple must outlive the Tools made from it.
Tools tools_from(Handle gathered) {
    Tools tools;
    for (std::size_t i = 0; i < std::size(tool_fields); ++i)
        tools.*tool_fields[i] = PyTuple_GET_ITEM(gathered.ptr(), static_cast<Py_ssize_t>(i));
    return tools;
}

Ref gather_tools(Handle pickle, Handle numpy) {
    Ref builtins = import_module("builtins"), datetime = import_module("datetime");
    Ref multiarray = numpy_internal("multiarray"), numeric = numpy_internal("numeric");
    Ref dtype = numpy.attr("dtype"), ndarray = numpy.attr("ndarray");
    // One object for each entry of tool_fields, in the same order.
    Ref held[] = {
        pickle.attr("UnpicklingError"),
        builtins.attr("set"),
        builtins.attr("frozenset"),
        builtins.attr("bytes"),
        builtins.attr("bytearray"),
        builtins.attr("complex"),
        import_module("_codecs").attr("encode"),
        import_module("collections").attr("OrderedDict"),
        datetime.attr("date"),
        datetime.attr("time"),
        datetime.attr("datetime"),
        datetime.attr("timedelta"),
        datetime.attr("timezone"),
        ndarray,
        dtype,
        multiarray.attr("_reconstruct"),
        multiarray.attr("scalar"),
        numeric.attr("_frombuffer"),
        string_dtype_maker(),
        numpy.attr("generic"),
        ndarray.attr("__setstate__"),
        ndarray.attr("size"),
        dtype.attr("__setstate__"),
        dtype.attr("__reduce__"),
        dtype.attr("itemsize"),
        dtype.attr("flags"),
        dtype.attr("kind"),
        dtype.attr("byteorder"),
        dtype.attr("newbyteorder"),
        import_module("copyreg"),
        ndarray.attr("shape"),
    };
    static_assert(std::size(held) == std::size(tool_fields));
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one while held keeps its own.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(held))));
    for (std::size_t i = 0; i < std::size(held); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), held[i].new_reference());
    return tuple;
}

// A negative size means the file's size is not known.
Ref read(Handle gathered, Handle file, long long size, Count* count) {
    const Tools tools = tools_from(gathered);
    try {
        Reader reader(tools, file, size < 0 ? std::nullopt : std::optional<u64>(static_cast<u64>(size)));
        try {
            Ref value = reader.load();
            if (count != nullptr) *count = reader.count();
            return value;
        } catch (const PythonError&) {
            // The pending error is taken out before drop_made() runs, so that clearing the made
            // arrays runs with no exception set. It is then restored and rethrown unchanged.
            Ref error = fetch_error();
            reader.drop_made();
            restore_error(std::move(error));
            throw;
        }
    } catch (const PythonError&) {
        // An allocation refused by the system says no more than MemoryError().
        if (!error_matches(PyExc_MemoryError)) throw;
        Ref error = fetch_error();
        // A MemoryError that carries arguments, such as a refusal with its own text, is kept. A
        // bare MemoryError() has an empty args tuple, which is falsy, so it is replaced below by
        // one with a message.
        if (Ref args = error.attr(TERVANE_NAME("args")); args.truthy()) {
            restore_error(std::move(error));
            throw;
        }
        raise_error(PyExc_MemoryError, "not enough memory to read the file");
    }
}

}  // namespace tervane::analysis::result_file
