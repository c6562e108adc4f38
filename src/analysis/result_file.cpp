// The reader of result files: pickle's opcodes (protocols 0 to 5), run by the
// package itself under a budget, making only the values a result holds.
#include "analysis/result_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/idioms.hpp"

namespace tervane::analysis::result_file {

namespace {

using u64 = std::uint64_t;

// What a file may make the reader allocate: this many bytes per byte of the file, and
// a fixed allowance besides (all of it for a file whose size its status does not tell).
constexpr u64 budget_per_file_byte = 64;
constexpr u64 budget_allowance = u64{64} << 20;

// Nesting deeper than this is refused: hashing, comparing and freeing nested values
// recurse, and no result file comes near it.
constexpr std::uint32_t deepest = 1000;

// What the values cost, charged before they are made: generous estimates of what the
// interpreter allocates for them, with the garbage collector's header and the spare
// room of growing tables.
namespace cost {
constexpr u64 number = 32;          // an int or float that is not cached
constexpr u64 text = 64;            // a str or bytes object without its characters
constexpr u64 list = 72;            // an empty list
constexpr u64 list_item = 16;       // a list item, with the list's spare room
constexpr u64 tuple = 64;           // a tuple without its items
constexpr u64 tuple_item = 8;
constexpr u64 dict = 64;            // an empty dict, which has no table yet
constexpr u64 dict_table = 192;     // the first table of a dict
constexpr u64 dict_entry = 96;      // an entry with its share of a table that doubles
constexpr u64 set = 232;            // an empty set, with its small table
constexpr u64 set_entry = 128;      // a set's table grows fourfold and keeps a third free
constexpr u64 ordered_dict = 256;   // an empty OrderedDict
constexpr u64 ordered_entry = 160;  // a dict entry and its node in the order
constexpr u64 small_value = 128;    // a complex, a date or time, a timezone
constexpr u64 numpy_object = 1024;  // a dtype, an array's header, a scalar
constexpr u64 hash_record = 64;     // the reader's count of one hash in one dict or set
constexpr u64 comparison = 64;      // a key compared with another of the same hash
}  // namespace cost

// The objects the reader makes values with; gathered by gather_tools() into one tuple
// in the order of tool_fields below, and read back from it by tools_from().
struct Tools {
    Handle unpickling_error;
    // The globals a file may name.
    Handle set, frozenset, bytes, bytearray, complex, encode, ordered_dict;
    Handle date, time, datetime, timedelta, timezone;
    Handle ndarray, dtype, reconstruct, scalar, frombuffer;
    // numpy's own steps on the values the reader made, taken from their types.
    Handle generic, array_setstate, array_size, dtype_setstate, dtype_reduce, dtype_itemsize, dtype_flags,
        dtype_kind, dtype_byteorder, newbyteorder;
    // The module that keeps the registry of extension codes.
    Handle copyreg;
};

constexpr Handle Tools::*tool_fields[] = {
    &Tools::unpickling_error, &Tools::set,          &Tools::frozenset,      &Tools::bytes,
    &Tools::bytearray,        &Tools::complex,      &Tools::encode,         &Tools::ordered_dict,
    &Tools::date,             &Tools::time,         &Tools::datetime,       &Tools::timedelta,
    &Tools::timezone,         &Tools::ndarray,      &Tools::dtype,          &Tools::reconstruct,
    &Tools::scalar,           &Tools::frombuffer,   &Tools::generic,        &Tools::array_setstate,
    &Tools::array_size,       &Tools::dtype_setstate, &Tools::dtype_reduce, &Tools::dtype_itemsize,
    &Tools::dtype_flags,      &Tools::dtype_kind,   &Tools::dtype_byteorder, &Tools::newbyteorder,
    &Tools::copyreg,
};

Tools tools_from(Handle gathered) {
    Tools tools;
    for (std::size_t i = 0; i < std::size(tool_fields); ++i)
        tools.*tool_fields[i] = PyTuple_GET_ITEM(gathered.ptr(), static_cast<Py_ssize_t>(i));
    return tools;
}

// numpy 2 keeps its internals in numpy._core, numpy 1 in numpy.core.
Ref numpy_internal(const char* name) {
    const std::string current = std::string("numpy._core.") + name;
    if (PyObject* module = PyImport_ImportModule(current.c_str())) return Ref::steal(module);
    if (!error_matches(PyExc_ImportError)) throw PythonError{};
    PyErr_Clear();
    return import_module((std::string("numpy.core.") + name).c_str());
}

// ---------------------------------------------------------------------------
// The budget.

// The memory a file may still make the reader allocate, and how far its values may
// still expand when every value reached again through the memo counts again.
class Budget {
public:
    Budget(u64 bytes, Handle error) : memory_(bytes), expansion_(bytes), error_(error) {}

    void charge(u64 bytes) {
        if (bytes > memory_) raise_error(error_.ptr(), "the file claims more memory than its size allows");
        memory_ -= bytes;
    }
    void expand(u64 weight, const char* refusal = "the file's shared values expand beyond what its size allows") {
        if (weight > expansion_) raise_error(error_.ptr(), refusal);
        expansion_ -= weight;
    }

    // v.push_back() with room for one more, the room charged first.
    template <class T>
    void make_room(std::vector<T>& v) {
        if (v.size() < v.capacity()) return;
        const std::size_t room = std::max<std::size_t>(16, v.capacity() * 2);
        charge(room * sizeof(T));
        v.reserve(room);
    }

private:
    u64 memory_, expansion_;
    Handle error_;
};

// ---------------------------------------------------------------------------
// The file.

// The file's bytes, read through its readinto() a chunk at a time; a long payload goes
// straight into the object that holds it. Only what the file still holds is read, so a
// length the file does not hold is known before anything is allocated for it.
class Source {
public:
    Source(Handle file, std::optional<u64> size, Budget& budget)
        : readinto_(file.attr("readinto")), budget_(budget), size_known_(size.has_value()),
          unread_(size.value_or(0)) {
        capacity_ = size ? static_cast<std::size_t>(std::clamp<u64>(*size, 16, chunk)) : chunk;
        budget_.charge(capacity_);
        buffer_.reset(new char[capacity_]);
    }

    // Whether the file holds n more bytes: known from its size, or, for a file of
    // unknown size, by reading them.
    bool holds(u64 n) {
        if (size_known_) return n <= (end_ - pos_) + unread_;
        return n <= end_ - pos_ || ensure(static_cast<std::size_t>(std::min<u64>(n, SIZE_MAX)));
    }

