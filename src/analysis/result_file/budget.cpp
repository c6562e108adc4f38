// The reader's accounts: atom costs, the count of shared hashes, the final walk and
// the size of the key listing.
#include "analysis/result_file/budget.hpp"

#include <utility>

#include "runtime/clock.hpp"

namespace tervane::analysis::result_file {

namespace {

// The modulus of the interpreter's numeric hashes.
constexpr long long hash_modulus = (1LL << 61) - 1;

}  // namespace

// An int up to a machine word costs work::machine_int, told by its size alone; one
// beyond: its text takes time quadratic in its length, and has a digit for every 3.3
// bits, a sign besides.
u64 int_cost(Handle value) {
    const u64 bits = static_cast<u64>(_PyLong_NumBits(value.ptr()));
    if (bits <= 64) return work::machine_int;
    const u64 words = bits / 64 + 1;
    return add(times(words, words), printed(add(bits / 3, 4)));
}

u64 atom_cost(Handle value, const Budget& budget) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type == &PyFloat_Type) return work::float_value;
    if (type == &PyLong_Type) return int_cost(value);
    if (type == &PyUnicode_Type)
        return text_work(static_cast<u64>(PyUnicode_GET_LENGTH(value.ptr())) * PyUnicode_KIND(value.ptr()));
    if (type == &PyBytes_Type) return text_work(static_cast<u64>(PyBytes_GET_SIZE(value.ptr())));
    if (value.is_none() || type == &PyBool_Type) return work::word;
    if (type == &PyByteArray_Type) return bytearray_work(static_cast<u64>(PyByteArray_GET_SIZE(value.ptr())));
    if (type == &PyComplex_Type) return work::complex_value;
    // What the reader makes is data; anything callable is a global the file named.
    if (PyCallable_Check(value.ptr())) budget.refuse(refusal::global);
    PyDateTime_CAPI* api = datetime_api();
    if (type == api->DateType || type == api->DateTimeType || type == api->TimeType || type == api->DeltaType ||
        type == Py_TYPE(api->TimeZone_UTC))
        return work::small_value;
    // Anything else the reader makes without remembering it is a numpy scalar of a number,
    // a date or a duration.
    return work::numpy_scalar;
}

const MadeValue* named_zone(Handle value, const MadeValues& made) {
    PyDateTime_CAPI* api = datetime_api();
    PyTypeObject* type = Py_TYPE(value.ptr());
    if ((type != api->DateTimeType && type != api->TimeType) ||
        !reinterpret_cast<_PyDateTime_BaseTZInfo*>(value.ptr())->hastzinfo)
        return nullptr;
    PyObject* zone = type == api->DateTimeType ? reinterpret_cast<PyDateTime_DateTime*>(value.ptr())->tzinfo
                                               : reinterpret_cast<PyDateTime_Time*>(value.ptr())->tzinfo;
    return made.find(zone);
}

