// The makers of numpy's values: dtypes, arrays, scalars and arrays over the file's
// bytes. numpy trusts what its rebuilders are given (a dtype's setter takes fields,
// offsets and flags as they come), so the reader checks every state itself, hands
// numpy only state objects numpy made, which the file never saw, and measures what
// walking each value will cost before numpy makes it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "analysis/result_file/reader.hpp"
// After Python.h, which the reader brings.
#include <datetime.h>
#include "runtime/gil.hpp"
#include "runtime/idioms.hpp"

namespace tervane::analysis::result_file {

namespace {

// numpy's dtype flags: items that hold objects; items pickled as a list of objects; a
// struct laid out aligned.
constexpr long long has_objects_flag = 0x01, list_pickle_flag = 0x02, aligned_struct_flag = 0x80;

const char* const dtype_state_refused = "a dtype state other than numpy's own is forbidden";
const char* const array_state_refused = "an array state other than numpy's own is forbidden";
const char* const field_outside = "a dtype field outside its item is forbidden";
const char* const objects_overlap = "a dtype whose object fields overlap others is forbidden";
const char* const text_beyond = "numpy text beyond U+10FFFF is forbidden";
const char* const subarray_array = "an array whose own dtype is a subarray dtype is forbidden";
const char* const string_inside = "a StringDType inside another dtype is forbidden";
const char* const record_item_refused = "a record item other than numpy writes is forbidden";

Handle item(Handle tuple, Py_ssize_t i) { return PyTuple_GET_ITEM(tuple.ptr(), i); }

// The value of an exact int that fits a long long.
std::optional<long long> small_int(Handle value) {
    if (!is_exact_int(value)) return std::nullopt;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

// A property of a value numpy made, through the descriptor its type defines.
Ref property(Handle descriptor, Handle value) {
    return Ref::steal(Py_TYPE(descriptor.ptr())->tp_descr_get(descriptor.ptr(), value.ptr(),
                                                              reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
}

long long property_int(Handle descriptor, Handle value) {
    Ref n = property(descriptor, value);
    const long long result = PyLong_AsLongLong(n.ptr());
    if (result == -1 && PyErr_Occurred()) throw PythonError{};
    return result;
}

// A shape's sizes, each an int from 0 on, and their product; nothing when a size is
// not, or the product does not fit.
struct Shape {
    std::vector<u64> sizes;
    u64 items = 1;
};
std::optional<Shape> shape_of(Handle shape) {
    if (!is_exact(shape, PyTuple_Type) || PyTuple_GET_SIZE(shape.ptr()) > 64) return std::nullopt;
    Shape made;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        std::optional<long long> n = small_int(item(shape, i));
        if (!n || *n < 0) return std::nullopt;
        made.sizes.push_back(static_cast<u64>(*n));
        empty = empty || *n == 0;
        if (!empty && __builtin_mul_overflow(made.items, static_cast<u64>(*n), &made.items)) return std::nullopt;
    }
    if (empty) made.items = 0;
    return made;
}
std::optional<u64> item_count(Handle shape) {
    std::optional<Shape> made = shape_of(shape);
    return made ? std::optional<u64>(made->items) : std::nullopt;
}

// The characters of a text's repr at most: quotes, and each character escaped at worst
// (\xhh, \uhhhh, \Uhhhhhhhh by its width).
u64 repr_characters(Handle text) {
    const int kind = PyUnicode_KIND(text.ptr());
    const u64 escape = kind == PyUnicode_1BYTE_KIND ? 4 : kind == PyUnicode_2BYTE_KIND ? 6 : 10;
    return add(2, times(static_cast<u64>(PyUnicode_GET_LENGTH(text.ptr())), escape));
}

// A date's metadata that says nothing: None (numpy from 2.4 on) or {} (earlier numpy).
bool no_metadata(Handle extra) {
    if (!is_exact(extra, PyTuple_Type) || PyTuple_GET_SIZE(extra.ptr()) != 2) return false;
    Handle metadata = item(extra, 0);
    return metadata.is_none() || (is_exact(metadata, PyDict_Type) && PyDict_GET_SIZE(metadata.ptr()) == 0);
}

// A date's state whose metadata is the {} that numpy before 2.4 writes for a date with
// none: numpy's setter keeps the dict, so the dtype it gives has metadata where a fresh
// one has none.
bool empty_metadata_dict(Handle state) {
    if (PyTuple_GET_SIZE(state.ptr()) != 9 || !no_metadata(item(state, 8))) return false;
    return !item(item(state, 8), 0).is_none();
}

// Whether a dtype state numpy made is a subarray's whose base, down subarrays of
// subarrays, is a struct.
bool subarray_of_struct(Handle reduce, Handle state) {
    Ref base_state = Ref::borrow(state.ptr());
    while (is_exact(item(base_state, 2), PyTuple_Type)) {
        Ref reduced = reduce(item(item(base_state, 2), 0));
        if (PyTuple_GET_SIZE(reduced.ptr()) != 3) return false;
        base_state = Ref::borrow(item(reduced, 2).ptr());
    }
    return !base_state.is(state) && is_exact(item(base_state, 3), PyTuple_Type);
}

// A dtype state as numpy of any version writes it: numpy 1 kept the flags in a signed
// char (and wrote 144 as -112), and numpy from 2.4 on writes a date's empty metadata as
// None where earlier versions write {}.
Ref comparable_dtype_state(Handle state) {
    Ref items = Ref::steal(PySequence_List(state.ptr()));
    std::optional<long long> flags = small_int(PyList_GET_ITEM(items.ptr(), 7));
    if (flags && *flags < 0 && *flags >= -128) items.set_item(py_int(7), py_int(*flags + 256));
    if (PyList_GET_SIZE(items.ptr()) == 9) {
        Handle extra = PyList_GET_ITEM(items.ptr(), 8);
        if (no_metadata(extra) && item(extra, 0).is_none())
            items.set_item(py_int(8), py_tuple({py_dict(), item(extra, 1)}));
    }
    return Ref::steal(PyList_AsTuple(items.ptr()));
}

// Whether numpy's scalars of a dtype are numbers, dates or durations of at most 16 bytes,
// which atom_cost() takes for numpy scalars: long doubles, texts, bytes and records are
// not.
bool is_number_scalar(const MadeValue& dtype) {
    switch (dtype.kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'M':
    case 'm': return true;
    case 'f': return dtype.itemsize <= 8;
    case 'c': return dtype.itemsize <= 16;
    default: return false;
    }
}

}  // namespace

// A dtype's metadata as a dict of its own, holding texts, numbers and tuples of them,
// which nothing can change afterwards. A tuple found so is remembered, so that metadata
// built again and again, or a tuple reached through the memo again and again, is walked
// once; the walk's steps are work of the load.
bool Reader::immutable(Handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyBool_Type || type == &PyComplex_Type || value.is_none())
        return true;
    if (type != &PyTuple_Type) return false;
    if (immutable_.contains(value.ptr())) return true;
    budget_.spend(static_cast<u64>(PyTuple_GET_SIZE(value.ptr())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i)
        if (!immutable(item(value, i))) return false;
    budget_.charge(memory::record);
    *immutable_.try_emplace(value.ptr()).first = Ref(value);
    return true;
}

// Equal, and of the same types all the way down: a state that merely compares equal
// (a text where numpy writes a dtype, True where it writes 1) is not numpy's. Its steps
// are work of the load, and so is numpy's comparison of two dtypes, which walks their
// fields.
bool Reader::same_state(Handle a, Handle b) {
    if (a.is(b)) return true;
    if (a.type().ptr() != b.type().ptr()) return false;
    if (PyTuple_Check(a.ptr()) || PyList_Check(a.ptr())) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(a.ptr());
        if (size != PySequence_Fast_GET_SIZE(b.ptr())) return false;
        budget_.spend(static_cast<u64>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!same_state(PySequence_Fast_GET_ITEM(a.ptr(), i), PySequence_Fast_GET_ITEM(b.ptr(), i))) return false;
        return true;
    }
    if (PyDict_Check(a.ptr())) {
        if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
        budget_.spend(static_cast<u64>(PyDict_GET_SIZE(a.ptr())));
        bool same = true;
        for_each_item(a, [&](const Ref& key, const Ref& value) {
            Ref other = item_if_present(b, key);
            same = other && same_state(value, other);
            return same;
        });
        return same;
    }
    for (Handle dtype : {a, b})
        if (const MadeValue* known = made(dtype); known != nullptr && known->state == MadeValue::State::done)
            budget_.spend(known->fields);
    return a.eq(b);
}

// ---------------------------------------------------------------------------
// The values the reader remembers.

Slot Reader::remember(MadeValue value) {
    auto [where, added] = made_.try_emplace(value.object.ptr());
    if (added) {
        budget_.charge(memory::made_record);
        *where = std::move(value);
    }
    return Slot{.value = Ref(where->object), .tag = made_tag};
}

// A dtype the file made, with its state.
MadeValue& Reader::require_dtype(Handle value, const char* otherwise) {
    MadeValue* dtype = made(value);
    if (dtype == nullptr || !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tools_.dtype.ptr())))
        fail(otherwise);
    if (dtype->state != MadeValue::State::done) fail(refusal::unbuilt_dtype);
    return *dtype;
}

