// The makers of the values a result file may call for besides numpy's: sets,
// frozensets, bytes, bytearrays, complex numbers, OrderedDicts and datetime values.
// Each checks the arguments the way pickle writes them, charges what it makes, and
// only then makes it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "analysis/result_file/reader.hpp"
#include "runtime/clock.hpp"
#include "runtime/idioms.hpp"

namespace tervane::analysis::result_file {

namespace {

// A date or time state: bytes as Python 3 writes it, or latin-1 text as Python 2 did.
std::optional<std::string> state_bytes(Handle state, std::size_t size) {
    if (is_exact(state, PyBytes_Type) && static_cast<std::size_t>(PyBytes_GET_SIZE(state.ptr())) == size)
        return std::string(PyBytes_AS_STRING(state.ptr()), size);
    if (is_exact(state, PyUnicode_Type) && static_cast<std::size_t>(PyUnicode_GET_LENGTH(state.ptr())) == size &&
        PyUnicode_KIND(state.ptr()) == PyUnicode_1BYTE_KIND) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(PyUnicode_READ_CHAR(state.ptr(), static_cast<Py_ssize_t>(i)));
        return bytes;
    }
    return std::nullopt;
}

int byte_at(const std::string& bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// CPython's date, time and datetime take their state only where its month (a time's
// hour) is in range, and take any other as their first field, which is no int: a file
// with such a state fails as pickle.load fails on it.
void check_state_field(bool in_range, Handle state) {
    if (in_range) return;
    raise_error(PyExc_TypeError, is_exact(state, PyBytes_Type) ? "'bytes' object cannot be interpreted as an integer"
                                                               : "'str' object cannot be interpreted as an integer");
}

bool month_in_range(int month) { return month >= 1 && month <= 12; }

}  // namespace

// set(list), frozenset(list): how protocols 0 to 3 write them. The members are walked
// for their cost before anything hashes them.
Slot Reader::made_set(Handle args, bool frozen) {
    Handle items = argument_count(args) == 1 ? argument(args, 0) : Handle();
    if (argument_count(args) > 1 || (items && !is_exact(items, PyList_Type) && !is_exact(items, PyTuple_Type)))
        fail(frozen ? "a frozenset made from anything but a list is forbidden"
                    : "a set made from anything but a list is forbidden");
    const Py_ssize_t n = items ? PySequence_Fast_GET_SIZE(items.ptr()) : 0;
    budget_.charge(memory::set + memory::set_entry * static_cast<u64>(n));
    budget_.once(add(once::set, times(once::set_entry, static_cast<u64>(n))));
    const u32 container = new_container();
    std::optional<Walk> walk;
    u64 cost = work::set_value;
    u32 depth = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Handle member = PySequence_Fast_GET_ITEM(items.ptr(), i);
        // An int below 2**61, the commonest member, is one value with a hash of its own.
        if (Py_IS_TYPE(member.ptr(), &PyLong_Type) && !hash_is_chosen(member)) {
            cost = add(cost, atom_cost(member, budget_));
            continue;
        }
        // A frozenset made here that holds others carries its cost, as a walk finds it.
        if (Py_IS_TYPE(member.ptr(), &PyFrozenSet_Type))
            if (const MadeValue* inner = made(member); inner != nullptr && !inner->held) {
                cost = budget_.walkable(add(cost, inner->cost));
                depth = std::max(depth, inner->depth);
                count_key(container, member, inner->cost);
                continue;
            }
        if (!walk) walk.emplace(made_, tools_.ordered_dict, budget_);
        const Walk::Visit part = walk->visit(member);
        cost = budget_.walkable(add(cost, part.cost));
        depth = std::max(depth, part.depth);
        if (hash_is_chosen(member)) count_key(container, member, part.cost);
    }
    Slot made = frozen ? Slot{.value = Ref::steal(PyFrozenSet_New(items.ptr()))}
                       : empty_container(Ref::steal(PySet_New(items.ptr())), container);
    made.cost = cost;
    sets_ = true;
    made.depth = static_cast<std::uint16_t>(budget_.nestable(depth + 1));
    if (frozen && depth > 0) {
        // A frozenset that holds others is remembered with its cost, which a walk of a
        // frozenset that holds it then takes without walking it again (nested a thousand
        // deep, a walk of each level would be quadratic).
        MadeValue remembered;
        remembered.object = std::move(made.value);
        remembered.own_cost = remembered.cost = cost;
        remembered.own_depth = remembered.depth = made.depth;
        return remember(std::move(remembered));
    }
    return made;
}

Slot Reader::make_set(Handle args) { return made_set(args, false); }
Slot Reader::make_frozenset(Handle args) { return made_set(args, true); }

