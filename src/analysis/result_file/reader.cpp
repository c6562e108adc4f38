// The reader of result files: the opcodes of protocols 0 to 5, a table of steps over
// one loop, with a stack, marks and memo of the reader's own.
#include "analysis/result_file/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include "runtime/idioms.hpp"

namespace tervane::analysis::result_file {

namespace {

const char* type_name(Handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

// What a result file may name: containers and scalars, numpy arrays, dtypes and
// scalars, datetime values and OrderedDict. A pickle can name any importable callable
// and have it run, so a file from elsewhere reaches nothing else. numpy 2 keeps its
// rebuilders under numpy._core, numpy 1 under numpy.core: both name the same functions.
const Global globals[] = {
    {"builtins", "set", &Tools::set, &Reader::make_set},
    {"builtins", "frozenset", &Tools::frozenset, &Reader::make_frozenset},
    {"builtins", "bytes", &Tools::bytes, &Reader::make_bytes},
    {"builtins", "bytearray", &Tools::bytearray, &Reader::make_bytearray},
    {"builtins", "complex", &Tools::complex, &Reader::make_complex},
    // Protocols 0 to 2 write bytes (and so numpy's array data) as text and a codec call.
    {"_codecs", "encode", &Tools::encode, &Reader::make_encoded},
    {"collections", "OrderedDict", &Tools::ordered_dict, &Reader::make_ordered_dict},
    {"datetime", "date", &Tools::date, &Reader::make_date},
    {"datetime", "time", &Tools::time, &Reader::make_time},
    {"datetime", "datetime", &Tools::datetime, &Reader::make_datetime},
    {"datetime", "timedelta", &Tools::timedelta, &Reader::make_timedelta},
    {"datetime", "timezone", &Tools::timezone, &Reader::make_timezone},
    {"numpy", "ndarray", &Tools::ndarray, &Reader::make_ndarray},
    {"numpy", "dtype", &Tools::dtype, &Reader::make_dtype},
    {"numpy._core.multiarray", "_reconstruct", &Tools::reconstruct, &Reader::make_reconstructed},
    {"numpy._core.multiarray", "scalar", &Tools::scalar, &Reader::make_scalar},
    {"numpy._core.numeric", "_frombuffer", &Tools::frombuffer, &Reader::make_frombuffer},
    {"numpy._core._internal", "_convert_to_stringdtype_kwargs", &Tools::string_dtype, &Reader::make_string_dtype},
    {"numpy.core.multiarray", "_reconstruct", &Tools::reconstruct, &Reader::make_reconstructed},
    {"numpy.core.multiarray", "scalar", &Tools::scalar, &Reader::make_scalar},
    {"numpy.core.numeric", "_frombuffer", &Tools::frombuffer, &Reader::make_frombuffer},
};
const std::size_t global_count = std::size(globals);

namespace {

// The opcodes of protocols 0 to 5 and their steps; any other byte is no opcode.
struct Opcode {
    unsigned char code;
    Step step;
};
constexpr Opcode opcodes[] = {
    {'(', &Reader::mark},           {'0', &Reader::pop_top},           {'1', &Reader::pop_mark},
    {'2', &Reader::dup},            {'N', &Reader::none},              {0x88, &Reader::newtrue},
    {0x89, &Reader::newfalse},      {'I', &Reader::int_text},          {'L', &Reader::long_text},
    {'F', &Reader::float_text},     {'J', &Reader::binint},            {'K', &Reader::binint1},
    {'M', &Reader::binint2},        {0x8a, &Reader::long1},            {0x8b, &Reader::long4},
    {'G', &Reader::binfloat},       {'S', &Reader::string_text},       {'T', &Reader::binstring},
    {'U', &Reader::short_binstring}, {'V', &Reader::unicode_text},     {'X', &Reader::binunicode},
    {0x8d, &Reader::binunicode8},   {0x8c, &Reader::short_binunicode}, {'B', &Reader::binbytes},
    {'C', &Reader::short_binbytes}, {0x8e, &Reader::binbytes8},        {0x96, &Reader::bytearray8},
    {')', &Reader::empty_tuple},    {'t', &Reader::tuple_mark},        {0x85, &Reader::tuple1},
    {0x86, &Reader::tuple2},        {0x87, &Reader::tuple3},           {']', &Reader::empty_list},
    {'l', &Reader::list_mark},      {'a', &Reader::append},            {'e', &Reader::appends},
    {'}', &Reader::empty_dict},     {'d', &Reader::dict_mark},         {'s', &Reader::setitem},
    {'u', &Reader::setitems},       {0x8f, &Reader::empty_set},        {0x90, &Reader::additems},
    {0x91, &Reader::frozenset_mark}, {'g', &Reader::get_text},         {'h', &Reader::binget},
    {'j', &Reader::long_binget},    {'p', &Reader::put_text},          {'q', &Reader::binput},
    {'r', &Reader::long_binput},    {0x94, &Reader::memoize},          {'c', &Reader::global_text},
    {0x93, &Reader::stack_global},  {0x82, &Reader::ext1},             {0x83, &Reader::ext2},
    {0x84, &Reader::ext4},          {'R', &Reader::reduce},            {'i', &Reader::inst},
    {'o', &Reader::obj},            {0x81, &Reader::newobj},           {0x92, &Reader::newobj_ex},
    {'b', &Reader::build},          {0x80, &Reader::proto},            {0x95, &Reader::frame},
    {'P', &Reader::persid},         {'Q', &Reader::persid},            {0x97, &Reader::next_buffer},
    {0x98, &Reader::readonly_buffer},
};

constexpr std::array<Step, 256> step_table = [] {
    std::array<Step, 256> table{};
    for (const Opcode& opcode : opcodes) table[opcode.code] = opcode.step;
    return table;
}();

}  // namespace

Reader::Reader(const Tools& tools, Handle file, std::optional<u64> size)
    : tools_(tools),
      budget_(size ? budget_allowance + std::min<u64>(*size, u64{1} << 56) * budget_per_file_byte : budget_allowance,
              tools.unpickling_error),
      source_(file, size, budget_) {}

Ref Reader::load() {
    for (;;) {
        const int code = source_.next();
        if (code < 0) raise_error(PyExc_EOFError, "Ran out of input");
        if (code == '.') break;
        // The opcodes that fill most files, called directly, so that they inline.
        switch (code) {
        case 'h': binget(); continue;
        case 'q': binput(); continue;
        case 0x94: memoize(); continue;
        case 'K': binint1(); continue;
        case 'N': none(); continue;
        case 0x88: newtrue(); continue;
        case 0x89: newfalse(); continue;
        case 0x8c: short_binunicode(); continue;
        case 'G': binfloat(); continue;
        case '(': mark(); continue;
        default: break;
        }
        if (Step step = step_table[code]) {
            (this->*step)();
            continue;
        }
        const char* format = code >= 0x20 && code <= 0x7e && code != '\'' && code != '\\'
                                 ? "invalid load key, '%c'."
                                 : "invalid load key, '\\x%02x'.";
        PyErr_Format(tools_.unpickling_error.ptr(), format, code);
        throw PythonError{};
    }
    Slot top = pop();
    u32 depth = 0;
    if (!walk_needed_) {
        // Nothing was reached twice: the value's entry counted it whole.
        const Held whole = held(top);
        units_ = whole.cost;
        depth = whole.depth;
        if (top.flags & slot_flag::holds_global) fail(refusal::global);
    }
    Ref result = std::move(top.value);
    if (walk_needed_) {
        // Only the value holds its parts now, so that the walk sees which are shared.
        stack_.clear();
        memo_.clear();
        std::tie(units_, depth) = walk_result(result, made_, tools_.ordered_dict, budget_);
    }
    // Its walk at every reach, printed as wide as its texts, with the levels a print is
    // inside at once; and each object made once.
    reach_ = budget_.walkable(add(times(units_, printed_scale(widest_, sets_)), times(depth, work::level)));
    units_ = budget_.walkable(add(add(reach_, budget_.made_once()), times(depth, once::deep_copy_level)));
    budget_.charge(key_listing_size(result, made_), refusal::listing);
    return result;
}

// ---------------------------------------------------------------------------
// The stack and the marks.

std::size_t Reader::marker() {
    if (marks_.empty()) fail("could not find MARK");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    return at;
}

Slot Reader::pop() {
    if (stack_.size() <= fence()) underflow();
    Slot top = std::move(stack_.back());
    stack_.pop_back();
    return top;
}

u32 Reader::new_container() {
    if (containers_ == made_tag - 1) fail("the file makes more dicts and sets than the reader counts");
    return ++containers_;
}

Reader::Held Reader::held(const Slot& slot) const {
    if (slot.tag != made_tag) return {slot.cost, slot.depth, slot.flags};
    const MadeValue& value = *made_.find(slot.value.ptr());
    if (value.state == MadeValue::State::waiting_dtype) fail(refusal::unbuilt_dtype);
    return {value.cost, value.depth, static_cast<std::uint16_t>(slot.flags | value.leaf_flags)};
}

Slot Reader::items_of(std::size_t from, bool sequence, PyObject* holder) const {
    u64 cost = 0;
    u32 depth = 0;
    std::uint16_t flags = 0;
    for (std::size_t i = from; i < stack_.size(); ++i) {
        // The holder itself, as an item of its own, prints as "{...}".
        const Held item = stack_[i].value.ptr() == holder ? Held{work::word, 0, 0} : held(stack_[i]);
        cost = add(cost, item.cost);
        depth = std::max(depth, item.depth);
        flags |= item.flags;
    }
    const std::uint16_t kept = sequence ? slot_flag::holds_global | slot_flag::leaves : slot_flag::holds_global;
    return Slot{.cost = budget_.walkable(cost),
                .depth = static_cast<std::uint16_t>(budget_.nestable(depth + 1)),
                .flags = static_cast<std::uint16_t>(flags & kept)};
}

void Reader::grow(Slot& target, std::size_t from) {
    if (target.flags & slot_flag::unmeasured) return;
    const bool list = is_exact(target.value, PyList_Type);
    const Slot items = items_of(from, list, target.value.ptr());
    target.cost = budget_.walkable(add(target.cost, items.cost));
    target.depth = std::max(target.depth, items.depth);
    target.flags |= items.flags;
    if (list) note_leaves(target.flags);
}

Walk::Visit Reader::measure(Handle value) {
    Walk walk(made_, tools_.ordered_dict, budget_);
    return walk.visit(value);
}

void Reader::mark() {
    budget_.make_room(marks_);
    marks_.push_back(stack_.size());
}

// POP: the top item, or the mark standing at the top.
void Reader::pop_top() {
    if (!marks_.empty() && marks_.back() == stack_.size())
        marks_.pop_back();
    else
        pop();
}

void Reader::pop_mark() { stack_.resize(marker()); }

void Reader::dup() {
    if (stack_.size() <= fence()) underflow();
    // A copy: making room for it may move the stack, and the slot with it.
    const Slot top = stack_.back();
    push_again(top);
}

// A value reached again (DUP, GET), at its cost so far. A container reached again is
// remembered: should it get items after, the walk at the end measures the values. An
// array shell still waiting for its state is a reference that the walk measures; here it
// counts as one value.
void Reader::reached_again(Slot& again) {
    if (again.flags & slot_flag::mutable_container)
        note_reached(again.value.ptr());
    else
        shell_reached(again);
}

// The container reached last waits beside the table, with how often it was reached:
// a dict that is given itself at once holds nothing else that reached it.
void Reader::note_reached(PyObject* container) {
    if (pending_ != nullptr)
        if (auto [where, added] = reached_.try_emplace(pending_); added) budget_.charge(memory::record);
    pending_ = container;
    pending_reaches_ = 1;
}

Reader::Reached Reader::reached(const Slot& target, std::size_t from) {
    PyObject* container = target.value.ptr();
    if (target.flags & slot_flag::holds_itself) return Reached::elsewhere;
    if (container != pending_) return reached_.contains(container) ? Reached::elsewhere : Reached::not_again;
    // A container given itself as every item it was reached again for holds itself only:
    // its count stays exact, each such item a cycle that prints "{...}" or "[...]". An
    // empty list given itself once (l.append(l)) holds itself only, and numpy's array of
    // it goes down it 64 levels; one given more is for the walk at the end.
    const auto selves = static_cast<u64>(std::count_if(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end(),
                                                       [&](const Slot& item) { return item.value.ptr() == container; }));
    if (selves != pending_reaches_) return Reached::elsewhere;
    const bool list = PyList_CheckExact(container);
    if (list && !(selves == 1 && stack_.size() - from == 1 && PyList_GET_SIZE(container) == 0))
        return Reached::elsewhere;
    pending_ = nullptr;
    pending_reaches_ = 0;
    return list ? Reached::list_of_itself : Reached::not_again;
}

void Reader::shell_reached(Slot& again) {
    if (made(again.value)->state != MadeValue::State::waiting_shell) return;
    walk_needed_ = true;
    again.cost = work::word;
    again.depth = 1;
}

void Reader::changed(const Slot& target) {
    if (target.memo != 0)
        if (Slot* twin = memo_.get(target.memo - 1); twin != nullptr && twin->value.is(target.value)) {
            twin->cost = target.cost;
            twin->depth = target.depth;
            twin->flags = target.flags;
        }
}

// ---------------------------------------------------------------------------
// Reading the file.

const unsigned char* Reader::bytes(std::size_t n) {
    const char* at = source_.take(n);
    if (at == nullptr) truncated();
    return reinterpret_cast<const unsigned char*>(at);
}

u64 Reader::little_endian(std::size_t n) {
    const unsigned char* at = bytes(n);
    u64 value = 0;
    for (std::size_t i = n; i-- > 0;) value = value << 8 | at[i];
    return value;
}

// A byte count of n bytes, checked against the largest size an object may have (with
// pickle's text for a count of eight bytes beyond it) and against what the file holds.
u64 Reader::length(std::size_t n, const char* too_large) {
    const u64 count = little_endian(n);
    if (too_large != nullptr && count > static_cast<u64>(PY_SSIZE_T_MAX)) {
        PyErr_Format(tools_.unpickling_error.ptr(), too_large, PY_SSIZE_T_MAX);
        throw PythonError{};
    }
    // As pickle's reader says of a count that would take it past the largest index.
    if (count > static_cast<u64>(PY_SSIZE_T_MAX) - source_.buffered_position())
        fail("read would overflow (invalid bytecode)");
    if (!source_.holds(count)) truncated();
    return count;
}

// A text argument with its line end, NUL-terminated for the C conversions; a line
// shorter than `shortest` (with its end) is as truncated as a missing one.
std::string Reader::text_line(std::size_t shortest) {
    std::optional<std::string_view> line = source_.line();
    if (!line || line->size() < shortest) truncated();
    budget_.charge(line->size());
    return std::string(*line);
}

// The next n bytes as bytes or a bytearray, read straight into it.
Ref Reader::counted_bytes(u64 n, bool mutable_bytes) {
    budget_.charge(memory::text + n);
    const auto size = static_cast<Py_ssize_t>(n);
    // Short bytes, which no array's text check awaits, straight from the buffer.
    if (!mutable_bytes && n < short_payload) {
        const char* at = source_.take(static_cast<std::size_t>(n));
        if (at == nullptr) truncated();
        return Ref::steal(PyBytes_FromStringAndSize(at, size));
    }
    Ref made = Ref::steal(mutable_bytes ? PyByteArray_FromStringAndSize(nullptr, size)
                                        : PyBytes_FromStringAndSize(nullptr, size));
    read_payload(made, mutable_bytes ? PyByteArray_AS_STRING(made.ptr()) : PyBytes_AS_STRING(made.ptr()), n);
    return made;
}

// The next n bytes as UTF-8 text.
void Reader::counted_text(u64 n) {
    // The characters may take up to four bytes each once decoded.
    budget_.charge(memory::text + 4 * n);
    budget_.once(once::text);
    const auto size = static_cast<Py_ssize_t>(n);
    if (n <= Source::chunk) {
        const char* at = source_.take(static_cast<std::size_t>(n));
        if (at == nullptr) truncated();
        return push_text(Ref::steal(PyUnicode_DecodeUTF8(at, size, "surrogatepass")), text_work(n), n);
    }
    // The bytes wait in a bytes object: one of the same size, the latin-1 bytes that
    // protocols 0 to 2 make next of an array's text, then takes its room again, where
    // the heap would grow for it past room of another size.
    budget_.charge(memory::text + n);
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!source_.copy(PyBytes_AS_STRING(raw.ptr()), n)) truncated();
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), size, "surrogatepass"));
    raw.reset();
    push_text(std::move(text), text_work(n), n);
}