void Reader::drop_made() noexcept {
    made_.for_each([&](MadeValue& value) {
        if (!value.held || !value.shape) return;
        try {
            Ref shape = py_tuple({py_int(0)});
            Ref empty = py_tuple({py_int(1), shape, value.dtype, py_bool(false), py_list()});
            tools_.array_setstate(value.object, empty);
        } catch (const PythonError&) {
            PyErr_Clear();
        }
    });
}

// ---------------------------------------------------------------------------
// dtypes.

Slot Reader::make_ndarray(Handle) { fail("calling numpy.ndarray is forbidden"); }

// numpy.dtype(type_text, align, copy): the type text is a kind and an item size, as
// numpy writes it; the state follows with BUILD, and until then the dtype is held by
// nothing.
Slot Reader::make_dtype(Handle args) {
    const char* refused = "a dtype made from anything but its type text is forbidden";
    if (argument_count(args) < 1 || argument_count(args) > 3 || !is_exact(argument(args, 0), PyUnicode_Type)) fail(refused);
    const std::string_view text = utf8_view(argument(args, 0));
    const bool kind = !text.empty() && std::string_view("biufcmMOSUV").find(text[0]) != std::string_view::npos;
    if (text.size() < 2 || text.size() > 12 || !kind ||
        !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail(refused);
    for (Py_ssize_t i = 1; i < argument_count(args); ++i)
        if (!is_exact(argument(args, i), PyBool_Type) && !is_exact_int(argument(args, i))) fail(refused);
    budget_.charge(memory::numpy_object);
    budget_.once(once::dtype);
    MadeValue dtype;
    dtype.object = Ref::steal(PyObject_Call(tools_.dtype.ptr(), args.ptr(), nullptr));
    dtype.state = MadeValue::State::waiting_dtype;
    return remember(std::move(dtype));
}

// numpy 2's StringDType(coerce=..., na_object=...), as numpy writes it: the missing-value
// marker, which numpy keeps, is None, a float or a text.
Slot Reader::make_string_dtype(Handle args) {
    if (argument_count(args) < 1 || argument_count(args) > 2 ||
        (!is_exact(argument(args, 0), PyBool_Type) && !small_int(argument(args, 0)).has_value()))
        fail("a StringDType made from anything but its options is forbidden");
    u64 marker_cost = 0;
    if (argument_count(args) == 2) {
        Handle marker = argument(args, 1);
        if (!marker.is_none() && !is_exact(marker, PyFloat_Type) && !is_exact(marker, PyUnicode_Type))
            fail("a StringDType whose missing value is not None, a float or a text is forbidden");
        marker_cost = atom_cost(marker, budget_);
    }
    budget_.charge(memory::numpy_object);
    budget_.once(once::dtype);
    MadeValue dtype;
    dtype.object = Ref::steal(PyObject_Call(tools_.string_dtype.ptr(), args.ptr(), nullptr));
    measure_dtype(dtype, 1);
    dtype.own_cost = dtype.cost = budget_.walkable(add(dtype.cost, marker_cost));
    // StringDType(na_object=...): the marker's repr, a text or a float.
    dtype.text = add(40, times(8, marker_cost));
    return remember(std::move(dtype));
}

// The dtype that numpy's public constructor makes from the description in a dtype
// state (fields, subarray, date unit, byte order, metadata) for the type text.
Ref Reader::dtype_described_by(Handle type_text, Handle state) {
    Handle endian = item(state, 1), subarray = item(state, 2), names = item(state, 3), fields = item(state, 4);
    Handle item_size = item(state, 5), flags = item(state, 7);
    Handle extra = PyTuple_GET_SIZE(state.ptr()) == 9 ? item(state, 8) : tervane::none();
    Handle metadata = extra;
    Handle dtype = tools_.dtype;
    Ref described;
    if (!names.is_none()) {
        if (!is_exact(names, PyTuple_Type) || !is_exact(fields, PyDict_Type) || !is_exact_int(flags))
            fail(dtype_state_refused);
        Ref formats = py_list(), offsets = py_list(), titles = py_list();
        // numpy's constructor and the comparison of states walk the fields: their cost
        // holds before either runs.
        u64 cost = numpy_work::dtype_print;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            Handle name = item(names, i);
            Ref entry = is_exact(name, PyUnicode_Type) ? item_if_present(fields, name) : Ref();
            if (!entry || !is_exact(entry, PyTuple_Type) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
                PyTuple_GET_SIZE(entry.ptr()) > 3 || !small_int(item(entry, 1)))
                fail(dtype_state_refused);
            Handle title = PyTuple_GET_SIZE(entry.ptr()) == 3 ? item(entry, 2) : tervane::none();
            if (!title.is_none() && !is_exact(title, PyUnicode_Type)) fail(dtype_state_refused);
            const MadeValue& field = require_dtype(item(entry, 0), dtype_state_refused);
            if (field.kind == 'T') fail(string_inside);
            cost = budget_.walkable(add(cost, add(numpy_work::dtype_field, field.cost)));
            tervane::append(formats, item(entry, 0));
            tervane::append(offsets, item(entry, 1));
            tervane::append(titles, title);
        }
        Ref description = py_dict();
        description.set_item("names", Ref::steal(PySequence_List(names.ptr())));
        description.set_item("formats", formats);
        description.set_item("offsets", offsets);
        description.set_item("titles", titles);
        description.set_item("itemsize", item_size);
        const bool aligned = small_int(flags).value_or(0) & aligned_struct_flag;
        described = dtype(description, kw("align", py_bool(aligned)));
    } else if (!subarray.is_none()) {
        if (!is_exact(subarray, PyTuple_Type) || PyTuple_GET_SIZE(subarray.ptr()) != 2 ||
            !item_count(item(subarray, 1)))
            fail(dtype_state_refused);
        const MadeValue& base = require_dtype(item(subarray, 0), dtype_state_refused);
        if (base.kind == 'T') fail(string_inside);
        budget_.walkable(add(numpy_work::dtype_field, base.cost));
        described = dtype(subarray);
    } else if (is_exact(extra, PyTuple_Type)) {
        // A date or time: (metadata, (unit, count, 1, 1)), where numpy before 2.4 writes
        // {} for no metadata and numpy from 2.4 on None; the dtype keeps the form the file
        // has, as numpy's own setter does.
        if (PyTuple_GET_SIZE(extra.ptr()) != 2) fail(dtype_state_refused);
        metadata = item(extra, 0);
        Handle unit_info = item(extra, 1);
        if (!is_exact(unit_info, PyTuple_Type) || PyTuple_GET_SIZE(unit_info.ptr()) != 4) fail(dtype_state_refused);
        Handle unit = item(unit_info, 0), unit_count = item(unit_info, 1);
        if (!is_exact(unit, PyBytes_Type) || !is_exact_int(unit_count)) fail(dtype_state_refused);
        Ref unit_text = Ref::steal(PyUnicode_FromEncodedObject(unit.ptr(), "ascii", "strict"));
        described = utf8_view(unit_text) == "generic" ? dtype(type_text)
                                                      : dtype(fstr(type_text, "[", unit_count, unit_text, "]"));
    } else {
        described = dtype(type_text);
    }
    if (is_exact(endian, PyUnicode_Type) && (utf8_view(endian) == "<" || utf8_view(endian) == ">")) {
        Ref byte_order = property(tools_.dtype_byteorder, described);
        if (utf8_view(byte_order) != "|") {
            Ref with_order = property(tools_.newbyteorder, described);
            described = with_order(endian);
        }
    }
    if (!metadata.is_none()) {
        // numpy keeps the dict it is given: it gets a copy the file never saw.
        if (!is_exact(metadata, PyDict_Type)) fail(dtype_state_refused);
        for_each_item(metadata, [&](const Ref& key, const Ref& value) {
            if (!immutable(key) || !immutable(value))
                fail("a dtype's metadata other than texts, numbers and tuples of them is forbidden");
            return true;
        });
        Ref copied = Ref::steal(PyDict_Copy(metadata.ptr()));
        described = dtype(described, kw("metadata", copied));
    }
    return described;
}

