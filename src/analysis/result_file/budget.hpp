// The reader's accounts: the memory a file may make it allocate, the work that any
// later use of the values may cost, the hashes keys share, and the final walk that
// measures the values in their final shape.
//
// A file of n bytes may make the reader allocate 64 n bytes and 64 MiB besides, and
// its values may cost as many units to use: a unit prints at most 8 characters, takes at
// most 8 bytes of memory or makes at most one object in any ordinary use of the values
// (repr and str, pickles and deep copies, numpy's arrays of lists, comparisons and
// hashes; for numpy's values also tolist(), iteration and copies, numpy_costs.hpp).
// Each reach of a value counts what that use does with it, a value reached again counted
// again and a reference back into a value the walk is still inside (a cycle) once; what
// a deep copy or a pickle does once for each object counts once for each object made.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/result_file/numpy_costs.hpp"
#include "analysis/result_file/text_check.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::result_file {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 budget_per_file_byte = 64;
constexpr u64 budget_allowance = u64{64} << 20;

// Nesting deeper than this is refused: hashing, comparing, printing and freeing nested
// values recurse, and no result file comes near it. An atom is at depth 0, a container
// one level deeper than the deepest value it holds.
constexpr u32 deepest = 1000;
// numpy compares arrays that hold objects by comparing their items, with no check of the
// interpreter's recursion limit: 363 of them nested in each other overflow the C stack of
// CPython 3.10. They may nest this deep.
constexpr u32 deepest_objects = 100;