    // The next byte, or -1 at the end of the file.
    int next() {
        if (pos_ == end_ && !ensure(1)) return -1;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    // The next n bytes (at most a chunk), or nullptr when the file holds fewer.
    const char* take(std::size_t n) {
        if (end_ - pos_ < n && !ensure(n)) return nullptr;
        const char* at = buffer_.get() + pos_;
        pos_ += n;
        return at;
    }

    // Copies the next n bytes to `to`; false when the file holds fewer.
    bool copy(char* to, u64 n) {
        const std::size_t buffered = static_cast<std::size_t>(std::min<u64>(n, end_ - pos_));
        std::memcpy(to, buffer_.get() + pos_, buffered);
        pos_ += buffered;
        for (u64 done = buffered; done < n;) {
            const std::size_t got = read_file(to + done, static_cast<std::size_t>(n - done));
            if (got == 0) return false;
            done += got;
        }
        return true;
    }

    // The next line with its line end, or nothing when the file ends before one.
    std::optional<std::string_view> line() {
        // How far from pos_ the buffer holds no line end.
        std::size_t searched = 0;
        for (;;) {
            const char* from = buffer_.get() + pos_;
            if (const void* found = std::memchr(from + searched, '\n', end_ - pos_ - searched)) {
                const std::size_t length = static_cast<const char*>(found) - from + 1;
                pos_ += length;
                return std::string_view(from, length);
            }
            searched = end_ - pos_;
            if (!ensure(searched + 1)) return std::nullopt;
        }
    }

    static constexpr u64 chunk = 256 << 10;

private:
    // At least n bytes buffered from pos_ on, the buffer grown (and charged) when a line
    // is longer than it; false when the file holds fewer.
    bool ensure(std::size_t n) {
        if (end_ - pos_ >= n) return true;
        if (size_known_ && !holds(n)) return false;
        if (pos_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (n > capacity_) {
            const std::size_t grown = std::max(n, capacity_ * 2);
            budget_.charge(grown);
            std::unique_ptr<char[]> larger(new char[grown]);
            std::memcpy(larger.get(), buffer_.get(), end_);
            buffer_ = std::move(larger);
            capacity_ = grown;
        }
        while (end_ < n) {
            const std::size_t got = read_file(buffer_.get() + end_, capacity_ - end_);
            if (got == 0) return false;
            end_ += got;
        }
        return true;
    }

    // Up to n bytes of the file into `to`; 0 at its end.
    std::size_t read_file(char* to, std::size_t n) {
        if (size_known_) n = static_cast<std::size_t>(std::min<u64>(n, unread_));
        if (n == 0 || ended_) return 0;
        check_status(PyErr_CheckSignals());
        Ref view = Ref::steal(PyMemoryView_FromMemory(to, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
        Ref got = readinto_(view);
        // The view points into memory the file object must not keep.
        call_method(view, TERVANE_NAME("release"));
        const Py_ssize_t count = got.is_none() ? 0 : PyLong_AsSsize_t(got.ptr());
        if (count == -1 && PyErr_Occurred()) throw PythonError{};
        if (count <= 0) {
            // The file ended before its status said it would.
            ended_ = true;
            unread_ = 0;
            return 0;
        }
        const std::size_t read = std::min(static_cast<std::size_t>(count), n);
        if (size_known_) unread_ -= read;
        return read;
    }

    Ref readinto_;
    Budget& budget_;
    bool size_known_, ended_ = false;
    u64 unread_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0, pos_ = 0, end_ = 0;
};

// ---------------------------------------------------------------------------
// Values under construction.

// What the reader knows of a value it made: how large it is with every shared part
// counted again (its weight), and how deep it nests. Every stack and memo entry for
// the value shares the one record, so that a list filled after it was memoized, or an
// array given its state, is seen as it is now.
struct Node {
    u64 weight;
    std::uint32_t depth;
};

// A stack or memo entry: the value and its record, or, for a value that holds no
// other (a number, a text), no record (node 0) and its weight in the entry itself.
struct Slot {
    Ref value;
    std::uint32_t node;
    std::uint32_t weight;
};

// The memo: indices as a file writes them, densely from 0 in practice; an index far
// beyond the others goes to a map, so that a large index costs no memory.
class Memo {
public:
    void put(u64 index, Slot slot, Budget& budget) {
        if (index == dense_.size()) {
            // The next index, as MEMOIZE and most writers give it.
            budget.make_room(dense_);
            if (sparse_.empty() || sparse_.erase(index) == 0) ++count_;
            dense_.push_back(std::move(slot));
            return;
        }
        if (index < dense_.size()) {
            if (!dense_[index].value && (sparse_.empty() || sparse_.erase(index) == 0)) ++count_;
            dense_[index] = std::move(slot);
            return;
        }
        if (index < dense_.size() + 1024 || index < 2 * dense_.size()) {
            const std::size_t size = static_cast<std::size_t>(std::max<u64>(index + 1, 2 * dense_.size()));
            budget.charge(size * sizeof(Slot));
            dense_.resize(size);
            if (sparse_.erase(index) == 0) ++count_;
            dense_[index] = std::move(slot);
            return;
        }
        auto [where, added] = sparse_.try_emplace(index);
        if (added) {
            budget.charge(64 + sizeof(Slot));
            ++count_;
        }
        where->second = std::move(slot);
    }

    const Slot* get(u64 index) const {
        if (index < dense_.size() && dense_[index].value) return &dense_[index];
        auto found = sparse_.find(index);
        return found == sparse_.end() ? nullptr : &found->second;
    }

    // How many entries it holds: the index MEMOIZE gives the next one.
    u64 count() const { return count_; }

private:
    std::vector<Slot> dense_;
    std::unordered_map<u64, Slot> sparse_;
    u64 count_ = 0;
};

// A hash in a dict or set being filled.
struct HashIn {
    PyObject* container;
    Py_hash_t hash;
    bool operator==(const HashIn&) const = default;
};
struct HashInHash {
    std::size_t operator()(const HashIn& key) const noexcept {
        return std::hash<const void*>()(key.container) ^ std::hash<Py_hash_t>()(key.hash) * 0x9e3779b97f4a7c15ULL;
    }
};

// A value that a global made, with what it cost of its own.
struct Made {
    Ref value;
    u64 size;
};

bool is_exact(Handle value, PyTypeObject& type) { return Py_IS_TYPE(value.ptr(), &type); }
bool is_exact_int(Handle value) { return is_exact(value, PyLong_Type); }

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

const char* type_name(Handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Equal, and of the same types all the way down: a state that merely compares equal
// (a text where numpy writes a dtype, True where it writes 1) is not numpy's.
bool same_state(Handle a, Handle b) {
    if (a.is(b)) return true;
    if (a.type().ptr() != b.type().ptr()) return false;
    if (PyTuple_Check(a.ptr()) || PyList_Check(a.ptr())) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(a.ptr());
        if (size != PySequence_Fast_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!same_state(PySequence_Fast_GET_ITEM(a.ptr(), i), PySequence_Fast_GET_ITEM(b.ptr(), i))) return false;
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

// numpy's dtype flags: items that hold objects; items pickled as a list of objects; a
// struct laid out aligned.
constexpr long long has_objects_flag = 0x01, list_pickle_flag = 0x02, aligned_struct_flag = 0x80;

// A dtype state as numpy of any version writes it: numpy 1 kept the flags in a signed
// char (and wrote 144 as -112), and numpy from 2.4 on writes a date's empty metadata as
// None where earlier versions write {}.
Ref comparable_dtype_state(Handle state) {
    Ref items = Ref::steal(PySequence_List(state.ptr()));
    std::optional<long long> flags = small_int(PyList_GET_ITEM(items.ptr(), 7));
    if (flags && *flags < 0 && *flags >= -128)
        items.set_item(py_int(7), py_int(*flags + 256));
    if (PyList_GET_SIZE(items.ptr()) == 9) {
        Handle extra = PyList_GET_ITEM(items.ptr(), 8);
        if (is_exact(extra, PyTuple_Type) && PyTuple_GET_SIZE(extra.ptr()) == 2 &&
            Handle(PyTuple_GET_ITEM(extra.ptr(), 0)).is_none())
            items.set_item(py_int(8), py_tuple({py_dict(), PyTuple_GET_ITEM(extra.ptr(), 1)}));
    }
    return Ref::steal(PyList_AsTuple(items.ptr()));
}

// A date's metadata that says nothing: None (numpy from 2.4 on) or {} (earlier numpy).
bool no_metadata(Handle extra) {
    if (!is_exact(extra, PyTuple_Type) || PyTuple_GET_SIZE(extra.ptr()) != 2) return false;
    Handle metadata = PyTuple_GET_ITEM(extra.ptr(), 0);
    return metadata.is_none() || (is_exact(metadata, PyDict_Type) && PyDict_GET_SIZE(metadata.ptr()) == 0);
}

// ---------------------------------------------------------------------------
// The reader.

class Reader;
using Step = void (Reader::*)();
using Maker = Made (Reader::*)(Handle args);

// A global a file may name, and how the reader makes a value when the file calls it.
struct Global {
    std::string_view module, name;
    Handle Tools::*object;
    Maker make;
};

class Reader {
public:
    Reader(const Tools& tools, Handle file, std::optional<u64> size)
        : tools_(tools),
          budget_(size ? budget_allowance + std::min<u64>(*size, u64{1} << 56) * budget_per_file_byte
                       : budget_allowance,
                  tools.unpickling_error),
          source_(file, size, budget_) {}

    Ref load();

    // How each global makes its value from the arguments a file gives.
    Made make_set(Handle args);
    Made make_frozenset(Handle args);
    Made make_bytes(Handle args);
    Made make_bytearray(Handle args);
    Made make_complex(Handle args);
    Made make_encoded(Handle args);
    Made make_ordered_dict(Handle args);
    Made make_date(Handle args);
    Made make_time(Handle args);
    Made make_datetime(Handle args);
    Made make_timedelta(Handle args);
    Made make_timezone(Handle args);
    Made make_ndarray(Handle args);
    Made make_dtype(Handle args);
    Made make_reconstructed(Handle args);
    Made make_scalar(Handle args);
    Made make_frombuffer(Handle args);

    // The opcodes.
    void mark();
    void pop_top();
    void pop_mark();
    void dup();
    void none();
    void newtrue();
    void newfalse();
    void int_text();
    void long_text();
    void float_text();
    void binint();
    void binint1();
    void binint2();
    void long1();
    void long4();
    void binfloat();
    void string_text();
    void binstring();
    void short_binstring();
    void unicode_text();
    void binunicode();
    void binunicode8();
    void short_binunicode();
    void binbytes();
    void short_binbytes();
    void binbytes8();
    void bytearray8();
    void empty_tuple();
    void tuple_mark();
    void tuple1();
    void tuple2();
    void tuple3();
    void empty_list();
    void list_mark();
    void append();
    void appends();
    void empty_dict();
    void dict_mark();
    void setitem();
    void setitems();
    void empty_set();
    void additems();
    void frozenset_mark();
    void get_text();
    void binget();
    void long_binget();
    void put_text();
    void binput();
    void long_binput();
    void memoize();
    void global_text();
    void stack_global();
    void ext1();
    void ext2();
    void ext4();
    void reduce();
    void inst();
    void obj();
    void newobj();
    void newobj_ex();
    void build();
    void proto();
    void frame();
    void persid();
    void next_buffer();
    void readonly_buffer();

private:
    [[noreturn]] void fail(const char* text) const { raise_error(tools_.unpickling_error.ptr(), text); }
    [[noreturn]] void fail(Handle text) const { raise_error(tools_.unpickling_error.ptr(), text); }
    [[noreturn]] void truncated() const { fail("pickle data was truncated"); }
    [[noreturn]] void underflow() const {
        fail(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
    }

    // The stack.
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t marker();
    Slot pop();
    void push(Ref value, u64 weight, std::uint32_t depth);
    void push_atom(Ref value, u64 weight);
    void push_again(const Slot& slot);
    void push_number(Ref value) { push_atom(std::move(value), cost::number); }
    // The record of a value that holds others.
    Node& node_of(const Slot& slot) { return nodes_[slot.node]; }
    Node measure(const Slot& slot) const { return slot.node != 0 ? nodes_[slot.node] : Node{slot.weight, 0}; }
    // What the items stack_[from:] add to a value that holds them.
    Node held(std::size_t from, u64 own);
    void grow(Node& node, const Node& items);
    std::uint32_t checked_depth(std::uint32_t depth) const;

    // Reading the file.
    const unsigned char* bytes(std::size_t n);
    u64 little_endian(std::size_t n);
    u64 length(std::size_t n, const char* too_large = nullptr);
    std::string text_line(std::size_t shortest);
    Ref name_line(bool ascii);
    Ref counted_bytes(u64 n, bool mutable_bytes);
    void push_counted_bytes(std::size_t length_size, bool mutable_bytes, const char* too_large = nullptr);
    void counted_text(u64 n);

    // Steps shared by several opcodes.
    void make_sequence(std::size_t from, bool list);
    void make_tuple(std::size_t from);
    void top_tuple(std::size_t n);
    Slot* receiver(std::size_t x);
    void received(std::size_t x);
    void add_to_list(std::size_t x);
    void set_items(std::size_t x);
    void put(u64 index);
    void get(long long index);
    void push_global(Handle module, Handle name);
    void call(Slot callable, Slot args);
    void extension(long long code);
    void push_decoded(Ref text, u64 size);
    void count_collisions(PyObject* container, Handle key);
    void count_collisions_among(Handle members);
    Made made_set(Handle args, bool frozen);
    std::pair<std::string, Handle> timed_state(Handle args, std::size_t size, const char* refused);

    // The numpy objects this reader made that still wait for their one state: fresh
    // dtypes and array shells.
    enum class Kind { dtype, shell };
    struct Waiting {
        Ref object;
        Kind kind;
    };
    const Waiting* waiting(Handle value) const {
        auto found = waiting_.find(value.ptr());
        return found == waiting_.end() ? nullptr : &found->second;
    }
    void await_state(Handle value, Kind kind) { waiting_.insert_or_assign(value.ptr(), Waiting{Ref(value), kind}); }
    void require_dtype(Handle value, const char* otherwise) const;
    Ref checked_dtype_state(Handle fresh, Handle state);
    Ref dtype_described_by(Handle type_text, Handle state);
    u64 check_array_state(Handle state);
    bool is_global(Handle value) const;

    const Tools& tools_;
    Budget budget_;
    Source source_;
    std::vector<Slot> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Node> nodes_;
    Memo memo_;
    int protocol_ = 0;
    std::unordered_map<PyObject*, Waiting> waiting_;
    std::unordered_map<HashIn, u64, HashInHash> hashes_;
};

// What a result file may name: containers and scalars, numpy arrays, dtypes and
// scalars, datetime values and OrderedDict. A pickle can name any importable callable
// and have it run, so a file from elsewhere reaches nothing else. numpy 2 keeps its
// rebuilders under numpy._core, numpy 1 under numpy.core: both name the same functions.
constexpr Global globals[] = {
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
    {"numpy.core.multiarray", "_reconstruct", &Tools::reconstruct, &Reader::make_reconstructed},
    {"numpy.core.multiarray", "scalar", &Tools::scalar, &Reader::make_scalar},
    {"numpy.core.numeric", "_frombuffer", &Tools::frombuffer, &Reader::make_frombuffer},
};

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

Ref Reader::load() {
    for (;;) {
        const int code = source_.next();
        if (code < 0) raise_error(PyExc_EOFError, "Ran out of input");
        if (code == '.') return pop().value;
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

void Reader::push(Ref value, u64 weight, std::uint32_t depth) {
    budget_.make_room(nodes_);
    budget_.make_room(stack_);
    // Record 0 stands for none.
    if (nodes_.empty()) nodes_.push_back(Node{0, 0});
    nodes_.push_back(Node{weight, checked_depth(depth)});
    stack_.push_back(Slot{std::move(value), static_cast<std::uint32_t>(nodes_.size() - 1), 0});
}

void Reader::push_atom(Ref value, u64 weight) {
    if (weight > UINT32_MAX) return push(std::move(value), weight, 0);
    budget_.make_room(stack_);
    stack_.push_back(Slot{std::move(value), 0, static_cast<std::uint32_t>(weight)});
}

// The same value once more (DUP, GET): it counts again toward the expanded size.
void Reader::push_again(const Slot& slot) {
    budget_.expand(measure(slot).weight);
    budget_.make_room(stack_);
    stack_.push_back(slot);
}

std::uint32_t Reader::checked_depth(std::uint32_t depth) const {
    if (depth > deepest) fail("the file nests values more than 1000 levels deep");
    return depth;
}

Node Reader::held(std::size_t from, u64 own) {
    Node items{own, 0};
    for (std::size_t i = from; i < stack_.size(); ++i) {
        const Node item = measure(stack_[i]);
        items.weight += item.weight;
        items.depth = std::max(items.depth, item.depth + 1);
    }
    return items;
}

void Reader::grow(Node& node, const Node& items) {
    node.weight += items.weight;
    node.depth = checked_depth(std::max(node.depth, items.depth));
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
    push_again(Slot(stack_.back()));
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
    budget_.charge(cost::text + n);
    const auto size = static_cast<Py_ssize_t>(n);
    Ref made = Ref::steal(mutable_bytes ? PyByteArray_FromStringAndSize(nullptr, size)
                                        : PyBytes_FromStringAndSize(nullptr, size));
    char* into = mutable_bytes ? PyByteArray_AS_STRING(made.ptr()) : PyBytes_AS_STRING(made.ptr());
    if (!source_.copy(into, n)) truncated();
    return made;
}

// The next n bytes as UTF-8 text.
void Reader::counted_text(u64 n) {
    // The characters may take up to four bytes each once decoded.
    budget_.charge(cost::text + 4 * n);
    const auto size = static_cast<Py_ssize_t>(n);
    if (n <= Source::chunk) {
        const char* at = source_.take(static_cast<std::size_t>(n));
        if (at == nullptr) truncated();
        return push_atom(Ref::steal(PyUnicode_DecodeUTF8(at, size, "surrogatepass")), cost::text + n);
    }
    budget_.charge(n);
    std::unique_ptr<char[]> raw(new char[static_cast<std::size_t>(n)]);
    if (!source_.copy(raw.get(), n)) truncated();
    push_atom(Ref::steal(PyUnicode_DecodeUTF8(raw.get(), size, "surrogatepass")), cost::text + n);
}

void Reader::push_decoded(Ref text, u64 size) { push_atom(std::move(text), cost::text + size); }

// ---------------------------------------------------------------------------
// Constants and numbers.

void Reader::none() { push_atom(Ref(tervane::none()), 0); }
void Reader::newtrue() { push_atom(Ref(py_bool(true)), 0); }
void Reader::newfalse() { push_atom(Ref(py_bool(false)), 0); }

// INT: a decimal (or C-prefixed) integer line; "00" and "01" are the booleans.
void Reader::int_text() {
    const std::string line = text_line(2);
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(line.c_str(), &end, 0);
    if (errno != 0 || (*end != '\n' && *end != '\0') || end == line.c_str()) {
        budget_.charge(cost::number + line.size());
        PyObject* parsed = PyLong_FromString(line.c_str(), nullptr, 0);
        if (parsed == nullptr) raise_error(PyExc_ValueError, "could not convert string to int");
        return push_atom(Ref::steal(parsed), cost::number + line.size());
    }
    if (line.size() == 3 && (value == 0 || value == 1)) return push_atom(Ref(py_bool(value == 1)), 0);
    budget_.charge(cost::number);
    push_number(Ref::steal(PyLong_FromLong(value)));
}

// LONG: a decimal integer line, with or without the trailing L of Python 2.
void Reader::long_text() {
    std::string line = text_line(2);
    if (line[line.size() - 2] == 'L') line.resize(line.size() - 2);
    budget_.charge(cost::number + line.size());
    push_atom(Ref::steal(PyLong_FromString(line.c_str(), nullptr, 0)), cost::number + line.size());
}

void Reader::float_text() {
    const std::string line = text_line(2);
    char* end = nullptr;
    const double value = PyOS_string_to_double(line.c_str(), &end, PyExc_OverflowError);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    if (*end != '\n' && *end != '\0') raise_error(PyExc_ValueError, "could not convert string to float");
    budget_.charge(cost::number);
    push_number(Ref::steal(PyFloat_FromDouble(value)));
}

void Reader::binint() {
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4)));
    budget_.charge(cost::number);
    push_number(py_int(value));
}

void Reader::binint1() { push_atom(py_int(static_cast<long long>(little_endian(1))), 0); }

void Reader::binint2() {
    budget_.charge(cost::number);
    push_number(py_int(static_cast<long long>(little_endian(2))));
}

// LONG1, LONG4: an integer in n bytes, least significant first, two's complement.
void Reader::long1() {
    const u64 n = length(1);
    budget_.charge(cost::number + n);
    const unsigned char* at = n == 0 ? nullptr : bytes(static_cast<std::size_t>(n));
    push_atom(Ref::steal(n == 0 ? PyLong_FromLong(0) : _PyLong_FromByteArray(at, static_cast<std::size_t>(n), 1, 1)),
              cost::number + n);
}

void Reader::long4() {
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4)));
    if (n < 0) fail("LONG pickle has negative byte count");
    if (!source_.holds(static_cast<u64>(n))) truncated();
    budget_.charge(cost::number + 2 * static_cast<u64>(n));
    if (n == 0) return push_number(Ref::steal(PyLong_FromLong(0)));
    std::unique_ptr<unsigned char[]> raw(new unsigned char[static_cast<std::size_t>(n)]);
    if (!source_.copy(reinterpret_cast<char*>(raw.get()), static_cast<u64>(n))) truncated();
    push_atom(Ref::steal(_PyLong_FromByteArray(raw.get(), static_cast<std::size_t>(n), 1, 1)),
              cost::number + static_cast<u64>(n));
}

// BINFLOAT: an IEEE double, most significant byte first, as every platform the package
// builds for keeps its doubles.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);
void Reader::binfloat() {
    const unsigned char* at = bytes(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | at[i];
    budget_.charge(cost::number);
    push_number(Ref::steal(PyFloat_FromDouble(std::bit_cast<double>(bits))));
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
    budget_.charge(2 * cost::text + 5 * inner.size());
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
    budget_.charge(cost::text + n);
    const unsigned char* at = bytes(static_cast<std::size_t>(n));
    push_decoded(
        Ref::steal(PyUnicode_DecodeASCII(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n), "strict")), n);
}

// UNICODE: a line in Python's raw-unicode-escape form.
void Reader::unicode_text() {
    const std::string line = text_line(1);
    budget_.charge(cost::text + 4 * line.size());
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
    push_atom(counted_bytes(n, mutable_bytes), cost::text + n);
}

void Reader::binbytes() { push_counted_bytes(4, false); }
void Reader::short_binbytes() { push_counted_bytes(1, false); }
void Reader::binbytes8() { push_counted_bytes(8, false, "BINBYTES exceeds system's maximum size of %zd bytes"); }
void Reader::bytearray8() { push_counted_bytes(8, true, "BYTEARRAY8 exceeds system's maximum size of %zd bytes"); }

// ---------------------------------------------------------------------------
// Containers.

// A tuple or list of the items stack_[from:], which leave the stack.
void Reader::make_sequence(std::size_t from, bool list) {
    const std::size_t n = stack_.size() - from;
    const u64 own = list ? cost::list + cost::list_item * n : cost::tuple + cost::tuple_item * n;
    budget_.charge(own);
    const Node items = held(from, own);
    const auto size = static_cast<Py_ssize_t>(n);
    Ref made = Ref::steal(list ? PyList_New(size) : PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = stack_[from + static_cast<std::size_t>(i)].value.release();
        if (list)
            PyList_SET_ITEM(made.ptr(), i, item);
        else
            PyTuple_SET_ITEM(made.ptr(), i, item);
    }
    stack_.resize(from);
    push(std::move(made), items.weight, items.depth);
}

void Reader::make_tuple(std::size_t from) { make_sequence(from, false); }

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
// ADDITEMS), which no mark may stand above; none when there are no items.
Slot* Reader::receiver(std::size_t x) {
    if (x > stack_.size() || x <= fence()) underflow();
    return x == stack_.size() ? nullptr : &stack_[x - 1];
}

// The items stack_[x:], now in the container under them, leave the stack.
void Reader::received(std::size_t x) {
    const Node items = held(x, 0);
    grow(node_of(stack_[x - 1]), items);
    stack_.resize(x);
}

// APPEND, APPENDS: only a list takes items: anything else would be asked for its own
// append method.
void Reader::add_to_list(std::size_t x) {
    Slot* target = receiver(x);
    if (target == nullptr) return;
    if (!is_exact(target->value, PyList_Type))
        fail(fstr("appending to a '", type_name(target->value), "' is forbidden"));
    budget_.charge(cost::list_item * (stack_.size() - x));
    for (std::size_t i = x; i < stack_.size(); ++i)
        check_status(PyList_Append(target->value.ptr(), stack_[i].value.ptr()));
    received(x);
}

void Reader::append() { add_to_list(stack_.size() - 1); }
void Reader::appends() { add_to_list(marker()); }

void Reader::empty_dict() {
    budget_.charge(cost::dict);
    push(Ref::steal(PyDict_New()), cost::dict, 0);
}

void Reader::dict_mark() {
    const std::size_t from = marker();
    const std::size_t n = stack_.size() - from;
    if (n % 2 != 0) fail("odd number of items for DICT");
    const u64 own = cost::dict + (n > 0 ? cost::dict_table : 0) + cost::dict_entry * (n / 2);
    budget_.charge(own);
    const Node items = held(from, own);
    Ref dict = Ref::steal(PyDict_New());
    for (std::size_t i = from; i < stack_.size(); i += 2) {
        count_collisions(dict.ptr(), stack_[i].value);
        check_status(PyDict_SetItem(dict.ptr(), stack_[i].value.ptr(), stack_[i + 1].value.ptr()));
    }
    stack_.resize(from);
    push(std::move(dict), items.weight, items.depth);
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
    budget_.charge((first ? cost::dict_table : 0) + (plain ? cost::dict_entry : cost::ordered_entry) * pairs);
    for (std::size_t i = x; i < stack_.size(); i += 2) {
        PyObject *key = stack_[i].value.ptr(), *value = stack_[i + 1].value.ptr();
        count_collisions(into.ptr(), key);
        check_status(plain ? PyDict_SetItem(into.ptr(), key, value) : PyObject_SetItem(into.ptr(), key, value));
    }
    received(x);
}

void Reader::setitem() {
    if (stack_.size() < 2) underflow();
    set_items(stack_.size() - 2);
}
void Reader::setitems() { set_items(marker()); }

void Reader::empty_set() {
    budget_.charge(cost::set);
    push(Ref::steal(PySet_New(nullptr)), cost::set, 0);
}

// ADDITEMS: only a set takes items.
void Reader::additems() {
    const std::size_t x = marker();
    Slot* target = receiver(x);
    if (target == nullptr) return;
    if (!is_exact(target->value, PySet_Type))
        fail(fstr("adding items to a '", type_name(target->value), "' is forbidden"));
    budget_.charge(cost::set_entry * (stack_.size() - x));
    for (std::size_t i = x; i < stack_.size(); ++i) {
        count_collisions(target->value.ptr(), stack_[i].value);
        check_status(PySet_Add(target->value.ptr(), stack_[i].value.ptr()));
    }
    received(x);
}

void Reader::frozenset_mark() {
    const std::size_t from = marker();
    const u64 own = cost::set + cost::set_entry * (stack_.size() - from);
    budget_.charge(own);
    make_tuple(from);
    Slot members = pop();
    const Node items = measure(members);
    count_collisions_among(members.value);
    push(Ref::steal(PyFrozenSet_New(members.value.ptr())), own + items.weight, items.depth);
}

// Keys whose hashes a file can choose (all but texts and bytes, whose hashes the
// interpreter salts per process): a key that shares its hash with keys its dict or set
// already holds is compared with each of them, and so counts toward the expanded size,
// so that a file of colliding keys costs in proportion to its size.
void Reader::count_collisions(PyObject* container, Handle key) {
    if (PyUnicode_CheckExact(key.ptr()) || PyBytes_CheckExact(key.ptr())) return;
    const Py_hash_t hash = PyObject_Hash(key.ptr());
    if (hash == -1) throw PythonError{};
    auto [where, added] = hashes_.try_emplace(HashIn{container, hash}, 0);
    if (added)
        budget_.charge(cost::hash_record);
    else
        budget_.expand(where->second * cost::comparison,
                       "the file's keys share their hashes beyond what its size allows");
    ++where->second;
}

// The same for the members of a set made at once from a list or tuple.
void Reader::count_collisions_among(Handle members) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(members.ptr()); ++i)
        count_collisions(members.ptr(), PySequence_Fast_GET_ITEM(members.ptr(), i));
}

// ---------------------------------------------------------------------------
// The memo.

void Reader::get(long long index) {
    const Slot* found = index < 0 ? nullptr : memo_.get(static_cast<u64>(index));
    if (found == nullptr) {
        PyErr_Format(tools_.unpickling_error.ptr(), "Memo value not found at index %lld", index);
        throw PythonError{};
    }
    push_again(*found);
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
    const Slot& top = stack_.back();
    memo_.put(index, Slot(top), budget_);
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
    for (const Global& global : globals)
        if (global.module == m && global.name == n) return push_atom(Ref(tools_.*global.object), 0);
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
    for (const Global& candidate : globals)
        if (callable.value.is(tools_.*candidate.object)) global = &candidate;
    if (global == nullptr) fail(fstr("calling a '", type_name(callable.value), "' is forbidden"));
    if (!is_exact(args.value, PyTuple_Type)) raise_error(PyExc_TypeError, "argument list must be a tuple");
    Made made = (this->*global->make)(args.value);
    const Node arguments = measure(args);
    push(std::move(made.value), made.size + arguments.weight, arguments.depth);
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
    Slot& target = stack_.back();
    Handle value = target.value;
    if (const Waiting* made = waiting(value)) {
        if (made->kind == Kind::dtype) {
            tools_.dtype_setstate(value, checked_dtype_state(value, state.value));
        } else {
            const u64 size = check_array_state(state.value);
            tools_.array_setstate(value, state.value);
            Node& node = node_of(target);
            node.weight += size;
            node.depth = checked_depth(std::max<std::uint32_t>(node.depth, measure(state).depth - 1));
        }
        waiting_.erase(value.ptr());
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

// ---------------------------------------------------------------------------
// The makers of the globals. Each checks the arguments the way pickle and numpy write
// them, charges what it makes, and only then makes it.

// The arguments, one by one.
Handle argument(Handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(Handle args) { return PyTuple_GET_SIZE(args.ptr()); }

// set(list), frozenset(list): how protocols 0 to 3 write them.
Made Reader::made_set(Handle args, bool frozen) {
    Handle items = count(args) == 1 ? argument(args, 0) : Handle();
    if (count(args) > 1 || (items && !is_exact(items, PyList_Type) && !is_exact(items, PyTuple_Type)))
        fail(frozen ? "a frozenset made from anything but a list is forbidden"
                    : "a set made from anything but a list is forbidden");
    const u64 size =
        cost::set + (items ? cost::set_entry * static_cast<u64>(PySequence_Fast_GET_SIZE(items.ptr())) : 0);
    budget_.charge(size);
    if (items) count_collisions_among(items);
    return {Ref::steal(frozen ? PyFrozenSet_New(items.ptr()) : PySet_New(items.ptr())), size};
}

Made Reader::make_set(Handle args) { return made_set(args, false); }
Made Reader::make_frozenset(Handle args) { return made_set(args, true); }

// Protocols 0 to 2 write empty bytes as bytes().
Made Reader::make_bytes(Handle args) {
    if (count(args) == 0) return {Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)), cost::text};
    if (PyIndex_Check(argument(args, 0).ptr())) fail("bytes of a given size are forbidden");
    fail("bytes made from anything but nothing are forbidden");
}

// bytearray(), bytearray(bytes), and the bytearray(text, "latin-1") of older writers.
Made Reader::make_bytearray(Handle args) {
    if (count(args) == 0) {
        budget_.charge(cost::text);
        return {Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0)), cost::text};
    }
    Handle first = argument(args, 0);
    if (PyIndex_Check(first.ptr())) fail("bytes of a given size are forbidden");
    if (count(args) == 1 && is_exact(first, PyBytes_Type)) {
        const u64 size = cost::text + static_cast<u64>(PyBytes_GET_SIZE(first.ptr()));
        budget_.charge(size);
        return {Ref::steal(PyByteArray_FromObject(first.ptr())), size};
    }
    if (count(args) == 2 && is_exact(first, PyUnicode_Type) && is_exact(argument(args, 1), PyUnicode_Type) &&
        (utf8_view(argument(args, 1)) == "latin-1" || utf8_view(argument(args, 1)) == "latin1")) {
        const u64 size = cost::text + static_cast<u64>(PyUnicode_GET_LENGTH(first.ptr()));
        budget_.charge(2 * size);
        Ref encoded = Ref::steal(PyUnicode_AsLatin1String(first.ptr()));
        return {Ref::steal(PyByteArray_FromObject(encoded.ptr())), size};
    }
    fail("a bytearray made from anything but bytes is forbidden");
}

Made Reader::make_complex(Handle args) {
    double parts[2] = {0.0, 0.0};
    if (count(args) < 1 || count(args) > 2) fail("a complex made from anything but two numbers is forbidden");
    for (Py_ssize_t i = 0; i < count(args); ++i) {
        Handle part = argument(args, i);
        if (!is_exact(part, PyFloat_Type) && !is_exact_int(part))
            fail("a complex made from anything but two numbers is forbidden");
        parts[i] = PyFloat_AsDouble(part.ptr());
        if (parts[i] == -1.0 && PyErr_Occurred()) throw PythonError{};
    }
    budget_.charge(cost::small_value);
    return {Ref::steal(PyComplex_FromDoubles(parts[0], parts[1])), cost::small_value};
}

// _codecs.encode(text, "latin1"): how protocols 0 to 2 write bytes.
Made Reader::make_encoded(Handle args) {
    if (count(args) != 2 || !is_exact(argument(args, 0), PyUnicode_Type) ||
        !is_exact(argument(args, 1), PyUnicode_Type) || utf8_view(argument(args, 1)) != "latin1")
        fail("_codecs.encode other than to latin1 is forbidden");
    const u64 size = cost::text + static_cast<u64>(PyUnicode_GET_LENGTH(argument(args, 0).ptr()));
    budget_.charge(size);
    return {Ref::steal(PyUnicode_AsLatin1String(argument(args, 0).ptr())), size};
}

// OrderedDict(): its items follow with SETITEMS.
Made Reader::make_ordered_dict(Handle args) {
    if (count(args) != 0) fail("an OrderedDict made from anything but nothing is forbidden");
    budget_.charge(cost::ordered_dict);
    return {tools_.ordered_dict(), cost::ordered_dict};
}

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
}  // namespace

// date(state): the fields are read from the state and handed to the constructor, which
// checks each one, as the state alone is not checked.
Made Reader::make_date(Handle args) {
    std::optional<std::string> state = count(args) == 1 ? state_bytes(argument(args, 0), 4) : std::nullopt;
    if (!state) fail("a date made from anything but its state is forbidden");
    budget_.charge(cost::small_value);
    return {tools_.date(byte_at(*state, 0) << 8 | byte_at(*state, 1), byte_at(*state, 2), byte_at(*state, 3)),
            cost::small_value};
}

// The state of a time or datetime, (state[, zone]): its bytes and its time zone, none or
// a timezone the file made; refused otherwise.
std::pair<std::string, Handle> Reader::timed_state(Handle args, std::size_t size, const char* refused) {
    std::optional<std::string> state =
        count(args) == 1 || count(args) == 2 ? state_bytes(argument(args, 0), size) : std::nullopt;
    Handle zone = count(args) < 2 ? tervane::none() : argument(args, 1);
    if (!state || !(zone.is_none() || zone.type().is(tools_.timezone))) fail(refused);
    budget_.charge(cost::small_value);
    return {std::move(*state), zone};
}

Made Reader::make_time(Handle args) {
    auto [s, zone] = timed_state(args, 6, "a time made from anything but its state is forbidden");
    return {tools_.time(byte_at(s, 0) & 0x7f, byte_at(s, 1), byte_at(s, 2),
                        byte_at(s, 3) << 16 | byte_at(s, 4) << 8 | byte_at(s, 5), zone,
                        kw("fold", byte_at(s, 0) >> 7)),
            cost::small_value};
}

Made Reader::make_datetime(Handle args) {
    auto [s, zone] = timed_state(args, 10, "a datetime made from anything but its state is forbidden");
    return {tools_.datetime(byte_at(s, 0) << 8 | byte_at(s, 1), byte_at(s, 2) & 0x7f, byte_at(s, 3), byte_at(s, 4),
                            byte_at(s, 5), byte_at(s, 6), byte_at(s, 7) << 16 | byte_at(s, 8) << 8 | byte_at(s, 9),
                            zone, kw("fold", byte_at(s, 2) >> 7)),
            cost::small_value};
}

Made Reader::make_timedelta(Handle args) {
    if (count(args) != 3 || !is_exact_int(argument(args, 0)) || !is_exact_int(argument(args, 1)) ||
        !is_exact_int(argument(args, 2)))
        fail("a timedelta made from anything but three integers is forbidden");
    budget_.charge(cost::small_value);
    return {tools_.timedelta(argument(args, 0), argument(args, 1), argument(args, 2)), cost::small_value};
}

Made Reader::make_timezone(Handle args) {
    const bool offset = count(args) >= 1 && argument(args, 0).type().is(tools_.timedelta);
    const bool named = count(args) == 2 && is_exact(argument(args, 1), PyUnicode_Type);
    if (!offset || (count(args) != 1 && !named))
        fail("a timezone made from anything but an offset and a name is forbidden");
    budget_.charge(cost::small_value);
    return {named ? tools_.timezone(argument(args, 0), argument(args, 1)) : tools_.timezone(argument(args, 0)),
            cost::small_value};
}

Made Reader::make_ndarray(Handle) { fail("calling numpy.ndarray is forbidden"); }

// numpy.dtype(type_text, align, copy): the type text is a kind and an item size, as
// numpy writes it; the state follows with BUILD.
Made Reader::make_dtype(Handle args) {
    const char* refused = "a dtype made from anything but its type text is forbidden";
    if (count(args) < 1 || count(args) > 3 || !is_exact(argument(args, 0), PyUnicode_Type)) fail(refused);
    const std::string_view text = utf8_view(argument(args, 0));
    const bool kind = std::string_view("biufcmMOSUV").find(text[0]) != std::string_view::npos;
    if (text.size() < 2 || text.size() > 12 || !kind ||
        !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail(refused);
    for (Py_ssize_t i = 1; i < count(args); ++i)
        if (!is_exact(argument(args, i), PyBool_Type) && !is_exact_int(argument(args, i))) fail(refused);
    budget_.charge(cost::numpy_object);
    Ref dtype = Ref::steal(PyObject_Call(tools_.dtype.ptr(), args.ptr(), nullptr));
    await_state(dtype, Kind::dtype);
    return {std::move(dtype), cost::numpy_object};
}

// numpy's array rebuild: _reconstruct(ndarray, (0,), b"b"), an empty shell; the real
// shape, dtype and data come with its state.
Made Reader::make_reconstructed(Handle args) {
    bool shell = count(args) == 3 && argument(args, 0).is(tools_.ndarray);
    if (shell) {
        Handle shape = argument(args, 1), code = argument(args, 2);
        shell = is_exact(shape, PyTuple_Type) && PyTuple_GET_SIZE(shape.ptr()) == 1 &&
                small_int(PyTuple_GET_ITEM(shape.ptr(), 0)) == 0LL &&
                ((is_exact(code, PyBytes_Type) && PyBytes_GET_SIZE(code.ptr()) == 1 &&
                  PyBytes_AS_STRING(code.ptr())[0] == 'b') ||
                 (is_exact(code, PyUnicode_Type) && utf8_view(code) == "b"));
    }
    if (!shell) fail("an array rebuilt other than from its empty shell is forbidden");
    budget_.charge(cost::numpy_object);
    Ref array = Ref::steal(PyObject_Call(tools_.reconstruct.ptr(), args.ptr(), nullptr));
    await_state(array, Kind::shell);
    return {std::move(array), cost::numpy_object};
}

// A dtype this reader made that has its state.
void Reader::require_dtype(Handle value, const char* otherwise) const {
    if (const Waiting* made = waiting(value); made != nullptr && made->kind == Kind::dtype)
        fail("a dtype without its state is forbidden");
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tools_.dtype.ptr()))) fail(otherwise);
}