// Protocols 0 to 2 write empty bytes as bytes().
Slot Reader::make_bytes(Handle args) {
    if (argument_count(args) == 0) {
        budget_.once(once::bytes);
        return text_atom(Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)), text_work(0), 0);
    }
    if (PyIndex_Check(argument(args, 0).ptr())) fail("bytes of a given size are forbidden");
    fail("bytes made from anything but nothing are forbidden");
}

// bytearray(), bytearray(bytes), and the bytearray(text, "latin-1") of older writers.
Slot Reader::make_bytearray(Handle args) {
    if (argument_count(args) == 0) {
        budget_.charge(memory::text);
        budget_.once(once::bytes);
        return bytearray_atom(Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0)), 0);
    }
    Handle first = argument(args, 0);
    if (PyIndex_Check(first.ptr())) fail("bytes of a given size are forbidden");
    if (argument_count(args) == 1 && is_exact(first, PyBytes_Type)) {
        const u64 size = static_cast<u64>(PyBytes_GET_SIZE(first.ptr()));
        budget_.charge(memory::text + size);
        budget_.once(add(once::bytes, once::of_bytes(size)));
        return bytearray_atom(Ref::steal(PyByteArray_FromObject(first.ptr())), size);
    }
    if (argument_count(args) == 2 && is_exact(first, PyUnicode_Type) && is_exact(argument(args, 1), PyUnicode_Type) &&
        (utf8_view(argument(args, 1)) == "latin-1" || utf8_view(argument(args, 1)) == "latin1")) {
        const u64 size = static_cast<u64>(PyUnicode_GET_LENGTH(first.ptr()));
        budget_.charge(2 * (memory::text + size));
        budget_.once(add(once::bytes, once::of_bytes(size)));
        Ref encoded = Ref::steal(PyUnicode_AsLatin1String(first.ptr()));
        return bytearray_atom(Ref::steal(PyByteArray_FromObject(encoded.ptr())), size);
    }
    fail("a bytearray made from anything but bytes is forbidden");
}

Slot Reader::make_complex(Handle args) {
    double parts[2] = {0.0, 0.0};
    if (argument_count(args) < 1 || argument_count(args) > 2) fail("a complex made from anything but two numbers is forbidden");
    for (Py_ssize_t i = 0; i < argument_count(args); ++i) {
        Handle part = argument(args, i);
        if (!is_exact(part, PyFloat_Type) && !is_exact_int(part))
            fail("a complex made from anything but two numbers is forbidden");
        parts[i] = PyFloat_AsDouble(part.ptr());
        if (parts[i] == -1.0 && PyErr_Occurred()) throw PythonError{};
    }
    budget_.charge(memory::small_value);
    budget_.once(once::complex_value);
    return atom(Ref::steal(PyComplex_FromDoubles(parts[0], parts[1])), work::complex_value);
}

// _codecs.encode(text, "latin1"): how protocols 0 to 2 write bytes.
Slot Reader::make_encoded(Handle args) {
    if (argument_count(args) != 2 || !is_exact(argument(args, 0), PyUnicode_Type) ||
        !is_exact(argument(args, 1), PyUnicode_Type) || utf8_view(argument(args, 1)) != "latin1")
        fail("_codecs.encode other than to latin1 is forbidden");
    Handle text = argument(args, 0);
    const u64 size = static_cast<u64>(PyUnicode_GET_LENGTH(text.ptr()));
    budget_.charge(memory::text + size);
    budget_.once(add(once::bytes, once::of_bytes(size)));
    MadeValue* dtype = size >= Source::chunk && PyUnicode_KIND(text.ptr()) == PyUnicode_1BYTE_KIND
                           ? text_array_in_progress()
                           : nullptr;
    if (dtype == nullptr) return text_atom(Ref::steal(PyUnicode_AsLatin1String(text.ptr())), text_work(size), size);
    // An array's data, whose text is checked a chunk at a time as it is copied, while the
    // chunk is in the cache (text of one byte a character is its latin-1 bytes).
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    const char* from = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    char* into = PyBytes_AS_STRING(bytes.ptr());
    TextAsRead checked = text_as_read(*dtype, into, size);
    for (u64 done = 0; done < size;) {
        const u64 piece = std::min<u64>(Source::chunk, size - done);
        std::memcpy(into + done, from + done, piece);
        done += piece;
        checked.landed(done);
    }
    if (checked.within(size)) checked_ = {Ref(bytes), dtype};
    return text_atom(std::move(bytes), text_work(size), size);
}

// OrderedDict(): its items follow with SETITEMS.
Slot Reader::make_ordered_dict(Handle args) {
    if (argument_count(args) != 0) fail("an OrderedDict made from anything but nothing is forbidden");
    budget_.charge(memory::ordered_dict);
    budget_.once(once::ordered_dict);
    Slot made = empty_container(tools_.ordered_dict(), new_container());
    made.cost = work::set_value;
    return made;
}