// Sums and products of costs stop at the largest value instead of wrapping.
inline u64 add(u64 a, u64 b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline u64 times(u64 a, u64 b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// What values take in memory, charged before they are made: generous estimates of
// what the interpreter allocates for them, with the garbage collector's header and
// the spare room of growing tables.
namespace memory {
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
constexpr u64 record = 96;          // an entry of one of the reader's own tables
constexpr u64 made_record = 256;    // what the reader keeps of a value it made (MadeValue)
}  // namespace memory

// What a use that prints n characters of repr or str takes: a text of a byte a
// character, and the text of the value holding it, which copies it in and grows by a
// quarter, 2.25 bytes a character in all; in units of eight bytes. CPython widens a whole
// text to its widest character: where the file's texts hold characters of two or four
// bytes, the count is scaled to that (printed_scale).
constexpr u64 printed(u64 characters) {
    return characters > (UINT64_MAX - 31) / 9 ? UINT64_MAX : (9 * characters + 31) / 32;
}
// The scale of a count whose texts are at most `width` bytes a character: a value holding
// a text of n characters of 4 bytes prints 9 bytes a character (the text, and the text
// of its holder), of 2 bytes 4.5. repr of a set copies its text twice more than a list's
// does (the repr of a list of its members, a slice of it, its own), 4.5 bytes a character
// where every character takes one byte.
constexpr u64 printed_scale(int width, bool sets) { return width >= 4 ? 4 : width == 2 || sets ? 2 : 1; }

// What each reach of a value costs a walk, in units of 8 bytes (so that no unit moves
// more than 8 bytes, makes more than one object or prints more than 8 characters): its
// text in repr and str with the ", " that follows it in its holder, what numpy's array
// of a list that holds it makes of it (beside a text of up to 64 characters, a number
// becomes a text of 21 to 64 characters, four bytes each), and a copy of an array's
// data; at least about half the time its costliest walk took on CPython 3.11 in units of
// a small int's. What a deep copy or a pickle takes of an object once is in `once` below;
// numpy's weights are in numpy_costs.hpp.
namespace work {
constexpr u64 word = printed(5 + 2);          // None, True, False, "[...]" for a value a cycle leads back to
// An int of up to 64 bits: at most 22 characters of repr, and a text of 21 in numpy's
// array of a list that holds a text too.
constexpr u64 machine_int = 84 / 8 + 1;
constexpr u64 list = 32 / 8;                  // a list itself: numpy's array of it takes 32 bytes for it
constexpr u64 tuple = 32 / 8;
constexpr u64 dict = printed(2 + 2);
constexpr u64 set_value = printed(13 + 2);    // "frozenset({})", "OrderedDict()"
constexpr u64 ordered_entry = printed(4);     // an OrderedDict's entry besides its key and value: "(", ", ", ")"
constexpr u64 float_value = 4 * 32 / 8;       // 26 characters of repr; a text of 32 in numpy's array
constexpr u64 complex_value = 4 * 64 / 8;     // 54 characters of repr; a text of 64 in numpy's array
// A date, time, datetime, timedelta or timezone of a fixed offset:
// "datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, fold=1, tzinfo=datetime.timezone(...))",
// whose repr holds the texts of its zone and the zone's offset while it copies them into
// its own: 5 bytes a character.
constexpr u64 small_value = (5 * 135 + 7) / 8;
// A numpy scalar of a number, a date or a duration: "np.complex128(...)" of two floats,
// which numpy's array of a list makes a text of 64 characters; numpy's == of two dates or
// durations brings them to one unit first, 730 bytes on numpy 2.2.
constexpr u64 numpy_scalar = 768 / 8;
// Each level of nesting that repr and str are inside holds what it has printed so far:
// about 100 bytes on CPython 3.12.
constexpr u64 level = 128 / 8;
}  // namespace work

// What a use that meets each object once (copy.deepcopy, pickle.dumps) costs of an object
// the reader made, in units of 8 bytes, beside what each reach of it costs (work below):
// the copy and its entry in the copy's memo, the entry in the pickler's memo and what the
// pickler makes of the object and keeps there until it ends (a reduction's arguments,
// the text of bytes at protocols 0 to 2).
namespace once {
// Pickle's memo and a deep copy's grow in steps, fourfold: an object they keep takes up
// to 160 bytes of them, what the pickler writes of it included.
constexpr u64 memo_entry = 20;
constexpr u64 text = memo_entry;    // a str
constexpr u64 bytes = 60;           // bytes or a bytearray besides its bytes (of_bytes)
constexpr u64 list = 24;            // a list's copy, with its entry in the copy's memo: 187 bytes
constexpr u64 list_item = 2;
constexpr u64 tuple = 30;           // a tuple's copy where it holds a value that is copied
constexpr u64 dict = 24;
constexpr u64 dict_entry = 20;      // a dict grows by doubling while it is copied
constexpr u64 set = 100;            // a set's copy and its reduction, a list of its members
constexpr u64 set_entry = 20;
constexpr u64 ordered_dict = 30;
constexpr u64 ordered_entry = 20;   // an OrderedDict's items are pickled as pairs
constexpr u64 complex_value = 32;
constexpr u64 small_value = 75;     // a date, time, datetime, timedelta or timezone: 600 bytes at protocol 0
constexpr u64 numpy_object = 100;   // a numpy scalar, dtype or array besides its data: 620 bytes at protocol 0
constexpr u64 numpy_date = 360;     // a numpy scalar of a date or duration, whose dtype is reduced with it: 2.8 KB
// A dtype, whose deep copy goes through its state, a tuple of tuples: 7.2 KB for a date's
// on CPython 3.10.
constexpr u64 dtype = 300;
// Each level of a value's nesting, which copy.deepcopy recurses through with Python
// frames of its own: 1.2 to 1.5 KB a level on CPython 3.10, which allocates a frame
// object for each call.
constexpr u64 deep_copy_level = 190;
// Protocols 0 to 2 write each byte of bytes, and so of an array's data, as up to six
// characters (\u0000), through a text of the bytes and its encoding: 17 bytes of memory a
// byte, in eighths of a unit.
constexpr u64 eighths_per_byte = 17;
inline u64 of_bytes(u64 n) { return n / 8 * eighths_per_byte + (n % 8 * eighths_per_byte + 7) / 8; }
}  // namespace once

// The reasons of the refusals that come from the accounts.
namespace refusal {
inline constexpr char memory[] = "the file claims more memory than its size allows";
inline constexpr char work[] = "the file's values take more work to walk than its size allows";
inline constexpr char collisions[] = "the file's keys share their hashes beyond what its size allows";
inline constexpr char depth[] = "the file nests values more than 1000 levels deep";
inline constexpr char objects_depth[] = "the file nests arrays of objects more than 100 levels deep";
inline constexpr char listing[] = "the listing of the file's keys takes more memory than its size allows";
inline constexpr char global[] = "a type or function among the file's values is forbidden";
inline constexpr char unbuilt_dtype[] = "a dtype without its state is forbidden";
}  // namespace refusal

// The memory a file may still make the reader allocate, and the work the reader may
// still do on its values while it loads them (hashing and comparing keys).
class Budget {
public:
    Budget(u64 limit, Handle error) : limit_(limit), memory_(limit), work_(limit), once_(limit), error_(error) {}

    u64 limit() const { return limit_; }
    u64 charged() const { return limit_ - memory_; }
    // The units of the objects made (once() below).
    u64 made_once() const { return limit_ - once_; }

    void charge(u64 bytes, const char* reason = refusal::memory) {
        if (bytes > memory_) refuse(reason);
        memory_ -= bytes;
    }
    void spend(u64 units, const char* reason = refusal::work) {
        if (units > work_) refuse(reason);
        work_ -= units;
    }
    // What a use that meets each object once costs of an object the reader made:
    // copy.deepcopy and pickle.dumps keep a memo of each object they meet and copy or
    // write it once, however often it is reached. Every object made counts, whether the
    // value holds it at the end or not; a value's walk adds what each reach costs.
    void once(u64 units) {
        if (units > once_) refuse(refusal::work);
        once_ -= units;
    }
    // The work of walking one value, which no value may exceed.
    u64 walkable(u64 cost) const {
        if (cost > limit_) refuse(refusal::work);
        return cost;
    }
    u32 nestable(u32 depth) const {
        if (depth > deepest) refuse(refusal::depth);
        return depth;
    }

    // v.push_back() with room for one more, the room charged first.
    template <class T>
    void make_room(std::vector<T>& v) {
        if (v.size() == v.capacity()) [[unlikely]]
            grow_room(v);
    }

    [[noreturn]] void refuse(const char* reason) const { raise_error(error_.ptr(), reason); }
    [[noreturn]] void refuse(Handle reason) const { raise_error(error_.ptr(), reason); }

private:
    template <class T>
    [[gnu::noinline]] void grow_room(std::vector<T>& v) {
        const std::size_t room = std::max<std::size_t>(16, v.capacity() * 2);
        charge(room * sizeof(T));
        v.reserve(room);
    }

    u64 limit_, memory_, work_, once_;
    Handle error_;
};

// The work of walking an exact int.
u64 int_cost(Handle value);

// The work of walking a text or bytes of n bytes (for a text, of its characters as
// stored, or of its UTF-8): repr prints up to 4 characters a byte (\x00), and quotes;
// and at least a text of 64 characters in numpy's array of a list that holds it beside
// texts of up to that many (text_leaf_chars).
inline u64 text_work(u64 bytes) { return std::max<u64>(4 * 64 / 8, printed(add(5, times(4, bytes)))); }
// A bytearray of n bytes: "bytearray(b'...')"; numpy's array of a list that holds it
// takes 460 bytes for it while it runs.
inline u64 bytearray_work(u64 bytes) { return std::max<u64>(460 / 8, add(text_work(bytes), printed(11))); }

// A number, a text or bytes: the commonest values that hold no other.
inline bool is_plain(PyTypeObject* type) {
    return type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBytes_Type;
}

// The work of walking a value that holds no other: a number, a text, bytes, None, a
// date or time. Types and functions (globals a file named) are no such value.
u64 atom_cost(Handle value, const Budget& budget);

// A table from objects to what the reader keeps of them: open addressing over the
// objects' addresses, the values in blocks that never move, so that a pointer to one
// stays good while others are added.
template <class V>
class ObjectTable {
public:
    V* find(PyObject* key) const {
        if (size_ == 0) return nullptr;
        for (std::size_t at = slot(key);; at = (at + 1) & (capacity_ - 1)) {
            const Entry& entry = entries_[at];
            if (entry.key == key) return entry.value;
            if (entry.key == nullptr) return nullptr;
        }
    }
    bool contains(PyObject* key) const { return find(key) != nullptr; }

    // key's value, and whether it was added now (default made) rather than found.
    std::pair<V*, bool> try_emplace(PyObject* key) {
        if (V* found = find(key)) return {found, false};
        if (2 * (size_ + 1) > capacity_) grow();
        std::size_t at = slot(key);
        while (entries_[at].key != nullptr) at = (at + 1) & (capacity_ - 1);
        V* value = &values_.emplace_back();
        entries_[at] = Entry{key, value};
        ++size_;
        return {value, true};
    }

    template <class F>
    void for_each(F&& f) {
        for (V& value : values_) f(value);
    }

private:
    struct Entry {
        PyObject* key = nullptr;
        V* value = nullptr;
    };
    // Objects made one after another lie near each other, and are added and looked up
    // in that order: the objects of one 4 KiB of memory have their entries in one run
    // of 256 (a key's address within it its place there), and the runs are spread over
    // the table by the rest of the address, so that no stride of addresses crowds them.
    std::size_t slot(PyObject* key) const {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(key) >> 4;
        if (bits_ <= 8)
            return static_cast<std::size_t>(address * 0x9e3779b97f4a7c15ULL >> (64 - bits_));
        const std::size_t run = static_cast<std::size_t>((address >> 8) * 0x9e3779b97f4a7c15ULL >> (72 - bits_));
        return run << 8 | (address & 0xff);
    }
    void grow() {
        const unsigned bits = capacity_ == 0 ? 6 : bits_ + 1;
        std::unique_ptr<Entry[], Free> old = std::move(entries_);
        const std::size_t old_capacity = capacity_;
        // Zeroed by calloc, which a large table gets as fresh pages, zero already.
        void* room = std::calloc(std::size_t{1} << bits, sizeof(Entry));
        if (room == nullptr) throw std::bad_alloc();
        entries_.reset(static_cast<Entry*>(room));
        capacity_ = std::size_t{1} << bits;
        bits_ = bits;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].key == nullptr) continue;
            std::size_t at = slot(old[i].key);
            while (entries_[at].key != nullptr) at = (at + 1) & (capacity_ - 1);
            entries_[at] = old[i];
        }
    }
    std::deque<V> values_;
    struct Free {
        void operator()(Entry* entries) const { std::free(entries); }
    };
    std::unique_ptr<Entry[], Free> entries_;
    std::size_t capacity_ = 0, size_ = 0;
    unsigned bits_ = 0;
};