void Reader::push_decoded(Ref text, u64 size) {
    budget_.once(once::text);
    push_text(std::move(text), text_work(size), size);
}

// ---------------------------------------------------------------------------
// Constants and numbers.

void Reader::none() { push_atom(Ref(tervane::none()), work::word); }
void Reader::newtrue() { push_atom(Ref(py_bool(true)), work::word); }
void Reader::newfalse() { push_atom(Ref(py_bool(false)), work::word); }

// INT: a decimal (or C-prefixed) integer line; "00" and "01" are the booleans.
void Reader::int_text() {
    const std::string line = text_line(2);
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(line.c_str(), &end, 0);
    if (errno != 0 || (*end != '\n' && *end != '\0')) {
        budget_.charge(memory::number + line.size());
        PyObject* parsed = PyLong_FromString(line.c_str(), nullptr, 0);
        if (parsed == nullptr) raise_error(PyExc_ValueError, "could not convert string to int");
        Ref number = Ref::steal(parsed);
        const u64 cost = atom_cost(number, budget_);
        return push_atom(std::move(number), cost);
    }
    if (line.size() == 3 && (value == 0 || value == 1)) return push_atom(Ref(py_bool(value == 1)), work::word);
    budget_.charge(memory::number);
    push_atom(Ref::steal(PyLong_FromLong(value)), work::machine_int);
}