// numpy's scalar rebuild: scalar(dtype, data) with the item's bytes; a record that holds
// objects comes with an array of one item, and an object with the object itself.
Made Reader::make_scalar(Handle args) {
    const char* refused = "a numpy scalar without its data is forbidden";
    if (count(args) != 2) fail(refused);
    Handle dtype = argument(args, 0), data = argument(args, 1);
    require_dtype(dtype, refused);
    const long long item_size = property_int(tools_.dtype_itemsize, dtype);
    if (property_int(tools_.dtype_flags, dtype) & has_objects_flag) {
        Ref kind = property(tools_.dtype_kind, dtype);
        if (utf8_view(kind) != "O") {
            const Waiting* made = waiting(data);
            if (!PyObject_TypeCheck(data.ptr(), reinterpret_cast<PyTypeObject*>(tools_.ndarray.ptr())) ||
                made != nullptr || property_int(tools_.array_size, data) < 1)
                fail(refused);
        }
    } else if (!is_exact(data, PyBytes_Type) || PyBytes_GET_SIZE(data.ptr()) != item_size) {
        fail(refused);
    }
    budget_.charge(cost::numpy_object + static_cast<u64>(item_size));
    return {Ref::steal(PyObject_Call(tools_.scalar.ptr(), args.ptr(), nullptr)),
            cost::numpy_object + static_cast<u64>(item_size)};
}