// The layout of a structured dtype's state as numpy made it: every field within the
// item, and no field that holds objects overlapping another field. numpy's constructor
// lets an offset beyond the item through when offset and size overflow its int.
void Reader::check_layout(Handle state) {
    Handle subarray = item(state, 2), names = item(state, 3), fields = item(state, 4);
    const std::optional<long long> item_size = small_int(item(state, 5));
    if (!item_size || *item_size < 0) {
        if (names.is_none() && subarray.is_none()) return;
        fail(dtype_state_refused);
    }
    const u64 size = static_cast<u64>(*item_size);
    if (!subarray.is_none()) {
        const std::optional<u64> n = item_count(item(subarray, 1));
        u64 total = 0;
        if (!n || __builtin_mul_overflow(*n, static_cast<u64>(property_int(tools_.dtype_itemsize, item(subarray, 0))),
                                         &total) ||
            total != size)
            fail(field_outside);
        return;
    }
    if (names.is_none()) return;
    struct Span {
        u64 begin, end;
        bool objects;
    };
    std::vector<Span> spans;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        PyObject* entry = PyDict_GetItemWithError(fields.ptr(), item(names, i).ptr());
        if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
            if (PyErr_Occurred()) throw PythonError{};
            fail(dtype_state_refused);
        }
        Handle field = PyTuple_GET_ITEM(entry, 0);
        const std::optional<long long> offset = small_int(PyTuple_GET_ITEM(entry, 1));
        const long long field_size = property_int(tools_.dtype_itemsize, field);
        if (!offset || *offset < 0 || field_size < 0 || static_cast<u64>(*offset) > size ||
            static_cast<u64>(field_size) > size - static_cast<u64>(*offset))
            fail(field_outside);
        budget_.make_room(spans);
        spans.push_back(Span{static_cast<u64>(*offset), static_cast<u64>(*offset + field_size),
                             (property_int(tools_.dtype_flags, field) & has_objects_flag) != 0});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    u64 any_end = 0, objects_end = 0;
    for (const Span& span : spans) {
        if (span.begin == span.end) continue;
        if (span.begin < objects_end || (span.objects && span.begin < any_end)) fail(objects_overlap);
        any_end = std::max(any_end, span.end);
        if (span.objects) objects_end = std::max(objects_end, span.end);
    }
}

// A dtype state for a fresh dtype: the state must describe the dtype that numpy's own
// constructor makes for it, as numpy (of any version) writes that dtype's state; the
// answer is the state numpy made for that dtype, or nothing when the fresh dtype is
// already it.
Ref Reader::checked_dtype_state(Handle fresh, Handle state) {
    if (!is_exact(state, PyTuple_Type) || PyTuple_GET_SIZE(state.ptr()) < 8 || PyTuple_GET_SIZE(state.ptr()) > 9)
        fail(dtype_state_refused);
    Ref fresh_reduced = tools_.dtype_reduce(fresh);
    Ref fresh_arguments = Ref::borrow(item(fresh_reduced, 1).ptr());
    // The common case: the state of the dtype as its type text makes it, unless that
    // state gives a date the {} of numpy before 2.4.
    if (PyTuple_GET_SIZE(fresh_reduced.ptr()) == 3 && same_state(item(fresh_reduced, 2), state) &&
        !empty_metadata_dict(state))
        return Ref();
    Ref written = comparable_dtype_state(state);
    Ref described;
    try {
        described = dtype_described_by(item(fresh_arguments, 0), state);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception) || error_matches(tools_.unpickling_error.ptr())) throw;
        PyErr_Clear();
        fail(dtype_state_refused);
    }
    Ref reduced = tools_.dtype_reduce(described);
    if (PyTuple_GET_SIZE(reduced.ptr()) != 3 || !same_state(item(reduced, 1), fresh_arguments))
        fail(dtype_state_refused);
    Ref own = Ref::borrow(item(reduced, 2).ptr());
    Ref own_written = comparable_dtype_state(own);
    const std::optional<long long> flags = small_int(item(state, 7)), own_flags = small_int(item(own, 7));
    // numpy 1 writes a subarray's flags as its base's, an aligned struct's aligned flag
    // included. numpy 2 (the numpy with StringDType) made that base from numpy 1's signed
    // flags, which its setter reads less the aligned flag, so the subarray of it that
    // numpy 2 describes lacks the flag too: written flags of numpy's own and the aligned
    // flag are numpy 1's for a subarray of a struct.
    if (!tools_.string_dtype.is_none() && flags && own_flags && *flags < 0 && !(*own_flags & aligned_struct_flag) &&
        *flags + 256 == (*own_flags | aligned_struct_flag) && subarray_of_struct(tools_.dtype_reduce, own)) {
        Ref items = Ref::steal(PySequence_List(own_written.ptr()));
        items.set_item(py_int(7), py_int(*flags + 256));
        own_written = Ref::steal(PyList_AsTuple(items.ptr()));
    }
    if (!same_state(own_written, written)) fail(dtype_state_refused);
    check_layout(own);
    // numpy 1's signed form of the flags, which numpy 2's setter reads as they are less
    // the aligned flag: numpy's own flags in that form give the dtype pickle.load gives.
    if (flags && own_flags && *flags < 0 && *own_flags >= 128) {
        Ref items = Ref::steal(PySequence_List(own.ptr()));
        items.set_item(py_int(7), py_int(*own_flags - 256));
        own = Ref::steal(PyList_AsTuple(items.ptr()));
    }
    return own;
}