// LONG: a decimal integer line, with or without the trailing L of Python 2.
void Reader::long_text() {
    std::string line = text_line(2);
    if (line[line.size() - 2] == 'L') line.resize(line.size() - 2);
    budget_.charge(memory::number + line.size());
    Ref number = Ref::steal(PyLong_FromString(line.c_str(), nullptr, 0));
    const u64 cost = atom_cost(number, budget_);
    push_atom(std::move(number), cost);
}

void Reader::float_text() {
    const std::string line = text_line(2);
    char* end = nullptr;
    const double value = PyOS_string_to_double(line.c_str(), &end, PyExc_OverflowError);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    if (*end != '\n' && *end != '\0') raise_error(PyExc_ValueError, "could not convert string to float");
    budget_.charge(memory::number);
    push_atom(Ref::steal(PyFloat_FromDouble(value)), work::float_value);
}

void Reader::binint() {
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4)));
    budget_.charge(memory::number);
    push_atom(py_int(value), work::machine_int);
}

void Reader::binint1() { push_number(py_int(static_cast<long long>(little_endian(1)))); }

void Reader::binint2() {
    budget_.charge(memory::number);
    push_number(py_int(static_cast<long long>(little_endian(2))));
}

// LONG1, LONG4: an integer in n bytes, least significant first, two's complement.
void Reader::long1() {
    const u64 n = length(1);
    budget_.charge(memory::number + n);
    const unsigned char* at = n == 0 ? nullptr : bytes(static_cast<std::size_t>(n));
    Ref number =
        Ref::steal(n == 0 ? PyLong_FromLong(0) : _PyLong_FromByteArray(at, static_cast<std::size_t>(n), 1, 1));
    const u64 cost = int_cost(number);
    push_atom(std::move(number), cost);
}