// numpy's array over the bytes of the file (protocol 5): _frombuffer(buffer, dtype,
// shape, order[, axis order]), a view that allocates no data of its own.
Made Reader::make_frombuffer(Handle args) {
    const char* refused = "an array over anything but bytes is forbidden";
    if (count(args) != 4 && count(args) != 5) fail(refused);
    Handle buffer = argument(args, 0), dtype = argument(args, 1), shape = argument(args, 2), order = argument(args, 3);
    if (!is_exact(buffer, PyBytes_Type) && !is_exact(buffer, PyByteArray_Type)) fail(refused);
    require_dtype(dtype, refused);
    if (property_int(tools_.dtype_flags, dtype) & has_objects_flag) fail(refused);
    if (!is_exact(shape, PyTuple_Type) || !is_exact(order, PyUnicode_Type)) fail(refused);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        std::optional<long long> n = small_int(PyTuple_GET_ITEM(shape.ptr(), i));
        if (!n || *n < 0) fail(refused);
    }
    if (count(args) == 5) {
        Handle axes = argument(args, 4);
        if (!axes.is_none() && !is_exact(axes, PyTuple_Type)) fail(refused);
        if (!axes.is_none())
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(axes.ptr()); ++i)
                if (!small_int(PyTuple_GET_ITEM(axes.ptr(), i))) fail(refused);
    }
    budget_.charge(cost::numpy_object);
    return {Ref::steal(PyObject_Call(tools_.frombuffer.ptr(), args.ptr(), nullptr)), cost::numpy_object};
}