// BUILD of a fresh dtype: numpy's own state for it, then what walking it costs.
void Reader::build_dtype(Handle fresh, Handle state) {
    // A build walks the state's fields some eight times, the reader's walks and numpy's:
    // numpy's constructor and setter, its reduction of the fresh dtype and of the one
    // described, the comparisons, the check of the layout and the measure. A state
    // reached through the memo again and again makes each of them again.
    if (is_exact(state, PyTuple_Type) && PyTuple_GET_SIZE(state.ptr()) >= 4 && is_exact(item(state, 3), PyTuple_Type))
        budget_.spend(times(8, static_cast<u64>(PyTuple_GET_SIZE(item(state, 3).ptr()))));
    if (Ref own = checked_dtype_state(fresh, state)) tools_.dtype_setstate(fresh, own);
    MadeValue& dtype = *made(fresh);
    measure_dtype(dtype, 1);
    dtype.state = MadeValue::State::done;
}

// A dtype numpy made or the file built: its record, made now for one of numpy's own.
const MadeValue& Reader::dtype_record(Handle dtype, u32 level) {
    if (MadeValue* known = made(dtype)) return *known;
    budget_.charge(memory::made_record);
    budget_.once(once::dtype);
    MadeValue& record = *made_.try_emplace(dtype.ptr()).first;
    record.object = Ref(dtype);
    measure_dtype(record, level);
    return record;
}

// What walking a dtype costs: its repr, which numpy's hash and comparison walk alike,
// visits every field and every field of theirs, a dtype shared by two fields once for
// each, and prints each name and title; the characters it prints; and what numpy's
// walks of an array of it meet of each item.
void Reader::measure_dtype(MadeValue& dtype, u32 level) {
    if (level > deepest) fail(refusal::depth);
    Ref kind = property(tools_.dtype_kind, dtype.object);
    dtype.kind = utf8_view(kind)[0];
    dtype.itemsize = static_cast<u64>(property_int(tools_.dtype_itemsize, dtype.object));
    dtype.flags = property_int(tools_.dtype_flags, dtype.object);
    dtype.has_text = dtype.kind == 'U';
    u64 cost = numpy_work::dtype_print, text = 24, fields = 0;
    u32 depth = 0;
    numpy_work::ItemWork walked = numpy_work::plain_item(dtype.kind, dtype.itemsize);
    // StringDType has a reduction of its own, and no fields.
    Ref reduced = dtype.kind == 'T' ? Ref() : tools_.dtype_reduce(dtype.object);
    if (reduced && PyTuple_GET_SIZE(reduced.ptr()) == 3) {
        Handle state = item(reduced, 2);
        Handle subarray = item(state, 2), names = item(state, 3), fields_dict = item(state, 4);
        if (is_exact(names, PyTuple_Type)) {
            numpy_work::ItemWork each;
            text = 80;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
                Handle name = item(names, i);
                Ref entry = Ref::borrow(PyDict_GetItemWithError(fields_dict.ptr(), name.ptr()));
                if (!entry) {
                    if (PyErr_Occurred()) throw PythonError{};
                    fail(dtype_state_refused);
                }
                const MadeValue& field = dtype_record(item(entry, 0), level + 1);
                // The name, and the title where there is one, as repr prints them.
                u64 names_text = repr_characters(name);
                if (PyTuple_GET_SIZE(entry.ptr()) == 3 && is_exact(item(entry, 2), PyUnicode_Type))
                    names_text = add(names_text, repr_characters(item(entry, 2)));
                cost = add(cost, add(numpy_work::dtype_field, add(field.cost, printed(names_text))));
                text = add(text, add(field.text, add(names_text, 32)));
                each.print = add(each.print, field.item.print);
                each.list = add(each.list, field.item.list);
                each.base = add(each.base, field.item.base);
                fields = add(fields, add(1, field.fields));
                depth = std::max(depth, field.depth + 1);
                dtype.has_text = dtype.has_text || field.has_text;
            }
            walked = numpy_work::record_item(each, static_cast<u64>(PyTuple_GET_SIZE(names.ptr())));
            depth = std::max<u32>(depth, 1);
        } else if (is_exact(subarray, PyTuple_Type)) {
            dtype.subarray = true;
            const MadeValue& base = dtype_record(item(subarray, 0), level + 1);
            const std::optional<Shape> shape = shape_of(item(subarray, 1));
            if (!shape) fail(dtype_state_refused);
            const u64 dimensions = shape->sizes.size();
            cost = add(cost, add(numpy_work::dtype_field, add(base.cost, 2 * dimensions)));
            text = add(base.text, add(16, 22 * dimensions));
            walked = numpy_work::subarray_item(base.item, shape->sizes);
            fields = base.fields;
            depth = base.depth + 1;
            dtype.has_text = base.has_text;
        }
        if (PyTuple_GET_SIZE(state.ptr()) == 9) cost = add(cost, measure(item(state, 8)).cost);
    }
    dtype.own_cost = dtype.cost = budget_.walkable(cost);
    dtype.text = text;
    dtype.item = walked;
    dtype.fields = fields;
    dtype.own_depth = dtype.depth = budget_.nestable(depth);
}

namespace {

// The spans of one run of units (their offset within a unit, their byte order) that
// overlap or meet, as one: a layout checks each unit once, however many fields share it.
// A repeated span stays as it is.
void merge_spans(std::vector<TextSpan>& spans) {
    const auto key = [](const TextSpan& span) {
        return std::tuple(span.count, span.swapped, span.offset % 4, span.offset);
    };
    std::sort(spans.begin(), spans.end(), [&](const TextSpan& a, const TextSpan& b) { return key(a) < key(b); });
    std::size_t kept = 0;
    for (const TextSpan& span : spans) {
        if (kept > 0) {
            TextSpan& last = spans[kept - 1];
            if (last.count == 1 && span.count == 1 && last.swapped == span.swapped &&
                last.offset % 4 == span.offset % 4 && span.offset <= last.offset + 4 * last.units) {
                last.units = std::max(last.units, (span.offset - last.offset) / 4 + span.units);
                continue;
            }
        }
        spans[kept++] = span;
    }
    spans.resize(kept);
}

}  // namespace