void Reader::long4() {
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4)));
    if (n < 0) fail("LONG pickle has negative byte count");
    if (!source_.holds(static_cast<u64>(n))) truncated();
    budget_.charge(memory::number + 2 * static_cast<u64>(n));
    if (n == 0) return push_number(Ref::steal(PyLong_FromLong(0)));
    std::unique_ptr<unsigned char[]> raw(new unsigned char[static_cast<std::size_t>(n)]);
    if (!source_.copy(reinterpret_cast<char*>(raw.get()), static_cast<u64>(n))) truncated();
    Ref number = Ref::steal(_PyLong_FromByteArray(raw.get(), static_cast<std::size_t>(n), 1, 1));
    const u64 cost = int_cost(number);
    push_atom(std::move(number), cost);
}

// BINFLOAT: an IEEE double, most significant byte first, as every platform the package
// builds for keeps its doubles.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);
void Reader::binfloat() {
    const unsigned char* at = bytes(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | at[i];
    budget_.charge(memory::number);
    push_atom(Ref::steal(PyFloat_FromDouble(std::bit_cast<double>(bits))), work::float_value);
}

// ---------------------------------------------------------------------------
// Texts and bytes.

// STRING: a quoted Python 2 string with escapes, decoded as ASCII.
void Reader::string_text() {
    std::optional<std::string_view> line = source_.line();
    if (!line) truncated();
    std::string_view quoted = line->substr(0, line->size() - 1);
    if (quoted.size() < 2 || quoted.front() != quoted.back() || (quoted.front() != '\'' && quoted.front() != '"'))
        fail("the STRING opcode argument must be quoted");
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    budget_.charge(2 * memory::text + 5 * inner.size());
    Ref raw = Ref::steal(PyBytes_DecodeEscape(inner.data(), static_cast<Py_ssize_t>(inner.size()), nullptr, 0,
                                              nullptr));
    push_decoded(Ref::steal(PyUnicode_FromEncodedObject(raw.ptr(), "ASCII", "strict")), inner.size());
}

void Reader::binstring() {
    const u64 n = length(4);
    Ref raw = counted_bytes(n, false);
    push_decoded(Ref::steal(PyUnicode_FromEncodedObject(raw.ptr(), "ASCII", "strict")), n);
}

void Reader::short_binstring() {
    const u64 n = length(1);
    budget_.charge(memory::text + n);
    const unsigned char* at = bytes(static_cast<std::size_t>(n));
    push_decoded(
        Ref::steal(PyUnicode_DecodeASCII(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n), "strict")), n);
}

