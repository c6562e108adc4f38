// The reader of result files: pickle's opcodes (protocols 0 to 5), run by the package
// itself under a budget, making only the values a result holds.
//
// The centre is the table of opcodes over one loop (reader.cpp). The steps that make
// values for the globals a file may call live beside it: numpy's values in
// numpy_values.cpp, the others in values.cpp. The file is read by source.cpp, and what
// values cost is counted by budget.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/result_file/budget.hpp"
#include "analysis/result_file/result_file.hpp"
#include "analysis/result_file/source.hpp"

namespace tervane::analysis::result_file {

// The objects the reader makes values with, gathered by gather_tools() into one tuple
// in the order of tool_fields (result_file.cpp) and read back by tools_from().
struct Tools {
    Handle unpickling_error;
    // The globals a file may name.
    Handle set, frozenset, bytes, bytearray, complex, encode, ordered_dict;
    Handle date, time, datetime, timedelta, timezone;
    Handle ndarray, dtype, reconstruct, scalar, frombuffer;
    Handle string_dtype;  // numpy 2's maker of StringDType (None under numpy 1)
    // numpy's own steps on the values the reader made, taken from their types.
    Handle generic, array_setstate, array_size, dtype_setstate, dtype_reduce, dtype_itemsize, dtype_flags,
        dtype_kind, dtype_byteorder, newbyteorder;
    // The module that keeps the registry of extension codes.
    Handle copyreg;
    // The shape of an array as numpy made it.
    Handle array_shape;
};
Tools tools_from(Handle gathered);

// A stack or memo entry: the value, what walking it costs as a holder sees it, how
// deep it nests, and what the reader must know of it besides. A value made by a global
// whose walk changes when it gets its state (numpy's) has its cost in the reader's
// table of made values instead.
//
// A container's entry counts its items as they come, and the memo's entry of the same
// container follows it. That is the container's final cost as long as no container gets
// items after it was reached again through the memo or DUP: a holder that took it in then
// holds it whole, and no cycle can have formed (a cycle needs a container reached again
// while it still gets items). Otherwise the walk at the end measures the values in their
// final shape.
struct Slot {
    Ref value{};
    u64 cost = 0;
    u32 tag = 0;   // a dict's or set's number for counting shared hashes, or made_tag
    u32 memo = 0;  // on the stack: 1 + the memo index that holds the same container, or 0
    std::uint16_t depth = 0;
    std::uint16_t flags = 0;
};
constexpr u32 made_tag = UINT32_MAX;
namespace slot_flag {
constexpr std::uint16_t mutable_container = 1;  // a list, dict, set or OrderedDict
constexpr std::uint16_t holds_global = 2;       // a type or function the file named, or a value holding one
constexpr std::uint16_t array_shell = 4;        // numpy's array shell, which may still wait for its state
// A container that got items after it was reached again: its count stopped there, and
// the walk at the end measures it.
constexpr std::uint16_t unmeasured = 8;
// What numpy's array of a list or tuple meets in the value (a text or bytes, one of more
// than text_leaf_chars characters, an array's items), through the lists and tuples it
// holds: the room such an array gives every item beside a long text, or beside a text
// and an array, is for the walk at the end to measure.
constexpr std::uint16_t leaf_text = 16;
constexpr std::uint16_t leaf_long_text = 32;
constexpr std::uint16_t leaf_array = 64;
constexpr std::uint16_t leaves = leaf_text | leaf_long_text | leaf_array;
// A list that holds itself alone: anything it gets more is for the walk at the end.
constexpr std::uint16_t holds_itself = 128;
// A text's or bytes' flags.
inline std::uint16_t text_leaf(u64 characters) {
    return characters > text_leaf_chars ? leaf_text | leaf_long_text : leaf_text;
}
}  // namespace slot_flag

// Exact types, and the arguments a file gives a global, one by one.
inline bool is_exact(Handle value, PyTypeObject& type) { return Py_IS_TYPE(value.ptr(), &type); }
inline bool is_exact_int(Handle value) { return is_exact(value, PyLong_Type); }
inline Handle argument(Handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
inline Py_ssize_t argument_count(Handle args) { return PyTuple_GET_SIZE(args.ptr()); }

// A value that holds no other.
inline Slot atom(Ref value, u64 cost) { return Slot{.value = std::move(value), .cost = cost}; }
// A text or bytes of that many characters.
inline Slot text_atom(Ref value, u64 cost, u64 characters) {
    return Slot{.value = std::move(value), .cost = cost, .flags = slot_flag::text_leaf(characters)};
}
// A bytearray, which numpy's array of a list takes as an array of its bytes.
inline Slot bytearray_atom(Ref value, u64 size) {
    return Slot{.value = std::move(value), .cost = bytearray_work(size), .flags = slot_flag::leaf_array};
}
// A new, empty list, dict, set or OrderedDict; dicts and sets carry their number.
inline Slot empty_container(Ref value, u32 number = 0) {
    return Slot{.value = std::move(value), .cost = work::dict, .tag = number, .depth = 1,
                .flags = slot_flag::mutable_container};
}

// The memo: indices as a file writes them, densely from 0 in practice, in blocks that
// never move, each twice the one before (a small file allocates little); an index far
// beyond the others goes to a map, so that a large index costs no memory.
class Memo {
public:
    void put(u64 index, Slot slot, Budget& budget) {
        // The next index, as MEMOIZE and most writers give it, where its block has room:
        // the slot is made in its place at once.
        if (index == built_ && index < dense_ && sparse_.empty()) [[likely]] {
            new (&dense_slot(index)) Slot(std::move(slot));
            ++built_;
            ++count_;
            return;
        }
        put_elsewhere(index, std::move(slot), budget);
    }
    Slot* get(u64 index) {
        return const_cast<Slot*>(static_cast<const Memo*>(this)->get(index));
    }
    const Slot* get(u64 index) const {
        if (index < built_) {
            const Slot& slot = dense_slot(index);
            if (slot.value) return &slot;
        }
        return sparse_.empty() ? nullptr : sparse_get(index);
    }
    // How many entries it holds: the index MEMOIZE gives the next one.
    u64 count() const { return count_; }
    void clear();

    Memo() = default;
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;
    ~Memo() { clear(); }

private:
    // Block k holds first_block << k slots, from index first_block * (2**k - 1) on.
    static constexpr unsigned first_bits = 8;
    static constexpr u64 first_block = u64{1} << first_bits;
    const Slot& dense_slot(u64 index) const {
        const u64 blocks_before = (index >> first_bits) + 1;
        const unsigned k = 63 - static_cast<unsigned>(__builtin_clzll(blocks_before));
        return blocks_[k].get()[index - ((u64{1} << (k + first_bits)) - first_block)];
    }
    Slot& dense_slot(u64 index) { return const_cast<Slot&>(static_cast<const Memo*>(this)->dense_slot(index)); }
    const Slot* sparse_get(u64 index) const;
    void put_elsewhere(u64 index, Slot slot, Budget& budget);
    void extend(u64 size, Budget& budget);  // dense_ to at least size
    // A block's room is written first when a slot in it is made, in order of index, so
    // that a block is not written twice (once empty, once filled) on its way out of the
    // cache.
    struct Room {
        void operator()(Slot* room) const { ::operator delete(room); }
    };
    std::vector<std::unique_ptr<Slot, Room>> blocks_;
    u64 dense_ = 0;  // indices below it have room in blocks_
    u64 built_ = 0;  // indices below it hold slots, empty or not
    std::unordered_map<u64, Slot> sparse_;
    u64 count_ = 0;
};

// Payloads shorter than this are copied whole, with no check of text as they land.
constexpr u64 short_payload = u64{64} << 10;

class Reader;
using Step = void (Reader::*)();
using Maker = Slot (Reader::*)(Handle args);

// A global a file may name, and how the reader makes a value when the file calls it.
struct Global {
    std::string_view module, name;
    Handle Tools::*object;
    Maker make;
};

class Reader {
public:
    Reader(const Tools& tools, Handle file, std::optional<u64> size);

    // The file's value, measured in its final shape; the memory its key listing takes
    // is charged too.
    Ref load();
    // What the load counted: the units of the value's walk, and the bytes charged.
    Count count() const { return Count{.units = units_, .reach = reach_, .bytes = budget_.charged()}; }
    // When a load fails: empties the arrays of objects it made, so that freeing them
    // does not recurse through arrays nested in arrays.
    void drop_made() noexcept;

    // How each global makes its value from the arguments a file gives (values.cpp and
    // numpy_values.cpp).
    Slot make_set(Handle args);
    Slot make_frozenset(Handle args);
    Slot make_bytes(Handle args);
    Slot make_bytearray(Handle args);
    Slot make_complex(Handle args);
    Slot make_encoded(Handle args);
    Slot make_ordered_dict(Handle args);
    Slot make_date(Handle args);
    Slot make_time(Handle args);
    Slot make_datetime(Handle args);
    Slot make_timedelta(Handle args);
    Slot make_timezone(Handle args);
    Slot make_ndarray(Handle args);
    Slot make_dtype(Handle args);
    Slot make_reconstructed(Handle args);
    Slot make_scalar(Handle args);
    Slot make_frombuffer(Handle args);
    Slot make_string_dtype(Handle args);

    // The opcodes (reader.cpp).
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
    [[noreturn]] void fail(const char* text) const { budget_.refuse(text); }
    [[noreturn]] void fail(Handle text) const { budget_.refuse(text); }
    [[noreturn]] void truncated() const { fail("pickle data was truncated"); }
    [[noreturn]] void underflow() const {
        fail(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
    }

    // The stack.
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t marker();
    Slot pop();
    void push(Slot slot) {
        budget_.make_room(stack_);
        if (stack_.size() == stack_.capacity()) __builtin_unreachable();
        stack_.push_back(std::move(slot));
    }
    // slot may not lie in the stack: making room may move the stack.
    void push_again(const Slot& slot) {
        budget_.make_room(stack_);
        if (stack_.size() == stack_.capacity()) __builtin_unreachable();
        Slot& again = stack_.emplace_back(slot);
        if (again.flags & (slot_flag::mutable_container | slot_flag::array_shell)) {
            // The container reached last, reached again: its count waits beside the table.
            if (again.value.ptr() == pending_ && (again.flags & slot_flag::mutable_container))
                ++pending_reaches_;
            else
                reached_again(again);
        }
    }
    [[gnu::noinline]] void reached_again(Slot& again);
    [[gnu::noinline]] void note_reached(PyObject* container);
    [[gnu::noinline]] void shell_reached(Slot& again);
    void push_atom(Ref value, u64 cost) {
        budget_.make_room(stack_);
        if (stack_.size() == stack_.capacity()) __builtin_unreachable();
        stack_.push_back(atom(std::move(value), cost));
    }
    void push_number(Ref value) { push_atom(std::move(value), work::machine_int); }
    void push_text(Ref value, u64 cost, u64 characters) {
        if (PyUnicode_CheckExact(value.ptr())) widest_ = std::max<int>(widest_, PyUnicode_KIND(value.ptr()));
        budget_.make_room(stack_);
        if (stack_.size() == stack_.capacity()) __builtin_unreachable();
        stack_.push_back(text_atom(std::move(value), cost, characters));
    }
    // A new dict or set: its number for counting shared hashes.
    u32 new_container();

    // What a holder of the value in slot sees of it: its cost, depth and flags. A dtype
    // still waiting for its state may not be held.
    struct Held {
        u64 cost;
        u32 depth;
        std::uint16_t flags;
    };
    Held held(const Slot& slot) const;
    // What the items stack_[from:] add to a holder: their costs, one level more than the
    // deepest of them, and their flags (those of numpy's leaves for a list or tuple).
    Slot items_of(std::size_t from, bool sequence, PyObject* holder = nullptr) const;
    // Whether target, which gets the items stack_[from:], was reached again where it may
    // be held elsewhere; or is an empty list that gets itself alone.
    enum class Reached { not_again, elsewhere, list_of_itself };
    Reached reached(const Slot& target, std::size_t from);
    // The items stack_[from:] go into the value of target.
    void grow(Slot& target, std::size_t from);
    // A list or tuple whose leaves numpy's array of it may give more room than their
    // costs hold needs the walk at the end.
    void note_leaves(std::uint16_t flags) {
        if ((flags & slot_flag::leaf_text) && (flags & (slot_flag::leaf_long_text | slot_flag::leaf_array)))
            walk_needed_ = true;
    }
    // target got items: the memo's entry of it follows.
    void changed(const Slot& target);
    // The cost and depth of a value that is not on the stack (a dtype's metadata), walked.
    Walk::Visit measure(Handle value);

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
    void make_tuple(std::size_t from) { make_sequence(from, false); }
    void top_tuple(std::size_t n);
    Slot* receiver(std::size_t x);
    void add_to_list(std::size_t x);
    void set_items(std::size_t x);
    void insert(Handle dict, u32 container, const Slot& key, Handle value);
    Py_hash_t count_key(u32 container, Handle key, u64 cost);
    void put(u64 index);
    void get(long long index) {
        const Slot* found = index < 0 ? nullptr : memo_.get(static_cast<u64>(index));
        if (found == nullptr) [[unlikely]]
            not_in_memo(index);
        push_again(*found);
    }
    [[noreturn, gnu::noinline]] void not_in_memo(long long index) const;
    void push_global(Handle module, Handle name);
    void call(Slot callable, Slot args);
    void extension(long long code);
    void push_decoded(Ref text, u64 size);
    Slot made_set(Handle args, bool frozen);
    std::pair<std::string, Handle> timed_state(Handle args, std::size_t size, const char* refused);
    Slot timed(Ref value, Handle zone);
    bool is_global(Handle value) const;

    // numpy's values (numpy_values.cpp).
    MadeValue* made(Handle value) const { return made_.find(value.ptr()); }
    Slot remember(MadeValue value);
    MadeValue& require_dtype(Handle value, const char* otherwise);
    void build_dtype(Handle fresh, Handle state);
    void build_array(Handle shell, Handle state);
    void price_array(MadeValue& array, const MadeValue& type);
    Ref checked_dtype_state(Handle fresh, Handle state);
    Ref dtype_described_by(Handle type_text, Handle state);
    bool immutable(Handle value);
    bool same_state(Handle a, Handle b);
    void check_layout(Handle state);
    const MadeValue& dtype_record(Handle dtype, u32 level);
    void measure_dtype(MadeValue& dtype, u32 level);
    void text_spans(Handle dtype, u64 offset, std::vector<TextSpan>& spans);
    void own_text_spans(const MadeValue& dtype, std::vector<TextSpan>& spans);
    const TextLayout& text_layout(MadeValue& dtype);
    void check_text(MadeValue& dtype, const char* data, u64 items);
    TextMask text_mask(const TextLayout& layout, u64 items);
    std::optional<TextMask> mixed_text_mask(const TextLayout& layout, u64 items);
    TextAsRead text_as_read(MadeValue& dtype, const char* data, u64 size);
    // The dtype of the array whose state the value read next completes, when it has text.
    MadeValue* text_array_in_progress() const;
    // The built dtype of the array whose state the value read next completes.
    MadeValue* array_in_progress() const;
    // n bytes into `into`, checked as they are read where an array's text is due.
    void read_payload(Handle made, char* into, u64 n);
    // What numpy's getter gives for one item of a dtype of records that hold objects,
    // found once for each dtype (numpy_values.cpp).
    struct ItemForm {
        enum class Kind : std::uint8_t {
            anything, boolean, integer, real, complex, text, bytes, date, duration, scalar, record, subarray
        };
        Kind kind = Kind::anything;
        const MadeValue* dtype = nullptr;  // a numpy scalar's dtype: its kind and item size
        Ref base, shape;                   // a subarray's dtype and shape
        ObjectTable<bool> equal_bases;     // array dtypes found equal to base, each compared once
        std::vector<ItemForm*> fields;     // a record's, each the form of its dtype
    };
    ItemForm& item_form(Handle dtype, u32 level);
    bool fits(ItemForm& form, Handle value);

    const Tools& tools_;
    Budget budget_;
    Source source_;
    std::vector<Slot> stack_;
    std::vector<std::size_t> marks_;
    Memo memo_;
    int protocol_ = 0;
    u32 containers_ = 0;
    u64 units_ = 0;  // what the load counted of its value
    u64 reach_ = 0;  // of which its walk at every reach
    // The widest character of the texts made, in bytes: what a text holding their repr
    // takes a character.
    int widest_ = PyUnicode_1BYTE_KIND;
    bool sets_ = false;  // whether a set or frozenset was made
    // Whether the values must be walked at the end: a container got items after it was
    // reached again, or an array holds objects.
    bool walk_needed_ = false;
    // The containers reached again (through the memo or DUP), but the last of them, which
    // waits with how often it was reached.
    ObjectTable<bool> reached_;
    PyObject* pending_ = nullptr;
    u64 pending_reaches_ = 0;
    MadeValues made_;
    // Tuples of dtype metadata found to hold only texts, numbers and tuples of them, held,
    // so that no other object takes their address.
    ObjectTable<Ref> immutable_;
    ObjectTable<ItemForm> forms_;  // by dtype
    Collisions collisions_;
    // Bytes last checked for the text of items of that dtype (as they were read, or as an
    // array's state or a scalar took them), which an array or scalar made of them again
    // needs no second check of; held, so that no later bytes take their address.
    struct {
        Ref data;
        const MadeValue* dtype = nullptr;
    } checked_;
    // A long payload read with no array due, and which of its 4-aligned words lie beyond
    // Unicode: none before block `from`, those up to block `to` marked in bits from
    // `from` on (beyond_bits), and the rest unknown.
    struct {
        Ref data;
        u64 from = 0, to = 0;
        std::unique_ptr<u64[]> bits;
    } payload_;
};

// What a result file may name (reader.cpp).
extern const Global globals[];
extern const std::size_t global_count;

}  // namespace tervane::analysis::result_file