// ---------------------------------------------------------------------------
// numpy's states.

// An array state as numpy writes it, (1, shape, dtype, is_fortran, data), for a fresh
// shell: numpy reads as many objects from a list as the shape claims, without counting,
// so the list must hold exactly that many, none of them a shell still waiting for its
// own state; the array's size is charged before numpy allocates it. Answers that size.
u64 Reader::check_array_state(Handle state) {
    const char* refused = "an array state other than numpy's own is forbidden";
    if (!is_exact(state, PyTuple_Type) || PyTuple_GET_SIZE(state.ptr()) != 5) fail(refused);
    Handle version = PyTuple_GET_ITEM(state.ptr(), 0), shape = PyTuple_GET_ITEM(state.ptr(), 1);
    Handle dtype = PyTuple_GET_ITEM(state.ptr(), 2), fortran = PyTuple_GET_ITEM(state.ptr(), 3);
    Handle data = PyTuple_GET_ITEM(state.ptr(), 4);
    if (small_int(version) != 1LL || !is_exact(shape, PyTuple_Type)) fail(refused);
    if (!is_exact(fortran, PyBool_Type) && !is_exact_int(fortran)) fail(refused);
    require_dtype(dtype, refused);
    long long items = 1;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        std::optional<long long> n = small_int(PyTuple_GET_ITEM(shape.ptr(), i));
        if (!n || *n < 0) fail(refused);
        empty = empty || *n == 0;
        if (!empty && __builtin_mul_overflow(items, *n, &items)) fail(refused);
    }
    if (empty) items = 0;
    long long data_size = 0;
    if (__builtin_mul_overflow(items, property_int(tools_.dtype_itemsize, dtype), &data_size)) fail(refused);
    if (property_int(tools_.dtype_flags, dtype) & list_pickle_flag) {
        if (!is_exact(data, PyList_Type) || PyList_GET_SIZE(data.ptr()) != items) fail(refused);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i)
            if (const Waiting* made = waiting(PyList_GET_ITEM(data.ptr(), i)); made && made->kind == Kind::shell)
                fail("an array without its state inside another array is forbidden");
    } else if (!is_exact(data, PyBytes_Type)) {
        fail(refused);
    }
    budget_.charge(cost::numpy_object + static_cast<u64>(data_size));
    return cost::numpy_object;
}