// UNICODE: a line in Python's raw-unicode-escape form.
void Reader::unicode_text() {
    const std::string line = text_line(1);
    budget_.charge(memory::text + 4 * line.size());
    push_decoded(Ref::steal(PyUnicode_DecodeRawUnicodeEscape(line.data(), static_cast<Py_ssize_t>(line.size() - 1),
                                                             nullptr)),
                 line.size());
}

void Reader::binunicode() { counted_text(length(4)); }
void Reader::binunicode8() { counted_text(length(8, "BINUNICODE exceeds system's maximum size of %zd bytes")); }
void Reader::short_binunicode() { counted_text(length(1)); }

// BINBYTES, SHORT_BINBYTES, BINBYTES8, BYTEARRAY8: bytes after a count of length_size bytes.
void Reader::push_counted_bytes(std::size_t length_size, bool mutable_bytes, const char* too_large) {
    const u64 n = length(length_size, too_large);
    budget_.once(add(once::bytes, once::of_bytes(n)));
    if (mutable_bytes)
        push(bytearray_atom(counted_bytes(n, true), n));
    else
        push_text(counted_bytes(n, false), text_work(n), n);
}

void Reader::binbytes() { push_counted_bytes(4, false); }
void Reader::short_binbytes() { push_counted_bytes(1, false); }
void Reader::binbytes8() { push_counted_bytes(8, false, "BINBYTES exceeds system's maximum size of %zd bytes"); }
void Reader::bytearray8() { push_counted_bytes(8, true, "BYTEARRAY8 exceeds system's maximum size of %zd bytes"); }

// ---------------------------------------------------------------------------
// Containers.

// A tuple or list of the items stack_[from:], which leave the stack. A tuple costs
// what its items cost; a list counts as one value until the final walk.
void Reader::make_sequence(std::size_t from, bool list) {
    const std::size_t n = stack_.size() - from;
    budget_.charge(list ? memory::list + memory::list_item * n : memory::tuple + memory::tuple_item * n);
    budget_.once(list ? add(once::list, times(once::list_item, n)) : once::tuple);
    Slot made = items_of(from, true);
    note_leaves(made.flags);
    made.cost = budget_.walkable(add(made.cost, list ? work::list : work::tuple));
    if (list) made.flags |= slot_flag::mutable_container;
    const auto size = static_cast<Py_ssize_t>(n);
    made.value = Ref::steal(list ? PyList_New(size) : PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = stack_[from + static_cast<std::size_t>(i)].value.release();
        if (list)
            PyList_SET_ITEM(made.value.ptr(), i, item);
        else
            PyTuple_SET_ITEM(made.value.ptr(), i, item);
    }
    stack_.resize(from);
    push(std::move(made));
}

// TUPLE1, TUPLE2, TUPLE3: the top n items, none of them under the mark.
void Reader::top_tuple(std::size_t n) {
    if (stack_.size() < n || stack_.size() - n < fence()) underflow();
    make_tuple(stack_.size() - n);
}

void Reader::empty_tuple() { make_tuple(stack_.size()); }
void Reader::tuple_mark() { make_tuple(marker()); }
void Reader::tuple1() { top_tuple(1); }
void Reader::tuple2() { top_tuple(2); }
void Reader::tuple3() { top_tuple(3); }

void Reader::empty_list() { make_sequence(stack_.size(), true); }
void Reader::list_mark() { make_sequence(marker(), true); }

// The container at stack_[x - 1] that the items stack_[x:] go to (APPENDS, SETITEMS,
// ADDITEMS), which no mark may stand above; none when there are no items. Its entry
// takes in what the items cost.
Slot* Reader::receiver(std::size_t x) {
    if (x > stack_.size() || x <= fence()) underflow();
    if (x == stack_.size()) return nullptr;
    Slot& target = stack_[x - 1];
    // A container that gets items after it was reached again may come to hold itself,
    // once for each time it is appended to itself: its count stops where it is, and the
    // walk at the end measures it, a cycle once.
    const Reached again =
        target.flags & slot_flag::unmeasured ? Reached::not_again : reached(target, x);
    if (again == Reached::elsewhere) {
        target.flags |= slot_flag::unmeasured;
        walk_needed_ = true;
    }
    grow(target, x);
    if (again == Reached::list_of_itself) {
        // What the walk's cycles() counts for it: itself and its item at each of 64 levels.
        target.cost = budget_.walkable(add(target.cost, times(work::list, 64 * 2)));
        target.flags |= slot_flag::holds_itself;
    }
    return &target;
}

// APPEND, APPENDS: only a list takes items: anything else would be asked for its own
// append method.
void Reader::add_to_list(std::size_t x) {
    Slot* target = receiver(x);
    if (target == nullptr) return;
    if (!is_exact(target->value, PyList_Type))
        fail(fstr("appending to a '", type_name(target->value), "' is forbidden"));
    const std::size_t n = stack_.size() - x;
    budget_.charge(memory::list_item * n);
    budget_.once(times(once::list_item, n));
    if (n == 1) {
        check_status(PyList_Append(target->value.ptr(), stack_[x].value.ptr()));
    } else {
        // The items move into a list of their own, which extends the target at once.
        Ref tail = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(tail.ptr(), static_cast<Py_ssize_t>(i), stack_[x + i].value.release());
        const Py_ssize_t end = PyList_GET_SIZE(target->value.ptr());
        check_status(PyList_SetSlice(target->value.ptr(), end, end, tail.ptr()));
    }
    stack_.resize(x);
    changed(*target);
}