bool hash_is_chosen(Handle key) {
    PyTypeObject* type = Py_TYPE(key.ptr());
    if (type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        key.is_none())
        return false;
    if (type != &PyLong_Type) {
        // A date, and a time or datetime without a zone, hash their bytes with the salt;
        // one with a zone hashes its offset as a tuple of ints does.
        PyDateTime_CAPI* api = datetime_api();
        if (type == api->DateType) return false;
        return !((type == api->DateTimeType || type == api->TimeType) &&
                 !reinterpret_cast<_PyDateTime_BaseTZInfo*>(key.ptr())->hastzinfo);
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    return overflow != 0 || n >= hash_modulus || n <= -hash_modulus;
}

// ---------------------------------------------------------------------------
// Shared hashes.

namespace {
std::size_t slot_of(Py_hash_t hash, u32 container) {
    u64 x = static_cast<u64>(hash) ^ (static_cast<u64>(container) * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
}
}  // namespace

void Collisions::grow(Budget& budget) {
    const std::size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
    budget.charge(capacity * sizeof(Entry));
    std::unique_ptr<Entry[]> table(new Entry[capacity]());
    for (std::size_t i = 0; i < capacity_; ++i) {
        const Entry& entry = table_[i];
        if (entry.container == 0) continue;
        std::size_t at = slot_of(entry.hash, entry.container) & (capacity - 1);
        while (table[at].container != 0) at = (at + 1) & (capacity - 1);
        table[at] = entry;
    }
    table_ = std::move(table);
    capacity_ = capacity;
}

void Collisions::count(u32 container, Py_hash_t hash, u64 cost, Budget& budget) {
    const std::size_t mixed = slot_of(hash, container);
    if (16 * marked_ >= seen_bits_) {
        const std::size_t bits = std::max<std::size_t>(std::size_t{1} << 16, 4 * seen_bits_);
        budget.charge(bits / 8);
        seen_.reset(new u64[bits / 64]());
        seen_bits_ = bits;
        marked_ = 0;
    }
    u64& word = seen_[(mixed & (seen_bits_ - 1)) / 64];
    const u64 bit = u64{1} << (mixed % 64);
    if ((word & bit) == 0) {
        word |= bit;
        ++marked_;
        return;
    }
    // The hash was seen: the key is compared with the earlier keys of its hash.
    if (2 * (size_ + 1) > capacity_) grow(budget);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t at = mixed & mask;; at = (at + 1) & mask) {
        Entry& entry = table_[at];
        if (entry.container == 0) {
            entry = Entry{hash, container, 1};
            ++size_;
        } else if (entry.container != container || entry.hash != hash) {
            continue;
        }
        budget.spend(times(entry.count, cost), refusal::collisions);
        ++entry.count;
        return;
    }
}

// ---------------------------------------------------------------------------
// The final walk.

namespace {

constexpr u32 no_cycle = UINT32_MAX;

}  // namespace

namespace {

// What numpy's array of a list meets of a text, bytes or bytearray: a text of its
// characters; for a bytearray, its bytes, as numbers.
Leaves text_leaves(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return Leaves{.text = static_cast<u64>(PyUnicode_GET_LENGTH(value))};
    if (type == &PyBytes_Type) return Leaves{.text = static_cast<u64>(PyBytes_GET_SIZE(value))};
    if (type == &PyByteArray_Type) return Leaves{.count = static_cast<u64>(PyByteArray_GET_SIZE(value)), .array = true};
    return Leaves{};
}

bool list_or_tuple(PyObject* value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

PyObject** items_of_sequence(PyObject* sequence) {
    return PyList_CheckExact(sequence) ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                                       : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
}

// numpy's array of a list takes as many dimensions as it finds lists and tuples down the
// first items, 64 at most; anything else there fixes them (an array adds its own, a
// bytearray one), and every deeper list is cut short at once.
u32 dimensions_down_first_items(PyObject* sequence, const MadeValues& made) {
    constexpr u32 most_dimensions = 64;
    u32 levels = 1;
    for (PyObject* at = sequence; levels < most_dimensions; ++levels) {
        if (Py_SIZE(at) == 0) return levels;
        PyObject* first = items_of_sequence(at)[0];
        if (!list_or_tuple(first)) {
            u64 own = PyByteArray_CheckExact(first) ? 1 : 0;
            if (const MadeValue* array = made.find(first); array != nullptr && array->shape)
                own = static_cast<u64>(PyTuple_GET_SIZE(array->shape.ptr()));
            return static_cast<u32>(std::min<u64>(levels + own, most_dimensions));
        }
        // A list whose first item is itself goes down as far as numpy does.
        if (first == at) return most_dimensions;
        at = first;
    }
    return most_dimensions;
}

}  // namespace

// The lists and tuples numpy's array of `sequence` visits down to `levels` levels, and
// their items: each list and tuple once at each level it is reached at, however often.
// Down lists that hold one list or tuple each, a loop; where a list holds more, what
// each of them unfolds to is remembered by the levels left.
u64 Walk::unfolded(PyObject* sequence, u32 levels) {
    u64 visited = 0;
    for (PyObject* at = sequence; levels > 0; --levels) {
        const Py_ssize_t size = Py_SIZE(at);
        budget_.spend(static_cast<u64>(size));
        visited = budget_.walkable(add(visited, add(1, static_cast<u64>(size))));
        if (levels == 1) break;
        PyObject** items = items_of_sequence(at);
        const auto sequences = std::count_if(items, items + size, list_or_tuple);
        if (sequences == 0) break;
        if (sequences == 1) {
            PyObject* next = *std::find_if(items, items + size, list_or_tuple);
            // A list that holds itself alone: the same at every level left.
            if (next == at)
                return budget_.walkable(add(visited, times(levels - 1, add(1, static_cast<u64>(size)))));
            at = next;
            continue;
        }
        for (Py_ssize_t i = 0; i < size; ++i)
            if (list_or_tuple(items[i]))
                visited = budget_.walkable(add(visited, unfolded_once(items[i], levels - 1)));
        break;
    }
    return visited;
}

u64 Walk::unfolded_once(PyObject* sequence, u32 levels) {
    auto [memo, added] = unfolding_.try_emplace(sequence);
    if (added) {
        budget_.charge(memory::record + sizeof(*memo));
        memo->fill(0);
    }
    if ((*memo)[levels] == 0) {
        const u64 visited = unfolded(sequence, levels);
        (*unfolding_.find(sequence))[levels] = visited;
    }
    return (*unfolding_.find(sequence))[levels];
}

// A value the walk is inside, reached again from level `level`: a cycle from the value
// at `back_to` down to here. numpy's array of a list goes round a cycle of lists and
// tuples in every branch, as many levels deep as it takes dimensions: what it visits
// counts, for each list of the cycle. numpy's deep copy and comparison of an array or
// record that holds objects go round a cycle through it until the interpreter's
// recursion limit stops them, making an array at each of its 1000 levels.
void Walk::reached_back(u32 level, u32 back_to) {
    const auto first = path_.begin() + (back_to - 1), last = path_.begin() + (level - 1);
    if (std::all_of(first, last, [](const Inside& inside) { return inside.sequence; }))
        for (auto at = first; at != last; ++at)
            if (at->mark != nullptr ? !std::exchange(at->mark->in_cycle, true)
                                    : in_cycles_.try_emplace(at->value).second) {
                if (at->mark == nullptr) budget_.charge(memory::record);
                const u64 visited = unfolded(at->value, dimensions_down_first_items(at->value, made_));
                cycles_ = budget_.walkable(add(cycles_, times(work::list, visited)));
            }
    if (!objects_cycle_ && std::any_of(first, last, [](const Inside& inside) { return inside.holds_objects; })) {
        objects_cycle_ = true;
        cycles_ = budget_.walkable(add(cycles_, times(deepest, once::numpy_object)));
    }
}

void Walk::array_of(Visit& total) const {
    Leaves& leaves = total.leaves;
    if (leaves.count < 2 || leaves.text == 0 || (leaves.text <= text_leaf_chars && !leaves.array)) return;
    // Four bytes a character for each item, in units of eight bytes, and 53 KB where
    // numpy casts an array's numbers (or a bytearray's) to texts; what the items' costs
    // hold for arrays of their own counts towards it.
    constexpr u64 cast_to_text = (64 << 10) / 8;
    const u64 needed = add(times(leaves.count, std::max(leaves.text, text_leaf_chars) / 2),
                           leaves.array ? cast_to_text : 0);
    if (needed <= leaves.extra) return;
    total.cost = budget_.walkable(add(total.cost, needed - leaves.extra));
    leaves.extra = needed;
}

Walk::Visit Walk::visit(Handle value, u32 level) {
    // The same value reached again and again, one item after another.
    if (value.ptr() == last_done_)
        return {last_done_mark_->cost, last_done_mark_->depth, no_cycle, last_done_mark_->leaves,
                last_done_mark_->held_objects};
    PyTypeObject* type = Py_TYPE(value.ptr());
    enum class Holder { list, tuple, dict, set, made } holder;
    const MadeValue* made = nullptr;
    if (type == &PyList_Type) {
        holder = Holder::list;
    } else if (type == &PyTuple_Type) {
        holder = Holder::tuple;
    } else if (type == &PyDict_Type || type == ordered_dict_) {
        holder = Holder::dict;
    } else if (type == &PySet_Type || (type == &PyFrozenSet_Type && !made_.contains(value.ptr()))) {
        holder = Holder::set;
    } else if (is_plain(type)) {
        return {atom_cost(value, budget_), 0, no_cycle, text_leaves(value.ptr())};
    } else if (const MadeValue* found = made_.find(value.ptr())) {
        holder = Holder::made;
        made = found;
        if (made->state == MadeValue::State::waiting_dtype) budget_.refuse(refusal::unbuilt_dtype);
    } else if (const MadeValue* zone = named_zone(value, made_)) {
        return {add(work::small_value, zone->cost), 0, no_cycle};
    } else {
        return {atom_cost(value, budget_), 0, no_cycle, text_leaves(value.ptr())};
    }

    // A small tuple or list of numbers and texts (a pair of ints, say) costs the same
    // wherever it is reached and leads nowhere.
    if (holder == Holder::tuple || holder == Holder::list) {
        PyObject** items = holder == Holder::tuple ? reinterpret_cast<PyTupleObject*>(value.ptr())->ob_item
                                                   : reinterpret_cast<PyListObject*>(value.ptr())->ob_item;
        const Py_ssize_t size = Py_SIZE(value.ptr());
        if (size <= 8 && std::all_of(items, items + size, [](PyObject* item) { return is_plain(Py_TYPE(item)); })) {
            budget_.spend(static_cast<u64>(size));
            Visit small{holder == Holder::tuple ? work::tuple : work::list, 1, no_cycle,
                        Leaves{.count = static_cast<u64>(size)}};
            for (Py_ssize_t i = 0; i < size; ++i) {
                small.cost = add(small.cost, atom_cost(items[i], budget_));
                small.leaves.text = std::max(small.leaves.text, text_leaves(items[i]).text);
            }
            small.cost = budget_.walkable(small.cost);
            array_of(small);
            return small;
        }
    }

    // A value that no other holds is reached once; one that others hold too may be
    // reached again, or be the one a cycle leads back to.
    Mark* mark = nullptr;
    if (Py_REFCNT(value.ptr()) > 1) {
        auto [where, added] = marks_.try_emplace(value.ptr());
        if (added) budget_.charge(memory::record);
        mark = where;
        if (mark->on_path != 0) {
            reached_back(level, mark->on_path);
            return {work::word, 0, mark->on_path};
        }
        if (mark->done) return {mark->cost, mark->depth, no_cycle, mark->leaves, mark->held_objects};
    }
    if (level > deepest) budget_.refuse(refusal::depth);
    if (mark != nullptr) mark->on_path = level;
    // numpy's array of a list or tuple goes through the lists and tuples it holds; it
    // takes anything else as one item, an array as its items.
    const bool sequence = holder == Holder::list || holder == Holder::tuple;
    budget_.make_room(path_);
    path_.push_back(Inside{value.ptr(), mark, sequence ? static_cast<u64>(Py_SIZE(value.ptr())) : 0, sequence,
                           made != nullptr && static_cast<bool>(made->held)});

    // "set()", "frozenset()", "OrderedDict()": longer than a list's brackets.
    Visit total{holder == Holder::set || type == ordered_dict_ ? work::set_value
                : holder == Holder::list                           ? work::list
                : holder == Holder::tuple                          ? work::tuple
                                                                   : work::dict,
                1, no_cycle};
    if (made != nullptr) total = Visit{made->own_cost, made->own_depth, no_cycle, made->leaves};
    if (sequence) total.leaves.count = 0;
    auto take = [&](PyObject* item) {
        const Visit part = visit(item, level + 1);
        total.cost = budget_.walkable(add(total.cost, part.cost));
        total.depth = std::max(total.depth, part.depth + 1);
        total.cycle = std::min(total.cycle, part.cycle);
        total.held_objects = std::max(total.held_objects, part.held_objects);
        if (sequence) {
            total.leaves.count = add(total.leaves.count, part.leaves.count);
            total.leaves.text = std::max(total.leaves.text, part.leaves.text);
            total.leaves.extra = add(total.leaves.extra, part.leaves.extra);
            total.leaves.array = total.leaves.array || part.leaves.array;
        }
    };
    // The walk's own steps, one an item, are work of the load.
    switch (holder) {
    case Holder::list:
        budget_.spend(static_cast<u64>(PyList_GET_SIZE(value.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) take(PyList_GET_ITEM(value.ptr(), i));
        break;
    case Holder::tuple:
        budget_.spend(static_cast<u64>(PyTuple_GET_SIZE(value.ptr())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) take(PyTuple_GET_ITEM(value.ptr(), i));
        break;
    case Holder::dict: {
        budget_.spend(2 * static_cast<u64>(PyDict_GET_SIZE(value.ptr())));
        Py_ssize_t at = 0;
        PyObject *key, *item;
        while (PyDict_Next(value.ptr(), &at, &key, &item)) {
            take(key);
            take(item);
        }
        if (type == ordered_dict_)
            total.cost = budget_.walkable(add(total.cost, times(work::ordered_entry,
                                                              static_cast<u64>(PyDict_GET_SIZE(value.ptr())))));
        break;
    }
    case Holder::set: {
        budget_.spend(static_cast<u64>(PySet_GET_SIZE(value.ptr())));
        Py_ssize_t at = 0;
        PyObject* key;
        Py_hash_t hash;
        while (_PySet_NextEntry(value.ptr(), &at, &key, &hash)) take(key);
        break;
    }
    case Holder::made:
        if (made->held) {
            budget_.spend(static_cast<u64>(PyTuple_GET_SIZE(made->held.ptr())));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(made->held.ptr()); ++i)
                take(PyTuple_GET_ITEM(made->held.ptr(), i));
            if (++total.held_objects > deepest_objects) budget_.refuse(refusal::objects_depth);
        }
        break;
    }

    if (sequence) array_of(total);
    path_.pop_back();

    // A value whose walk reached back to no value it was inside costs the same wherever
    // it is reached from. One in a cycle is walked again wherever it is reached, as
    // repr walks it: what its walk meets depends on the values the walk is inside.
    if (mark != nullptr) {
        mark->on_path = 0;
        if (total.cycle == no_cycle) {
            mark->done = true;
            mark->cost = total.cost;
            mark->depth = total.depth;
            mark->leaves = total.leaves;
            mark->held_objects = total.held_objects;
            last_done_ = value.ptr();
            last_done_mark_ = mark;
        }
    }
    // What the value's holder learns: whether the walk reached back above the value.
    if (total.cycle >= level) total.cycle = no_cycle;
    return total;
}

std::pair<u64, u32> walk_result(Handle root, const MadeValues& made, Handle ordered_dict, Budget& budget) {
    Walk walk(made, ordered_dict, budget);
    const Walk::Visit visit = walk.visit(root, 1);
    return {budget.walkable(add(visit.cost, walk.cycles())), budget.nestable(visit.depth)};
}

// ---------------------------------------------------------------------------
// The key listing.

namespace {

class Listing {
public:
    explicit Listing(const MadeValues& made) : made_(made) {}

    // The characters of repr(key) at most; width is raised to the widest character
    // it may hold.
    u64 characters(Handle key) {
        PyTypeObject* type = Py_TYPE(key.ptr());
        if (type == &PyUnicode_Type) {
            const int kind = PyUnicode_KIND(key.ptr());
            width_ = std::max<u64>(width_, static_cast<u64>(kind));
            // An escape takes \xhh, \uhhhh or \Uhhhhhhhh.
            const u64 escape = kind == PyUnicode_1BYTE_KIND ? 4 : kind == PyUnicode_2BYTE_KIND ? 6 : 10;
            return add(2, times(static_cast<u64>(PyUnicode_GET_LENGTH(key.ptr())), escape));
        }
        if (type == &PyBytes_Type) return add(3, times(4, static_cast<u64>(PyBytes_GET_SIZE(key.ptr()))));
        if (type == &PyLong_Type) return 2 + static_cast<u64>(_PyLong_NumBits(key.ptr())) / 3;
        if (type == &PyFloat_Type) return 24;
        if (type == &PyComplex_Type) return 52;
        if (key.is_none() || type == &PyBool_Type) return 5;
        const bool tuple = type == &PyTuple_Type;
        if (tuple || type == &PyFrozenSet_Type) {
            auto [where, added] = known_.try_emplace(key.ptr(), 0);
            if (!added) return where->second;
            u64 total = tuple ? 2 : 13;  // () or frozenset({})
            if (tuple) {
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key.ptr()); ++i)
                    total = add(total, add(characters(PyTuple_GET_ITEM(key.ptr(), i)), 2));
            } else {
                Py_ssize_t at = 0;
                PyObject* member;
                Py_hash_t hash;
                while (_PySet_NextEntry(key.ptr(), &at, &member, &hash)) total = add(total, add(characters(member), 2));
            }
            known_[key.ptr()] = total;
            return total;
        }
        // A time or datetime in a named zone shows the zone.
        if (const MadeValue* zone = named_zone(key, made_)) {
            width_ = 4;
            return add(100, zone->text);
        }
        // Dates, times and timedeltas, and numpy's scalars of numbers, in ASCII.
        const MadeValue* found = made_.find(key.ptr());
        if (found == nullptr) return 100;
        // numpy's values and zones, in any character: what the maker knew of the text,
        // or a generous share of the walk.
        width_ = 4;
        return found->text != 0 ? found->text : times(128, found->cost);
    }

    // What printing the listing of n keys of `characters` in all takes: the text, its
    // encoding for output (up to four bytes a character) and the writer's spare room.
    u64 memory(u64 characters) const { return times(characters, 2 * width_ + 4); }

private:
    const MadeValues& made_;
    std::unordered_map<PyObject*, u64> known_;
    u64 width_ = 1;
};

}  // namespace

u64 key_listing_size(Handle result, const MadeValues& made) {
    if (!PyDict_Check(result.ptr())) return 0;
    Listing listing(made);
    u64 characters = 2;  // []
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(result.ptr(), &at, &key, &value)) characters = add(characters, add(listing.characters(key), 2));
    return listing.memory(characters);
}

}  // namespace tervane::analysis::result_file