// The dtype that numpy's public constructor makes from the description in a dtype
// state (fields, subarray, date unit, byte order, metadata) for the type text.
Ref Reader::dtype_described_by(Handle type_text, Handle state) {
    const char* refused = "a dtype state other than numpy's own is forbidden";
    auto field = [&](Py_ssize_t i) { return Handle(PyTuple_GET_ITEM(state.ptr(), i)); };
    Handle endian = field(1), subarray = field(2), names = field(3), fields = field(4), item_size = field(5);
    Handle flags = field(7);
    Handle extra = PyTuple_GET_SIZE(state.ptr()) == 9 ? field(8) : tervane::none();
    Handle metadata = extra;
    Handle dtype = tools_.dtype;
    Ref described;
    if (!names.is_none()) {
        if (!is_exact(names, PyTuple_Type) || !is_exact(fields, PyDict_Type) || !is_exact_int(flags)) fail(refused);
        Ref formats = py_list(), offsets = py_list(), titles = py_list();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
            Handle name = PyTuple_GET_ITEM(names.ptr(), i);
            Ref entry = is_exact(name, PyUnicode_Type) ? item_if_present(fields, name) : Ref();
            if (!entry || !is_exact(entry, PyTuple_Type) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
                PyTuple_GET_SIZE(entry.ptr()) > 3)
                fail(refused);
            require_dtype(PyTuple_GET_ITEM(entry.ptr(), 0), refused);
            tervane::append(formats, PyTuple_GET_ITEM(entry.ptr(), 0));
            tervane::append(offsets, PyTuple_GET_ITEM(entry.ptr(), 1));
            tervane::append(titles, PyTuple_GET_SIZE(entry.ptr()) == 3 ? Handle(PyTuple_GET_ITEM(entry.ptr(), 2))
                                                              : tervane::none());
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
        if (!is_exact(subarray, PyTuple_Type) || PyTuple_GET_SIZE(subarray.ptr()) != 2) fail(refused);
        require_dtype(PyTuple_GET_ITEM(subarray.ptr(), 0), refused);
        described = dtype(subarray);
    } else if (is_exact(extra, PyTuple_Type)) {
        // A date or time: (metadata, (unit, count, 1, 1)), where numpy before 2.4 writes
        // {} for no metadata.
        if (PyTuple_GET_SIZE(extra.ptr()) != 2) fail(refused);
        metadata = no_metadata(extra) ? tervane::none() : Handle(PyTuple_GET_ITEM(extra.ptr(), 0));
        Handle unit_info = PyTuple_GET_ITEM(extra.ptr(), 1);
        if (!is_exact(unit_info, PyTuple_Type) || PyTuple_GET_SIZE(unit_info.ptr()) != 4) fail(refused);
        Handle unit = PyTuple_GET_ITEM(unit_info.ptr(), 0), unit_count = PyTuple_GET_ITEM(unit_info.ptr(), 1);
        if (!is_exact(unit, PyBytes_Type) || !is_exact_int(unit_count)) fail(refused);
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
        if (!is_exact(metadata, PyDict_Type)) fail(refused);
        described = dtype(described, kw("metadata", metadata));
    }
    return described;
}