void Reader::append() { add_to_list(stack_.size() - 1); }
void Reader::appends() { add_to_list(marker()); }

// A key whose hash a file can choose: hashing it and comparing it with the keys of
// its hash already in the container are work, counted before they are done. Answers
// the hash.
Py_hash_t Reader::count_key(u32 container, Handle key, u64 cost) {
    budget_.spend(cost);
    const Py_hash_t hash = PyObject_Hash(key.ptr());
    if (hash == -1) throw PythonError{};
    collisions_.count(container, hash, cost, budget_);
    return hash;
}

// dict[key] = value, for a dict or an OrderedDict numbered `container`.
void Reader::insert(Handle dict, u32 container, const Slot& key, Handle value) {
    const bool plain = is_exact(dict, PyDict_Type);
    if (!hash_is_chosen(key.value)) {
        check_status(plain ? PyDict_SetItem(dict.ptr(), key.value.ptr(), value.ptr())
                           : PyObject_SetItem(dict.ptr(), key.value.ptr(), value.ptr()));
        return;
    }
    const Py_hash_t hash = count_key(container, key.value, held(key).cost);
    check_status(plain ? _PyDict_SetItem_KnownHash(dict.ptr(), key.value.ptr(), value.ptr(), hash)
                       : PyObject_SetItem(dict.ptr(), key.value.ptr(), value.ptr()));
}

void Reader::empty_dict() {
    budget_.charge(memory::dict);
    budget_.once(once::dict);
    push(empty_container(Ref::steal(PyDict_New()), new_container()));
}

void Reader::dict_mark() {
    const std::size_t from = marker();
    const std::size_t n = stack_.size() - from;
    if (n % 2 != 0) fail("odd number of items for DICT");
    budget_.charge(memory::dict + (n > 0 ? memory::dict_table : 0) + memory::dict_entry * (n / 2));
    budget_.once(add(once::dict, times(once::dict_entry, n / 2)));
    Slot dict = empty_container(Ref::steal(PyDict_New()), new_container());
    grow(dict, from);
    for (std::size_t i = from; i < stack_.size(); i += 2)
        insert(dict.value, dict.tag, stack_[i], stack_[i + 1].value);
    stack_.resize(from);
    push(std::move(dict));
}

// SETITEM, SETITEMS: the pairs go to a dict or an OrderedDict.
void Reader::set_items(std::size_t x) {
    Slot* target = receiver(x);
    if (target == nullptr) return;
    if ((stack_.size() - x) % 2 != 0) fail("odd number of items for SETITEMS");
    Handle into = target->value;
    const bool plain = is_exact(into, PyDict_Type);
    if (!plain && !Py_IS_TYPE(into.ptr(), reinterpret_cast<PyTypeObject*>(tools_.ordered_dict.ptr())))
        fail(fstr("setting items of a '", type_name(into), "' is forbidden"));
    const u64 pairs = (stack_.size() - x) / 2;
    const bool first = PyDict_GET_SIZE(into.ptr()) == 0;
    budget_.charge((first ? memory::dict_table : 0) + (plain ? memory::dict_entry : memory::ordered_entry) * pairs);
    budget_.once(times(plain ? once::dict_entry : once::ordered_entry, pairs));
    const u32 container = target->tag;
    if (!plain && !(target->flags & slot_flag::unmeasured))
        target->cost = budget_.walkable(add(target->cost, times(work::ordered_entry, pairs)));
    for (std::size_t i = x; i < stack_.size(); i += 2)
        insert(into, container, stack_[i], stack_[i + 1].value);
    stack_.resize(x);
    changed(*target);
}

void Reader::setitem() {
    if (stack_.size() < 2) underflow();
    set_items(stack_.size() - 2);
}
void Reader::setitems() { set_items(marker()); }

void Reader::empty_set() {
    sets_ = true;
    budget_.charge(memory::set);
    budget_.once(once::set);
    Slot set = empty_container(Ref::steal(PySet_New(nullptr)), new_container());
    set.cost = work::set_value;
    push(std::move(set));
}

// ADDITEMS: only a set takes items.
void Reader::additems() {
    const std::size_t x = marker();
    Slot* target = receiver(x);
    if (target == nullptr) return;
    if (!is_exact(target->value, PySet_Type))
        fail(fstr("adding items to a '", type_name(target->value), "' is forbidden"));
    budget_.charge(memory::set_entry * (stack_.size() - x));
    budget_.once(times(once::set_entry, stack_.size() - x));
    for (std::size_t i = x; i < stack_.size(); ++i) {
        if (hash_is_chosen(stack_[i].value)) count_key(target->tag, stack_[i].value, held(stack_[i]).cost);
        check_status(PySet_Add(target->value.ptr(), stack_[i].value.ptr()));
    }
    stack_.resize(x);
    changed(*target);
}

void Reader::frozenset_mark() {
    const std::size_t from = marker();
    budget_.charge(memory::set + memory::set_entry * (stack_.size() - from));
    budget_.once(add(once::set, times(once::set_entry, stack_.size() - from)));
    Slot made = items_of(from, false);
    made.cost = budget_.walkable(add(made.cost, work::set_value));
    sets_ = true;
    const u32 container = new_container();
    for (std::size_t i = from; i < stack_.size(); ++i)
        if (hash_is_chosen(stack_[i].value)) count_key(container, stack_[i].value, held(stack_[i]).cost);
    make_tuple(from);
    Slot members = pop();
    made.value = Ref::steal(PyFrozenSet_New(members.value.ptr()));
    push(std::move(made));
}

// ---------------------------------------------------------------------------
// The memo.