struct MadeValue;
using MadeValues = ObjectTable<MadeValue>;

// The zone the reader made and remembered that a time or datetime is in, if any.
const MadeValue* named_zone(Handle value, const MadeValues& made);

// Whether a file can choose the hash of a key of this kind so that many keys share
// it. Texts, bytes, dates and times without a zone hash with the interpreter's salt,
// ints below 2**61 - 1 in size have distinct hashes (but -1 and -2), and at most a few
// hundred floats share any hash (a float m * 2**e hashes as m rotated by e in 61 bits,
// and m has 53).
bool hash_is_chosen(Handle key);

// What numpy's array of a list or tuple meets of a value it holds: the items it gives
// (the value itself; a list's or tuple's, through the lists and tuples they hold; an
// array's), the longest text among them in characters (numpy's array of texts gives
// every item the room of the longest), whether an array's items are among them (numbers
// beside a text become texts), and what the value's cost holds for such an array of it
// already.
struct Leaves {
    u64 count = 1, text = 0, extra = 0;
    bool array = false;
};
// Beyond this many characters, a text makes the items beside it in numpy's array take
// more than each one's own cost holds: every item costs at least a text of 64
// characters in four bytes each (text_work, work::machine_int and the others).
constexpr u64 text_leaf_chars = 64;

