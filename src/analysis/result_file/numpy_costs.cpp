// The weights of numpy's walks, by kind of item, and the shapes of arrays as repr,
// tolist() and iteration walk them. Sums and products stop at the largest value.
#include "analysis/result_file/numpy_costs.hpp"

#include <algorithm>

namespace tervane::analysis::result_file::numpy_work {

namespace {

u64 sum(u64 a, u64 b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
u64 product(u64 a, u64 b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// numpy's print options: summarise beyond 1000 items, printing 3 at each end.
constexpr u64 threshold = 1000;
constexpr u64 edge_items = 3;

}  // namespace

ItemWork plain_item(char kind, u64 item_size) {
    // Units of repr per item, halved (bench/numpy_walk_costs.py, section 2): bool 13,
    // ints 22 to 27, floats 49 to 94 (wide exponents), complex 115, dates 96 to 106,
    // objects 14 and texts of StringDType 17 besides the values themselves; text 27 and
    // 9.8 a character escaped as \U0010ffff (10 characters), bytes 23 and 3.3 a byte
    // escaped as \x00. Iteration makes a scalar of each item: 7.5 units, 30 for text
    // and 137 for 1024 characters of it.
    switch (kind) {
    case 'b': return {8, 4};
    case 'i':
    case 'u': return {16, 4};
    case 'f': return item_size <= 8 ? ItemWork{48, 4} : ItemWork{64, 6};
    case 'c': return item_size <= 16 ? ItemWork{96, 4} : ItemWork{128, 6};
    case 'M':
    case 'm': return {56, 4};
    case 'U': return {sum(16, product(5, item_size / 4)), sum(16, item_size / 64)};
    case 'S':
    case 'V': return {sum(12, product(2, item_size)), sum(6, item_size / 64)};
    case 'O': return {8, 2};
    default: return {12, 8};  // StringDType, whose texts count on their own
    }
}

ItemWork record_item(ItemWork fields, u64 count) {
    // A record of two fields: 118 units of repr, 18 of tolist (a tuple of the fields).
    return {sum(16, sum(fields.print, product(16, count))), sum(4, fields.list)};
}

ItemWork subarray_item(ItemWork base, std::span<const u64> shape) {
    // Each element 75 units (base besides), each row of it 20; tolist() gives one array.
    const Printed shown = printed(shape, true);
    return {sum(16, sum(product(shown.items, sum(base.print, 8)), product(shown.rows, row_print))), 16};
}

Printed printed(std::span<const u64> shape, bool as_field) {
    u64 items = 1;
    for (u64 size : shape) items = product(items, size);
    if (items == 0 && !as_field) return {};
    const bool summarised = items > threshold;
    Printed shown{1, 0};
    for (u64 size : shape) {
        shown.rows = sum(shown.rows, shown.items);
        shown.items = product(shown.items, summarised ? std::min(size, 2 * edge_items) : size);
    }
    return shown;
}

u64 index_rows(std::span<const u64> shape) {
    u64 rows = 0, at_level = 1;
    for (u64 size : shape) {
        rows = sum(rows, at_level);
        at_level = product(at_level, size);
    }
    return rows;
}

u64 data_work(u64 bytes) { return bytes / 8 + (bytes % 8 != 0); }

u64 array_work(ItemWork item, u64 dtype_work, u64 fields, std::span<const u64> shape, u64 data) {
    u64 items = 1;
    for (u64 size : shape) items = product(items, size);
    const Printed shown = printed(shape, false);
    const u64 print = sum(sum(array_print, dtype_work), sum(product(fields, field_print),
                                                         sum(product(shown.items, item.print),
                                                             product(shown.rows, row_print))));
    const u64 list = sum(array_list, sum(product(index_rows(shape), row_list), product(items, item.list)));
    return std::max({print, list, data_work(data)});
}

}  // namespace tervane::analysis::result_file::numpy_work