void Memo::extend(u64 size, Budget& budget) {
    while (dense_ < size) {
        const u64 size = first_block << blocks_.size();
        budget.make_room(blocks_);
        budget.charge(size * sizeof(Slot));
        std::unique_ptr<Slot, Room> room(static_cast<Slot*>(::operator new(size * sizeof(Slot))));
        blocks_.push_back(std::move(room));
        dense_ += size;
    }
}

void Memo::put_elsewhere(u64 index, Slot slot, Budget& budget) {
    // The next indices, as MEMOIZE and most writers give them, and a little beyond.
    const u64 filled = count_ - sparse_.size();
    if (index < dense_ || index < filled + 1024 || index < 2 * filled) {
        extend(index + 1, budget);
        for (; built_ <= index; ++built_) new (&dense_slot(built_)) Slot{};
        Slot& at = dense_slot(index);
        if (!at.value && (sparse_.empty() || sparse_.erase(index) == 0)) ++count_;
        at = std::move(slot);
        return;
    }
    auto [where, added] = sparse_.try_emplace(index);
    if (added) {
        budget.charge(64 + sizeof(Slot));
        ++count_;
    }
    where->second = std::move(slot);
}

const Slot* Memo::sparse_get(u64 index) const {
    auto found = sparse_.find(index);
    return found == sparse_.end() ? nullptr : &found->second;
}

void Memo::clear() {
    for (u64 index = 0; index < built_; ++index) std::destroy_at(&dense_slot(index));
    built_ = dense_ = 0;
    blocks_.clear();
    sparse_.clear();
}

void Reader::not_in_memo(long long index) const {
    PyErr_Format(tools_.unpickling_error.ptr(), "Memo value not found at index %lld", index);
    throw PythonError{};
}

void Reader::get_text() {
    const std::string line = text_line(2);
    Ref index = Ref::steal(PyLong_FromString(line.c_str(), nullptr, 10));
    const Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    get(value);
}

void Reader::binget() { get(static_cast<long long>(little_endian(1))); }
void Reader::long_binget() { get(static_cast<long long>(little_endian(4))); }

void Reader::put(u64 index) {
    if (stack_.size() <= fence()) underflow();
    Slot& top = stack_.back();
    Slot twin(top);
    twin.memo = 0;
    memo_.put(index, std::move(twin), budget_);
    if (top.flags & slot_flag::mutable_container) {
        // A container memoized twice: the first twin no longer follows; one reached the
        // walk measures.
        if (top.memo != 0 || index >= UINT32_MAX) {
            note_reached(top.value.ptr());
        }
        top.memo = index < UINT32_MAX ? static_cast<u32>(index + 1) : 0;
    }
}

void Reader::put_text() {
    const std::string line = text_line(2);
    if (stack_.size() <= fence()) underflow();
    Ref index = Ref::steal(PyLong_FromString(line.c_str(), nullptr, 10));
    const Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (value < 0) raise_error(PyExc_ValueError, "negative PUT argument");
    put(static_cast<u64>(value));
}

void Reader::binput() { put(little_endian(1)); }
void Reader::long_binput() { put(little_endian(4)); }
void Reader::memoize() { put(memo_.count()); }

// ---------------------------------------------------------------------------
// Globals and calls.

// A global of the table, refused before anything is imported or looked up.
void Reader::push_global(Handle module, Handle name) {
    std::string_view m = utf8_view(module), n = utf8_view(name);
    // Protocols 0 to 2 write the builtins module under its Python 2 name.
    if (protocol_ < 3 && m == "__builtin__") m = "builtins";
    for (std::size_t i = 0; i < global_count; ++i) {
        const Global& global = globals[i];
        if (global.module != m || global.name != n) continue;
        Handle object = tools_.*global.object;
        // numpy 1 has no StringDType.
        if (object.is_none()) fail("this numpy has no StringDType");
        // The tag says which global it is, for call().
        return push(Slot{.value = Ref(object), .cost = work::word, .tag = static_cast<u32>(i + 1),
                         .flags = slot_flag::holds_global});
    }
    fail(fstr("global '", str_of(module), ".", str_of(name), "' is forbidden"));
}

// A module or global name on a line of its own: UTF-8 for GLOBAL, ASCII for INST.
Ref Reader::name_line(bool ascii) {
    const std::string line = text_line(2);
    const auto size = static_cast<Py_ssize_t>(line.size() - 1);
    return Ref::steal(ascii ? PyUnicode_DecodeASCII(line.data(), size, "strict")
                            : PyUnicode_DecodeUTF8(line.data(), size, "strict"));
}

void Reader::global_text() {
    Ref module = name_line(false);
    Ref name = name_line(false);
    push_global(module, name);
}

void Reader::stack_global() {
    Slot name = pop();
    Slot module = pop();
    if (!is_exact(module.value, PyUnicode_Type) || !is_exact(name.value, PyUnicode_Type))
        fail("STACK_GLOBAL requires str");
    push_global(module.value, name.value);
}

// EXT1, EXT2, EXT4: a global named by its code in copyreg's registry of extensions,
// and held to the same table; copyreg's cache of what codes gave before is not used.
void Reader::extension(long long code) {
    if (code <= 0) fail("EXT specifies code <= 0");
    Ref registry = tools_.copyreg.attr("_inverted_registry");
    Ref pair = item_if_present(registry, py_int(code));
    if (!pair) {
        PyErr_Format(PyExc_ValueError, "unregistered extension code %lld", code);
        throw PythonError{};
    }
    if (!is_exact(pair, PyTuple_Type) || PyTuple_GET_SIZE(pair.ptr()) != 2 ||
        !is_exact(PyTuple_GET_ITEM(pair.ptr(), 0), PyUnicode_Type) ||
        !is_exact(PyTuple_GET_ITEM(pair.ptr(), 1), PyUnicode_Type)) {
        PyErr_Format(tools_.unpickling_error.ptr(), "_inverted_registry[%lld] isn't a 2-tuple of strings", code);
        throw PythonError{};
    }
    push_global(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
}

void Reader::ext1() { extension(static_cast<long long>(little_endian(1))); }
void Reader::ext2() { extension(static_cast<long long>(little_endian(2))); }
void Reader::ext4() { extension(static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4)))); }