// What the reader knows of a value it made by calling a global whose walk its type
// alone does not tell (numpy's values, named time zones, frozensets that hold others):
// what walking it costs of its own, and what it holds that a walk visits too.
struct MadeValue {
    enum class State : std::uint8_t { waiting_dtype, waiting_shell, done };
    Ref object;
    // What it holds, as a tuple: an object array's items, a record scalar's array;
    // empty for values that hold no Python objects.
    Ref held;
    // An array's or scalar's dtype; an array of objects is emptied with it when a load
    // fails.
    Ref dtype;
    u64 own_cost = numpy_work::array_print;  // the value itself, besides what it holds
    u64 cost = numpy_work::array_print;      // with what it held when it was made
    u32 own_depth = 0;
    u32 depth = 0;
    // The characters of its repr at most, for the listing of keys (0: a share of its
    // cost), and whether they may be any character.
    u64 text = 0;
    State state = State::done;
    bool has_text = false;  // a dtype with 'U' data in its items
    // A dtype's facts, read from numpy once, when the reader measures it.
    char kind = 0;          // numpy's kind letter
    bool subarray = false;  // a subarray dtype, such as ('<f8', (2, 3))
    u64 itemsize = 0;
    long long flags = 0;
    numpy_work::ItemWork item;  // what numpy's walks of an array of it meet of each item
    u64 fields = 0;             // its fields, and theirs
    // An array's shape, as numpy made it.
    Ref shape;
    // What numpy's array of a list that holds it meets of it, and the flags of that for
    // the stack (slot_flag in reader.hpp).
    Leaves leaves;
    std::uint16_t leaf_flags = 0;
    // Where a dtype's items hold 'U' text, once the reader has needed it.
    std::unique_ptr<TextLayout> layout;
};