// Where a dtype's items hold 'U' text, added to `spans` at `offset` within the item that
// holds them: from the dtype's own layout, found once for each dtype, however many
// fields share it.
void Reader::text_spans(Handle dtype, u64 offset, std::vector<TextSpan>& spans) {
    dtype_record(dtype, 1);
    MadeValue& type = *made(dtype);
    if (!type.has_text) return;
    const TextLayout& layout = text_layout(type);
    budget_.spend(layout.spans.size());
    for (TextSpan span : layout.spans) {
        budget_.make_room(spans);
        span.offset += offset;
        spans.push_back(span);
    }
}

// A dtype's own spans of UCS-4 code units, each byte-swapped or not, at offsets within its
// item: its fields', its subarray's repeated, or its own as a 'U' dtype.
void Reader::own_text_spans(const MadeValue& dtype, std::vector<TextSpan>& spans) {
    Ref reduced = tools_.dtype_reduce(dtype.object);
    Handle state = item(reduced, 2);
    Handle subarray = item(state, 2), names = item(state, 3), fields = item(state, 4);
    if (is_exact(names, PyTuple_Type)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            PyObject* entry = PyDict_GetItemWithError(fields.ptr(), item(names, i).ptr());
            if (entry == nullptr) {
                if (PyErr_Occurred()) throw PythonError{};
                fail(dtype_state_refused);
            }
            const std::optional<long long> at = small_int(PyTuple_GET_ITEM(entry, 1));
            text_spans(PyTuple_GET_ITEM(entry, 0), static_cast<u64>(at.value_or(0)), spans);
        }
        return;
    }
    if (is_exact(subarray, PyTuple_Type)) {
        Handle base = item(subarray, 0);
        const u64 n = item_count(item(subarray, 1)).value_or(0);
        const u64 size = static_cast<u64>(property_int(tools_.dtype_itemsize, base));
        if (n == 0 || size == 0) return;
        text_spans(base, 0, spans);
        // A text base is one span across the whole subarray; otherwise each span of the
        // base repeats for each element, and one repeated already (a subarray within the
        // base) is copied for each.
        if (spans.size() == 1 && spans[0].count == 1 && spans[0].offset == 0 && spans[0].units * 4 == size) {
            spans[0].units = times(spans[0].units, n);
            return;
        }
        std::vector<std::size_t> repeated;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            if (spans[k].count != 1) {
                budget_.make_room(repeated);
                repeated.push_back(k);
                continue;
            }
            spans[k].count = n;
            spans[k].stride = size;
        }
        for (u64 j = 1; j < n && !repeated.empty(); ++j)
            for (const std::size_t k : repeated) {
                budget_.spend(1);
                budget_.make_room(spans);
                TextSpan span = spans[k];
                span.offset += j * size;
                spans.push_back(span);
            }
        return;
    }
    Ref order = property(tools_.dtype_byteorder, dtype.object);
    const std::string_view byte_order = utf8_view(order);
    const bool swapped = std::endian::native == std::endian::little ? byte_order == ">" : byte_order == "<";
    if (dtype.itemsize < 4) return;  // U0 holds no text
    budget_.make_room(spans);
    spans.push_back(TextSpan{0, dtype.itemsize / 4, swapped});
}

// Where a dtype's items hold 'U' text, found once.
const TextLayout& Reader::text_layout(MadeValue& dtype) {
    if (!dtype.layout) {
        auto layout = std::make_unique<TextLayout>();
        own_text_spans(dtype, layout->spans);
        merge_spans(layout->spans);
        layout->item_size = dtype.itemsize;
        dtype.layout = std::move(layout);
    }
    return *dtype.layout;
}

// The mask of an aligned layout's text over `items` items, charged before it is made.
TextMask Reader::text_mask(const TextLayout& layout, u64 items) {
    budget_.charge(8 * TextMask::pattern_blocks(layout, items));
    return TextMask(layout, items);
}

// The mask for items that hold aligned text among other fields; none for items of text
// alone (the or of their words answers) or of unaligned or swapped text (checked item by
// item).
std::optional<TextMask> Reader::mixed_text_mask(const TextLayout& layout, u64 items) {
    if (!layout.aligned() || layout.whole()) return std::nullopt;
    return text_mask(layout, items);
}

// The check of `size` bytes of an array's data as they land.
TextAsRead Reader::text_as_read(MadeValue& dtype, const char* data, u64 size) {
    const TextLayout& layout = text_layout(dtype);
    return TextAsRead(layout, data, mixed_text_mask(layout, size / layout.item_size));
}

// numpy prints 'U' data by its code points, and fails on one beyond U+10FFFF.
void Reader::check_text(MadeValue& dtype, const char* data, u64 items) {
    const TextLayout& layout = text_layout(dtype);
    const std::optional<TextMask> mask = mixed_text_mask(layout, items);
    bool within = false;
    {
        // The bytes belong to the file's values, which no other thread sees yet.
        GilReleased released(items * layout.item_size >= (u64{1} << 20));
        within = mask ? !mask->beyond(data, 0, blocks_of(mask->words())) : layout.within(data, 0, items);
    }
    if (!within) fail(text_beyond);
}

MadeValue* Reader::array_in_progress() const {
    // On the stack: a fresh array shell, a mark, 1, the shape, a built dtype, the order flag.
    if (marks_.empty()) return nullptr;
    const std::size_t mark = marks_.back();
    if (mark == 0 || stack_.size() != mark + 4 || !(stack_[mark - 1].flags & slot_flag::array_shell) ||
        stack_[mark + 2].tag != made_tag)
        return nullptr;
    if (made(stack_[mark - 1].value)->state != MadeValue::State::waiting_shell) return nullptr;
    MadeValue* dtype = made(stack_[mark + 2].value);
    return dtype->state == MadeValue::State::done ? dtype : nullptr;
}

namespace {

// Whether the data of an array of dtype is text to check as it is read: its items hold
// text, and lie in the payload (numpy pickles arrays of objects as lists).
bool text_to_check(const MadeValue* dtype) {
    return dtype != nullptr && dtype->has_text && !(dtype->flags & list_pickle_flag) && dtype->itemsize > 0;
}

}  // namespace

MadeValue* Reader::text_array_in_progress() const {
    MadeValue* dtype = array_in_progress();
    return text_to_check(dtype) ? dtype : nullptr;
}