bool Reader::is_global(Handle value) const {
    for (const Global& global : globals)
        if (value.is(tools_.*global.object)) return true;
    return false;
}

// callable(*args), for a callable of the table, through its maker.
void Reader::call(Slot callable, Slot args) {
    const Global* global = nullptr;
    if (callable.tag >= 1 && callable.tag <= global_count &&
        callable.value.is(tools_.*globals[callable.tag - 1].object))
        global = &globals[callable.tag - 1];
    for (std::size_t i = 0; global == nullptr && i < global_count; ++i)
        if (callable.value.is(tools_.*globals[i].object)) global = &globals[i];
    if (global == nullptr) fail(fstr("calling a '", type_name(callable.value), "' is forbidden"));
    if (!is_exact(args.value, PyTuple_Type)) raise_error(PyExc_TypeError, "argument list must be a tuple");
    push((this->*global->make)(args.value));
}

void Reader::reduce() {
    Slot args = pop();
    Slot callable = pop();
    call(std::move(callable), std::move(args));
}

// INST: a global named by two lines, called with the items since the mark.
void Reader::inst() {
    const std::size_t from = marker();
    Ref module = name_line(true);
    Ref name = name_line(true);
    make_tuple(from);
    Slot args = pop();
    push_global(module, name);
    Slot callable = pop();
    call(std::move(callable), std::move(args));
}

// OBJ: the first item since the mark, called with the others.
void Reader::obj() {
    const std::size_t from = marker();
    if (stack_.size() - from < 1) underflow();
    make_tuple(from + 1);
    Slot args = pop();
    Slot callable = std::move(stack_.back());
    stack_.pop_back();
    call(std::move(callable), std::move(args));
}

// NEWOBJ, NEWOBJ_EX: cls.__new__(cls, *args), which no value of a result file needs.
void Reader::newobj() {
    Slot args = pop();
    Slot cls = pop();
    if (!PyType_Check(cls.value.ptr())) {
        PyErr_Format(tools_.unpickling_error.ptr(), "NEWOBJ class argument must be a type, not %.200s",
                     type_name(cls.value));
        throw PythonError{};
    }
    fail(fstr("making a '", reinterpret_cast<PyTypeObject*>(cls.value.ptr())->tp_name, "' with NEWOBJ is forbidden"));
}

void Reader::newobj_ex() {
    Slot kwargs = pop();
    Slot args = pop();
    Slot cls = pop();
    if (!PyType_Check(cls.value.ptr())) {
        PyErr_Format(tools_.unpickling_error.ptr(), "NEWOBJ_EX class argument must be a type, not %.200s",
                     type_name(cls.value));
        throw PythonError{};
    }
    fail(fstr("making a '", reinterpret_cast<PyTypeObject*>(cls.value.ptr())->tp_name,
              "' with NEWOBJ_EX is forbidden"));
}

// BUILD: a state for the item under it. Only numpy's fresh dtypes and array shells take
// one, once, and only the state numpy itself writes: anything else would be handed to
// the value's own __setstate__ or instance dict.
void Reader::build() {
    if (stack_.size() < 2 || stack_.size() - 2 < fence()) underflow();
    Slot state = pop();
    Handle value = stack_.back().value;
    if (const MadeValue* fresh = made(value); fresh != nullptr && fresh->state != MadeValue::State::done) {
        if (fresh->state == MadeValue::State::waiting_dtype)
            build_dtype(value, state.value);
        else
            build_array(value, state.value);
        return;
    }
    if (is_global(value)) fail("a state for a global is forbidden");
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tools_.ndarray.ptr())) ||
        PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tools_.dtype.ptr())) ||
        PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tools_.generic.ptr())))
        fail("a state for a numpy object that is not fresh is forbidden");
    fail(fstr("a state for a '", type_name(value), "' is forbidden"));
}

// ---------------------------------------------------------------------------
// Protocol, frames and what a result file never holds.

void Reader::proto() {
    const auto version = static_cast<int>(little_endian(1));
    if (version > 5) {
        PyErr_Format(PyExc_ValueError, "unsupported pickle protocol: %d", version);
        throw PythonError{};
    }
    protocol_ = version;
}

// FRAME: its opcodes follow; only its length is checked against the file.
void Reader::frame() { length(8, "FRAME length exceeds system's maximum of %zd bytes"); }

void Reader::persid() {
#if PY_VERSION_HEX >= 0x030C0000
    fail("A load persistent id instruction was encountered, but no persistent_load function was specified.");
#else
    fail("A load persistent id instruction was encountered,\nbut no persistent_load function was specified.");
#endif
}

void Reader::next_buffer() {
    fail("pickle stream refers to out-of-band data but no *buffers* argument was given");
}

// READONLY_BUFFER: bytes are read-only already; a view of anything else is no value of
// a result file.
void Reader::readonly_buffer() {
    if (stack_.size() <= fence()) underflow();
    Handle top = stack_.back().value;
    if (!is_exact(top, PyBytes_Type)) fail(fstr("a read-only view of a '", type_name(top), "' is forbidden"));
}

}  // namespace tervane::analysis::result_file