// How many keys of each hash each dict or set holds, for the keys whose hashes a file
// can choose: a key is compared with every earlier key of its hash in its container,
// and those comparisons are work. A bitmap of the hashes seen so far answers for most
// keys; only a hash seen before goes to the table of counts, which stays small.
class Collisions {
public:
    // A key of the given walk cost goes into the container numbered `container`.
    void count(u32 container, Py_hash_t hash, u64 cost, Budget& budget);

private:
    struct Entry {
        Py_hash_t hash;
        u32 container;  // 0 for a free entry
        u32 count;
    };
    // Seen hashes, one bit each; made anew, four times larger, when a sixteenth of it is
    // set (a hash seen only in the old one then counts one key less).
    std::unique_ptr<u64[]> seen_;
    std::size_t seen_bits_ = 0, marked_ = 0;
    std::unique_ptr<Entry[]> table_;
    std::size_t capacity_ = 0, size_ = 0;
    void grow(Budget& budget);
};

// A walk of values as their repr walks them, each container in its present shape:
// refuses work beyond the budget, nesting beyond the bound and types or functions
// among the values. It visits each value once, but for the values that cycles run
// through: a repr walks those again wherever it reaches them, and meets there what the
// values it is inside leave open, so the walk does too. Its steps, one an item it
// visits, are work of the load, spent as it goes.
class Walk {
public:
    Walk(const MadeValues& made, Handle ordered_dict, Budget& budget)
        : made_(made), ordered_dict_(reinterpret_cast<PyTypeObject*>(ordered_dict.ptr())), budget_(budget) {}

    struct Visit {
        u64 cost;
        u32 depth;
        u32 cycle;  // the level of the highest value above that the walk reached back to
        Leaves leaves = {};
        u32 held_objects = 0;  // how deep arrays and records that hold objects nest in it
    };
    // The walk of value at `level` values deep (the value walked first at 1).
    Visit visit(Handle value, u32 level = 1);
    // What the cycles the walk met cost once for any use (cycles()).
    u64 cycles() const { return cycles_; }

private:
    struct Mark {
        u32 on_path = 0;  // the level at which the walk is inside the value, or 0
        bool done = false;
        u32 depth = 0;
        u64 cost = 0;
        Leaves leaves = {};
        u32 held_objects = 0;
        bool in_cycle = false;  // counted for numpy's array of a list on a cycle
    };
    // A list's or tuple's own walk, given what its items came to: numpy's array of it.
    void array_of(Visit& total) const;
    const MadeValues& made_;
    PyTypeObject* ordered_dict_;
    Budget& budget_;
    ObjectTable<Mark> marks_;
    PyObject* last_done_ = nullptr;  // the value whose walk ended last without a cycle
    const Mark* last_done_mark_ = nullptr;
    // The containers the walk is inside, from the value walked first: whether each is a
    // list or tuple (with its size), or holds objects as numpy's arrays and records do.
    struct Inside {
        PyObject* value;
        Mark* mark;  // its mark, where others hold it too
        u64 size;
        bool sequence, holds_objects;
    };
    std::vector<Inside> path_;
    void reached_back(u32 level, u32 back_to);
    u64 unfolded(PyObject* sequence, u32 levels);
    u64 unfolded_once(PyObject* sequence, u32 levels);
    ObjectTable<bool> in_cycles_;
    ObjectTable<std::array<u64, 65>> unfolding_;  // what unfolded() found, by levels
    bool objects_cycle_ = false;
    u64 cycles_ = 0;
};

// The final walk of a file's value: within the budget and the bound of nesting. Answers
// its cost, with what its cycles cost once, and its depth.
std::pair<u64, u32> walk_result(Handle root, const MadeValues& made, Handle ordered_dict, Budget& budget);

// The memory that printing list(result.keys()) takes at most: the text of the listing,
// its encoding for output and the spare room of the writer.
u64 key_listing_size(Handle result, const MadeValues& made);

}  // namespace tervane::analysis::result_file