// A long payload is read a chunk at a time. Where the stack holds an array's state up to
// its data and its dtype has text, the text of each chunk is checked as it lands: the
// array then needs no second pass over bytes long gone from the cache. Otherwise the or
// of its 4-aligned words is kept while it stays within Unicode, and from the first block
// where it does not, each word beyond is marked in bits, a 32nd of the bytes, while the
// payload looks like text: they answer for an array made over the payload later whose
// text lies 4-aligned (protocol 5 writes an array's bytes before its dtype), which reads
// again only the blocks past those marked.
void Reader::read_payload(Handle made, char* into, u64 n) {
    if (n < short_payload) {
        if (!source_.copy(into, n)) truncated();
        return;
    }
    MadeValue* dtype = array_in_progress();
    if (dtype != nullptr && !dtype->has_text) {
        // The data of an array without text, which nothing checks: read at once.
        if (!source_.copy(into, n)) truncated();
        return;
    }
    if (text_to_check(dtype)) {
        TextAsRead text = text_as_read(*dtype, into, n);
        if (!source_.copy(into, n, [&](u64 in) { text.landed(in); })) truncated();
        if (text.within(n)) checked_ = {Ref(made), dtype};
        return;
    }
    payload_ = {};
    const u64 words = n / 4, blocks = blocks_of(words);
    u64 ored = 0;  // bytes or-ed, all within Unicode
    std::uint32_t any = 0;
    bool marking = false, judged = false;
    const auto mark = [&](u64 upto) {
        if (upto > payload_.to)
            beyond_bits(into + block_bytes * payload_.to, std::min(words, block_words * upto) - block_words * payload_.to,
                        payload_.bits.get() + (payload_.to - payload_.from));
        payload_.to = std::max(payload_.to, upto);
    };
    if (!source_.copy(into, n, [&](u64 in) {
            if (!payload_.bits) {
                const u64 upto = in & ~u64{3};
                any |= or_of_words(into + ored, upto - ored);
                if (any <= last_code_point) {
                    ored = upto;
                    return;
                }
                payload_.from = payload_.to = ored / block_bytes;
                budget_.charge(8 * (blocks - payload_.from));
                payload_.bits.reset(new u64[blocks - payload_.from]);
                marking = true;
            }
            if (!marking) return;
            mark(in / block_bytes);
            // The first blocks marked tell whether the payload looks like an array with
            // text: at least a quarter of its words within Unicode. Numbers from
            // measurements, whose words nearly all lie beyond, are marked no further.
            constexpr u64 sample = 64;
            if (!judged && payload_.to - payload_.from >= sample) {
                judged = true;
                u64 beyond = 0;
                for (u64 k = 0; k < sample; ++k) beyond += static_cast<u64>(std::popcount(payload_.bits[k]));
                marking = 4 * beyond <= 3 * sample * block_words;
            }
        }))
        truncated();
    if (marking) mark(blocks);
    if (!payload_.bits) payload_.from = payload_.to = blocks;
    payload_.data = Ref(made);
}

// ---------------------------------------------------------------------------
// The items of records that hold objects.

// numpy writes an array of records that hold objects as a list of its items, each as
// its getter gives it: a tuple of the fields, each field a Python number, text, bytes,
// date or duration, a tuple for a nested record, an array for a subarray field, and any
// value for an object field. Its setter takes each back into the field's type, and
// takes anything else through str(), float() and the like, which walk the value (the
// str() of a dict whose lists double with every level): only what the getter gives
// reaches it.
Reader::ItemForm& Reader::item_form(Handle dtype, u32 level) {
    if (level > deepest) fail(refusal::depth);
    using Kind = ItemForm::Kind;
    // A step of the load for each field of each array built; the form of a dtype that
    // fields share is found once.
    budget_.spend(1);
    if (ItemForm* known = forms_.find(dtype.ptr())) return *known;
    const MadeValue& type = dtype_record(dtype, level);
    budget_.charge(add(memory::record, sizeof(ItemForm)));
    ItemForm& form = *forms_.try_emplace(dtype.ptr()).first;
    Ref reduced = tools_.dtype_reduce(dtype);
    Handle state = PyTuple_GET_SIZE(reduced.ptr()) == 3 ? item(reduced, 2) : Handle();
    if (state && is_exact(item(state, 3), PyTuple_Type)) {
        Handle names = item(state, 3), fields = item(state, 4);
        form.kind = Kind::record;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            PyObject* entry = PyDict_GetItemWithError(fields.ptr(), item(names, i).ptr());
            if (entry == nullptr) {
                if (PyErr_Occurred()) throw PythonError{};
                fail(dtype_state_refused);
            }
            budget_.make_room(form.fields);
            form.fields.push_back(&item_form(PyTuple_GET_ITEM(entry, 0), level + 1));
        }
        return form;
    }
    if (state && is_exact(item(state, 2), PyTuple_Type)) {
        // numpy's getter gives a subarray of subarrays as one array over the innermost
        // base, its shape the shapes joined.
        form.kind = Kind::subarray;
        form.base = Ref(item(item(state, 2), 0));
        form.shape = Ref(item(item(state, 2), 1));
        for (u32 inner = level + 1;; ++inner) {
            if (inner > deepest) fail(refusal::depth);
            budget_.spend(1);
            Ref base_reduced = tools_.dtype_reduce(form.base);
            if (PyTuple_GET_SIZE(base_reduced.ptr()) != 3 || !is_exact(item(item(base_reduced, 2), 2), PyTuple_Type))
                break;
            Handle subarray = item(item(base_reduced, 2), 2);
            form.shape = Ref::steal(PySequence_Concat(form.shape.ptr(), item(subarray, 1).ptr()));
            form.base = Ref(item(subarray, 0));
        }
        return form;
    }
    switch (type.kind) {
    case 'O': form.kind = Kind::anything; break;
    case 'b': form.kind = Kind::boolean; break;
    case 'i':
    case 'u': form.kind = Kind::integer; break;
    // A long double comes as a numpy scalar of its own.
    case 'f': form.kind = type.itemsize <= 8 ? Kind::real : Kind::scalar; break;
    case 'c': form.kind = type.itemsize <= 16 ? Kind::complex : Kind::scalar; break;
    case 'U': form.kind = Kind::text; break;
    case 'S':
    case 'V': form.kind = Kind::bytes; break;
    case 'M': form.kind = Kind::date; break;
    case 'm': form.kind = Kind::duration; break;
    default: fail(record_item_refused);
    }
    form.dtype = &type;
    return form;
}