// The file's dtype state in the form the running numpy writes for the same dtype (its
// own state, own): the flags as it keeps them, and a date's empty metadata as it writes
// it. A state in another version's form can fail in numpy's setter, lose the flag of an
// aligned struct, or leave a dtype whose metadata cannot be read.
Ref in_running_form(Handle state, Handle own) {
    Ref items = Ref::steal(PySequence_List(state.ptr()));
    items.set_item(py_int(7), PyTuple_GET_ITEM(own.ptr(), 7));
    if (PyList_GET_SIZE(items.ptr()) == 9 && PyTuple_GET_SIZE(own.ptr()) == 9 &&
        no_metadata(PyList_GET_ITEM(items.ptr(), 8)) && no_metadata(PyTuple_GET_ITEM(own.ptr(), 8)))
        items.set_item(py_int(8), PyTuple_GET_ITEM(own.ptr(), 8));
    return Ref::steal(PyList_AsTuple(items.ptr()));
}

// A dtype state for a fresh dtype: numpy's setter takes flags, sizes and offsets as
// given, so the state must be the very one numpy writes (in any of its versions) for
// the dtype its own constructor makes from the description. Answers the state for the
// fresh dtype to take, in the running numpy's form.
Ref Reader::checked_dtype_state(Handle fresh, Handle state) {
    const char* refused = "a dtype state other than numpy's own is forbidden";
    if (!is_exact(state, PyTuple_Type) || PyTuple_GET_SIZE(state.ptr()) < 8 || PyTuple_GET_SIZE(state.ptr()) > 9)
        fail(refused);
    Ref written = comparable_dtype_state(state);
    Ref fresh_reduced = tools_.dtype_reduce(fresh);
    Ref fresh_arguments = Ref::borrow(PyTuple_GET_ITEM(fresh_reduced.ptr(), 1));
    // The common case: the state of the dtype as its type text makes it.
    if (PyTuple_GET_SIZE(fresh_reduced.ptr()) == 3) {
        Handle own = PyTuple_GET_ITEM(fresh_reduced.ptr(), 2);
        if (same_state(comparable_dtype_state(own), written)) return in_running_form(state, own);
    }
    Ref described;
    try {
        described = dtype_described_by(PyTuple_GET_ITEM(fresh_arguments.ptr(), 0), state);
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception) || error_matches(tools_.unpickling_error.ptr())) throw;
        PyErr_Clear();
        fail(refused);
    }
    Ref reduced = tools_.dtype_reduce(described);
    if (PyTuple_GET_SIZE(reduced.ptr()) != 3 || !same_state(PyTuple_GET_ITEM(reduced.ptr(), 1), fresh_arguments) ||
        !same_state(comparable_dtype_state(PyTuple_GET_ITEM(reduced.ptr(), 2)), written))
        fail(refused);
    return in_running_form(state, PyTuple_GET_ITEM(reduced.ptr(), 2));
}

}  // namespace

Ref gather_tools(Handle pickle, Handle numpy) {
    Ref builtins = import_module("builtins"), datetime = import_module("datetime");
    Ref multiarray = numpy_internal("multiarray"), numeric = numpy_internal("numeric");
    Ref dtype = numpy.attr("dtype"), ndarray = numpy.attr("ndarray");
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
    };
    static_assert(std::size(held) == std::size(tool_fields));
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(held))));
    for (std::size_t i = 0; i < std::size(held); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), held[i].new_reference());
    return tuple;
}

Ref read(Handle gathered, Handle file, long long size) {
    const Tools tools = tools_from(gathered);
    try {
        Reader reader(tools, file, size < 0 ? std::nullopt : std::optional<u64>(static_cast<u64>(size)));
        return reader.load();
    } catch (const PythonError&) {
        // An allocation refused by the system says no more than MemoryError().
        if (!error_matches(PyExc_MemoryError)) throw;
        Ref error = fetch_error();
        if (Ref args = error.attr(TERVANE_NAME("args")); args.truthy()) {
            restore_error(std::move(error));
            throw;
        }
        raise_error(PyExc_MemoryError, "not enough memory to read the file");
    }
}

}  // namespace tervane::analysis::result_file