// date(state): the fields are read from the state and handed to the constructor, which
// checks each one, as the state alone is not checked.
Slot Reader::make_date(Handle args) {
    std::optional<std::string> state = argument_count(args) == 1 ? state_bytes(argument(args, 0), 4) : std::nullopt;
    if (!state) fail("a date made from anything but its state is forbidden");
    check_state_field(month_in_range(byte_at(*state, 2)), argument(args, 0));
    budget_.charge(memory::small_value);
    budget_.once(once::small_value);
    PyDateTime_CAPI* api = datetime_api();
    return atom(Ref::steal(api->Date_FromDate(byte_at(*state, 0) << 8 | byte_at(*state, 1), byte_at(*state, 2),
                                              byte_at(*state, 3), api->DateType)),
                work::small_value);
}

// The state of a time or datetime, (state[, zone]): its bytes and its time zone, none or
// a timezone the file made; refused otherwise.
std::pair<std::string, Handle> Reader::timed_state(Handle args, std::size_t size, const char* refused) {
    std::optional<std::string> state =
        argument_count(args) == 1 || argument_count(args) == 2 ? state_bytes(argument(args, 0), size) : std::nullopt;
    Handle zone = argument_count(args) < 2 ? tervane::none() : argument(args, 1);
    if (!state || !(zone.is_none() || zone.type().is(tools_.timezone))) fail(refused);
    budget_.charge(memory::small_value);
    budget_.once(once::small_value);
    return {std::move(*state), zone};
}

// A time or datetime: one with a named zone shows the zone's name in its walk and its
// text (the walk at the end and the key listing find the zone as named_zone() does).
Slot Reader::timed(Ref value, Handle zone) {
    const MadeValue* named = made(zone);
    return atom(std::move(value), named == nullptr ? work::small_value : add(work::small_value, named->cost));
}

Slot Reader::make_time(Handle args) {
    auto [s, zone] = timed_state(args, 6, "a time made from anything but its state is forbidden");
    check_state_field((byte_at(s, 0) & 0x7f) < 24, argument(args, 0));
    PyDateTime_CAPI* api = datetime_api();
    Ref time = Ref::steal(api->Time_FromTimeAndFold(byte_at(s, 0) & 0x7f, byte_at(s, 1), byte_at(s, 2),
                                                    byte_at(s, 3) << 16 | byte_at(s, 4) << 8 | byte_at(s, 5),
                                                    zone.ptr(), byte_at(s, 0) >> 7, api->TimeType));
    return timed(std::move(time), zone);
}

Slot Reader::make_datetime(Handle args) {
    auto [s, zone] = timed_state(args, 10, "a datetime made from anything but its state is forbidden");
    check_state_field(month_in_range(byte_at(s, 2) & 0x7f), argument(args, 0));
    PyDateTime_CAPI* api = datetime_api();
    Ref datetime = Ref::steal(api->DateTime_FromDateAndTimeAndFold(
        byte_at(s, 0) << 8 | byte_at(s, 1), byte_at(s, 2) & 0x7f, byte_at(s, 3), byte_at(s, 4), byte_at(s, 5),
        byte_at(s, 6), byte_at(s, 7) << 16 | byte_at(s, 8) << 8 | byte_at(s, 9), zone.ptr(), byte_at(s, 2) >> 7,
        api->DateTimeType));
    return timed(std::move(datetime), zone);
}

Slot Reader::make_timedelta(Handle args) {
    if (argument_count(args) != 3 || !is_exact_int(argument(args, 0)) || !is_exact_int(argument(args, 1)) ||
        !is_exact_int(argument(args, 2)))
        fail("a timedelta made from anything but three integers is forbidden");
    budget_.charge(memory::small_value);
    budget_.once(once::small_value);
    return atom(tools_.timedelta(argument(args, 0), argument(args, 1), argument(args, 2)), work::small_value);
}

// timezone(offset[, name]): a named zone is remembered with what its name costs.
Slot Reader::make_timezone(Handle args) {
    const bool offset = argument_count(args) >= 1 && argument(args, 0).type().is(tools_.timedelta);
    const bool named = argument_count(args) == 2 && is_exact(argument(args, 1), PyUnicode_Type);
    if (!offset || (argument_count(args) != 1 && !named))
        fail("a timezone made from anything but an offset and a name is forbidden");
    budget_.charge(memory::small_value);
    budget_.once(once::small_value);
    if (!named) return atom(tools_.timezone(argument(args, 0)), work::small_value);
    Handle name = argument(args, 1);
    const u64 length = static_cast<u64>(PyUnicode_GET_LENGTH(name.ptr()));
    MadeValue zone;
    zone.object = tools_.timezone(argument(args, 0), name);
    zone.own_cost = zone.cost = add(work::small_value, text_work(length * PyUnicode_KIND(name.ptr())));
    // timezone(datetime.timedelta(...), 'name'), each character escaped at worst.
    zone.text = add(80, times(length, 10));
    return remember(std::move(zone));
}

}  // namespace tervane::analysis::result_file