bool Reader::fits(ItemForm& form, Handle value) {
    using Kind = ItemForm::Kind;
    budget_.spend(1);
    PyTypeObject* type = Py_TYPE(value.ptr());
    auto is_type = [&](Handle of) { return type == reinterpret_cast<PyTypeObject*>(of.ptr()); };
    switch (form.kind) {
    case Kind::anything: return true;
    case Kind::boolean: return type == &PyBool_Type;
    case Kind::integer: return type == &PyLong_Type;
    case Kind::real: return type == &PyFloat_Type;
    case Kind::complex: return type == &PyComplex_Type;
    case Kind::text: return type == &PyUnicode_Type;
    case Kind::bytes: return type == &PyBytes_Type;
    // numpy gives a date, a naive datetime or an int by the unit, and None for NaT.
    case Kind::date:
        return value.is_none() || type == &PyLong_Type || is_type(tools_.date) ||
               (is_type(tools_.datetime) && !reinterpret_cast<PyDateTime_DateTime*>(value.ptr())->hastzinfo);
    case Kind::duration: return value.is_none() || type == &PyLong_Type || is_type(tools_.timedelta);
    case Kind::scalar: {
        const MadeValue* scalar = made(value);
        if (scalar == nullptr || !scalar->dtype || scalar->shape) return false;
        const MadeValue* of = made(scalar->dtype);
        return of != nullptr && of->kind == form.dtype->kind && of->itemsize == form.dtype->itemsize;
    }
    case Kind::record: {
        if (type != &PyTuple_Type || static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) != form.fields.size())
            return false;
        for (std::size_t i = 0; i < form.fields.size(); ++i)
            if (!fits(*form.fields[i], PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)))) return false;
        return true;
    }
    case Kind::subarray: {
        // An array the file made, of the field's dtype and shape.
        const MadeValue* array = made(value);
        if (array == nullptr || !array->shape || array->state != MadeValue::State::done || !is_type(tools_.ndarray) ||
            !same_state(array->shape, form.shape))
            return false;
        if (!form.equal_bases.contains(array->dtype.ptr())) {
            // Comparing walks both dtypes' fields: once for each dtype object the file made.
            if (!array->dtype.eq(form.base)) return false;
            budget_.charge(memory::record);
            form.equal_bases.try_emplace(array->dtype.ptr());
        }
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Arrays and scalars.

namespace {

// The characters of a text item of a dtype in numpy's array of a list that holds it
// beside others: a 'U' or 'S' item's, and as many as any for StringDType's.
u64 leaf_text_of(const MadeValue& dtype) {
    switch (dtype.kind) {
    case 'U': return dtype.itemsize / 4;
    case 'S': return dtype.itemsize;
    case 'T': return text_leaf_chars + 1;
    default: return 0;
    }
}

}  // namespace

// What walking an array numpy made costs of its own, priced from its shape as numpy
// made it (never from the arguments that described it: numpy may move its axes), its
// dtype and its data's bytes; and what numpy's array of a list that holds it meets.
void Reader::price_array(MadeValue& array, const MadeValue& type) {
    array.shape = property(tools_.array_shape, array.object);
    const std::optional<Shape> sizes = shape_of(array.shape);
    if (!sizes) fail(array_state_refused);
    const u64 data = times(sizes->items, type.itemsize);
    // A pickle or a deep copy meets each array once, and writes or copies its data.
    budget_.once(once::of_bytes(data));
    array.own_cost = budget_.walkable(numpy_work::array_work(type.item, type.cost, type.fields, sizes->sizes, data));
    array.leaves = Leaves{.count = sizes->items, .text = leaf_text_of(type), .array = true};
    // numpy's texts may hold any character.
    if (type.kind == 'U' || type.kind == 'T') widest_ = PyUnicode_4BYTE_KIND;
    array.leaf_flags = slot_flag::leaf_array | (array.leaves.text > 0 ? slot_flag::text_leaf(array.leaves.text) : 0);
}

// numpy's array rebuild: _reconstruct(ndarray, (0,), b"b"), an empty shell; the real
// shape, dtype and data come with its state.
Slot Reader::make_reconstructed(Handle args) {
    bool shell = argument_count(args) == 3 && argument(args, 0).is(tools_.ndarray);
    if (shell) {
        Handle shape = argument(args, 1), code = argument(args, 2);
        shell = is_exact(shape, PyTuple_Type) && PyTuple_GET_SIZE(shape.ptr()) == 1 &&
                small_int(item(shape, 0)) == 0LL &&
                ((is_exact(code, PyBytes_Type) && PyBytes_GET_SIZE(code.ptr()) == 1 &&
                  PyBytes_AS_STRING(code.ptr())[0] == 'b') ||
                 (is_exact(code, PyUnicode_Type) && utf8_view(code) == "b"));
    }
    if (!shell) fail("an array rebuilt other than from its empty shell is forbidden");
    budget_.charge(memory::numpy_object);
    budget_.once(once::numpy_object);
    MadeValue array;
    array.object = Ref::steal(PyObject_Call(tools_.reconstruct.ptr(), args.ptr(), nullptr));
    array.state = MadeValue::State::waiting_shell;
    array.own_depth = array.depth = 1;
    Slot made = remember(std::move(array));
    made.flags |= slot_flag::array_shell;
    return made;
}

// An array state as numpy writes it, (1, shape, dtype, is_fortran, data), for a fresh
// shell. numpy reads as many objects from a list as the shape claims, without counting,
// so the list must hold exactly that many; numpy copies them, and the reader keeps the
// array's own list of them for the final walk. Bytes of text are checked, and what the
// array takes is charged before numpy allocates it.
void Reader::build_array(Handle shell, Handle state) {
    if (!is_exact(state, PyTuple_Type) || PyTuple_GET_SIZE(state.ptr()) != 5) fail(array_state_refused);
    Handle version = item(state, 0), shape = item(state, 1), dtype = item(state, 2), fortran = item(state, 3);
    Handle data = item(state, 4);
    if (small_int(version) != 1LL) fail(array_state_refused);
    if (!is_exact(fortran, PyBool_Type) && !is_exact_int(fortran)) fail(array_state_refused);
    const std::optional<Shape> sizes = shape_of(shape);
    if (!sizes) fail(array_state_refused);
    const u64 items = sizes->items;
    MadeValue& type = require_dtype(dtype, array_state_refused);
    // numpy spreads a subarray dtype over the array's own axes when it makes an array.
    if (type.subarray) fail(subarray_array);
    u64 data_size = 0;
    if (__builtin_mul_overflow(items, type.itemsize, &data_size)) fail(array_state_refused);
    const bool listed = type.flags & list_pickle_flag;
    if (listed ? !is_exact(data, PyList_Type) || static_cast<u64>(PyList_GET_SIZE(data.ptr())) != items
               : !is_exact(data, PyBytes_Type))
        fail(array_state_refused);
    // What it holds besides its own walk, which is priced once numpy has made it.
    u64 cost = 0;
    u32 depth = budget_.nestable(type.depth + 1);
    u64 needed = add(memory::numpy_object, data_size);
    Ref held;
    if (listed) {
        if (type.kind == 'T') {
            // StringDType: numpy copies each text into memory of its own.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
                Handle text = PyList_GET_ITEM(data.ptr(), i);
                if (!is_exact(text, PyUnicode_Type) && !is_exact(text, PyFloat_Type) && !text.is_none())
                    fail(array_state_refused);
                const u64 text_cost = atom_cost(text, budget_);
                cost = budget_.walkable(add(cost, text_cost));
                // A text of n bytes costs about n / 2.
                needed = add(needed, times(text_cost, 2));
            }
        } else {
            if (type.kind != 'O') {
                // Records that hold objects: numpy's setter converts each field's item.
                ItemForm& form = item_form(dtype, 1);
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i)
                    if (!fits(form, PyList_GET_ITEM(data.ptr(), i))) fail(record_item_refused);
            }
            // Objects: numpy holds them in the array, which nested in arrays frees them
            // recursively, so its depth counts the arrays among them.
            held = Ref::steal(PyList_AsTuple(data.ptr()));
            walk_needed_ = true;
            needed = add(needed, memory::tuple + memory::tuple_item * items);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(held.ptr()); ++i)
                if (const MadeValue* inner = made(item(held, i)))
                    depth = std::max(depth, budget_.nestable(inner->depth + 1));
        }
    } else if (type.has_text && static_cast<u64>(PyBytes_GET_SIZE(data.ptr())) == data_size &&
               !(data.is(checked_.data) && checked_.dtype == &type)) {
        check_text(type, PyBytes_AS_STRING(data.ptr()), items);
        checked_ = {Ref(data), &type};
    }
    budget_.charge(needed);
    try {
        tools_.array_setstate(shell, state);
    } catch (const PythonError&) {
        // numpy's setter answers an item it cannot convert (a dict for a float field)
        // with a SystemError over the error it met: that error is the reason.
        if (!error_matches(PyExc_SystemError)) throw;
        Ref error = fetch_error();
        PyObject* cause = PyException_GetContext(error.ptr());
        restore_error(cause != nullptr ? Ref::steal(cause) : std::move(error));
        throw;
    }
    MadeValue& array = *made(shell);
    array.held = std::move(held);
    array.dtype = Ref(dtype);
    array.shape = Ref(shape);  // so that a failed load empties it, should pricing it fail
    price_array(array, type);
    // StringDType's texts are walked with the array, which holds them as no tuple does.
    array.own_cost = array.cost = budget_.walkable(add(array.own_cost, cost));
    array.own_depth = type.depth + 1;
    array.depth = depth;
    array.state = MadeValue::State::done;
}

// numpy's scalar rebuild: scalar(dtype, data) with the item's bytes, or, for a record
// that holds objects, an array of one item that the scalar keeps. Objects and texts of
// StringDType are never numpy scalars.
Slot Reader::make_scalar(Handle args) {
    const char* refused = "a numpy scalar without its data is forbidden";
    if (argument_count(args) != 2) fail(refused);
    Handle dtype = argument(args, 0), data = argument(args, 1);
    MadeValue& type = require_dtype(dtype, refused);
    if (type.subarray) fail(refused);
    const u64 item_size = type.itemsize;
    if (is_number_scalar(type)) {
        // Its walks cost the same whatever it holds: the reader keeps no record of it.
        if (!is_exact(data, PyBytes_Type) || static_cast<u64>(PyBytes_GET_SIZE(data.ptr())) != item_size) fail(refused);
        budget_.charge(add(memory::numpy_object, item_size));
        const bool dated = type.kind == 'M' || type.kind == 'm';
        budget_.once(add(dated ? once::numpy_date : once::numpy_object, once::of_bytes(item_size)));
        return atom(Ref::steal(PyObject_Call(tools_.scalar.ptr(), args.ptr(), nullptr)), work::numpy_scalar);
    }
    MadeValue scalar;
    scalar.dtype = Ref(dtype);
    if (type.depth > 0) {
        // A record prints its fields as an array's item, and its dtype.
        scalar.own_cost = add(numpy_work::record_print, add(type.item.print, type.cost));
        scalar.text = add(times(8, type.item.print), type.text);
    } else {
        // Texts, bytes and void, each character or byte escaped at worst; a long double,
        // whose text takes as long as an array's item of it.
        const u64 characters = add(16, type.kind == 'U' ? times(10, item_size / 4) : times(4, item_size));
        scalar.own_cost = add(numpy_work::scalar_print, printed(characters));
        if (type.kind == 'f' || type.kind == 'c') scalar.own_cost = std::max(scalar.own_cost, type.item.print);
        if (type.kind == 'V') scalar.own_cost = std::max(scalar.own_cost, numpy_work::void_compare);
        scalar.text = characters;
    }
    scalar.own_depth = type.depth;
    scalar.cost = scalar.own_cost;
    scalar.leaves.text = leaf_text_of(type);
    if (type.kind == 'U') widest_ = PyUnicode_4BYTE_KIND;
    if (scalar.leaves.text > 0) scalar.leaf_flags = slot_flag::text_leaf(scalar.leaves.text);
    scalar.depth = scalar.own_depth;
    if (type.flags & has_objects_flag) {
        const MadeValue* array = made(data);
        if (type.kind != 'V' || array == nullptr || array->state != MadeValue::State::done || !array->shape ||
            !PyObject_TypeCheck(data.ptr(), reinterpret_cast<PyTypeObject*>(tools_.ndarray.ptr())) ||
            property_int(tools_.array_size, data) < 1)
            fail(refused);
        scalar.held = py_tuple({data});
        scalar.cost = budget_.walkable(add(scalar.cost, array->cost));
        scalar.depth = budget_.nestable(std::max(scalar.depth, array->depth + 1));
    } else if (!is_exact(data, PyBytes_Type) || static_cast<u64>(PyBytes_GET_SIZE(data.ptr())) != item_size) {
        fail(refused);
    } else if (type.has_text && !(data.is(checked_.data) && checked_.dtype == &type)) {
        // Scalars the file makes of the same bytes and dtype again are checked once.
        check_text(type, PyBytes_AS_STRING(data.ptr()), 1);
        checked_ = {Ref(data), &type};
    }
    budget_.charge(add(memory::numpy_object, item_size));
    budget_.once(add(once::numpy_object, once::of_bytes(item_size)));
    scalar.object = Ref::steal(PyObject_Call(tools_.scalar.ptr(), args.ptr(), nullptr));
    return remember(std::move(scalar));
}

// numpy's array over the bytes of the file (protocol 5): _frombuffer(buffer, dtype,
// shape, order[, axis order]), a view that allocates no data of its own. No opcode can
// change the bytes or bytearray under it.
Slot Reader::make_frombuffer(Handle args) {
    const char* refused = "an array over anything but bytes is forbidden";
    if (argument_count(args) != 4 && argument_count(args) != 5) fail(refused);
    Handle buffer = argument(args, 0), dtype = argument(args, 1), shape = argument(args, 2), order = argument(args, 3);
    const bool bytes = is_exact(buffer, PyBytes_Type);
    if (!bytes && !is_exact(buffer, PyByteArray_Type)) fail(refused);
    MadeValue& type = require_dtype(dtype, refused);
    if (type.flags & has_objects_flag) fail(refused);
    if (type.subarray) fail(subarray_array);
    const std::optional<Shape> sizes = shape_of(shape);
    if (!sizes || !is_exact(order, PyUnicode_Type)) fail(refused);
    if (argument_count(args) == 5) {
        Handle axes = argument(args, 4);
        if (!axes.is_none() && !is_exact(axes, PyTuple_Type)) fail(refused);
        if (!axes.is_none())
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(axes.ptr()); ++i)
                if (!small_int(item(axes, i))) fail(refused);
    }
    MadeValue array;
    array.own_depth = array.depth = budget_.nestable(type.depth + 1);
    if (type.has_text && type.itemsize > 0) {
        const char* data = bytes ? PyBytes_AS_STRING(buffer.ptr()) : PyByteArray_AS_STRING(buffer.ptr());
        const u64 items =
            static_cast<u64>(bytes ? PyBytes_GET_SIZE(buffer.ptr()) : PyByteArray_GET_SIZE(buffer.ptr())) /
            type.itemsize;
        const TextLayout& layout = text_layout(type);
        if (buffer.is(payload_.data) && layout.aligned()) {
            // Within Unicode before block `from`, marked up to block `to`, and read again
            // past it.
            const TextMask mask = text_mask(layout, items);
            bool beyond = payload_.bits && mask.hits(payload_.bits.get(), payload_.from, payload_.to - payload_.from);
            if (!beyond && payload_.to < blocks_of(mask.words())) {
                // The bytes belong to the file's values, which no other thread sees yet.
                GilReleased released(mask.words() - block_words * payload_.to >= (u64{1} << 18));
                beyond = mask.beyond(data, payload_.to, blocks_of(mask.words()));
            }
            if (beyond) fail(text_beyond);
        } else {
            check_text(type, data, items);
        }
    }
    budget_.charge(memory::numpy_object);
    budget_.once(once::numpy_object);
    array.object = Ref::steal(PyObject_Call(tools_.frombuffer.ptr(), args.ptr(), nullptr));
    // numpy moves the axes after it shapes the view: the array is priced as it came out.
    price_array(array, type);
    array.cost = array.own_cost;
    array.dtype = Ref(dtype);
    return remember(std::move(array));
}

}  // namespace tervane::analysis::result_file
