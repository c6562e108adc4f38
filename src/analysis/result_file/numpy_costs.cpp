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

// What printing n characters takes, as result_file::printed() counts it: nine bytes a
// character, in units of eight bytes.
u64 characters(u64 n) { return n > (UINT64_MAX - 7) / 9 ? UINT64_MAX : (9 * n + 7) / 8; }

}  // namespace

ItemWork plain_item(char kind, u64 item_size) {
    // Units of repr per item, the larger of half its time (bench/numpy_walk_costs.py,
    // section 2: bool 13, ints 22 to 27, floats 49 to 94 (wide exponents), complex 115,
    // dates 96 to 106, objects 14 and texts of StringDType 17 besides the values
    // themselves) and what its text and ", " take (printed() of result_file): an int64
    // "-9223372036854775808", a text each character escaped as \U0010ffff (10
    // characters), bytes each byte as \x00. What tolist() makes of an item: its object
    // and the list's slot for it, in units of 8 bytes (an int 36 bytes, a complex 32, a
    // datetime 48, a text 49 besides its characters of up to 4 bytes, bytes 33 besides
    // its bytes); iteration makes a scalar of each item, one at a time. numpy's repr of
    // floats of any size keeps up to 570 bytes for each item while it prints. Printing
    // an array of dates sets up numpy's date formatting, which takes 28 to 41 KB more
    // than an array of floats does.
    switch (kind) {
    case 'b': return {8, 4};
    case 'i':
    case 'u': return {characters(22), 6};
    case 'f': return item_size <= 8 ? ItemWork{80, 4} : ItemWork{long_double_print, 8};
    case 'c': return item_size <= 16 ? ItemWork{96, 5} : ItemWork{2 * long_double_print, 10};
    case 'M':
    case 'm': return {56, 7, 4000};
    case 'U': return {characters(sum(4, product(10, item_size / 4))), sum(8, item_size / 8)};
    case 'S':
    case 'V': return {characters(sum(5, product(4, item_size))), sum(6, item_size / 8)};
    case 'O': return {8, 2};
    default: return {12, 8};  // StringDType, whose texts count on their own
    }
}

ItemWork record_item(ItemWork fields, u64 count) {
    // A record of two fields: 118 units of repr; tolist() makes a tuple of the fields,
    // 40 bytes and a slot for each.
    return {sum(16, sum(fields.print, product(16, count))), sum(6, sum(fields.list, count)), fields.base};
}

ItemWork subarray_item(ItemWork base, std::span<const u64> shape) {
    // Each element 75 units (base besides), each row of it 20; tolist() makes a list of
    // each row and an object of each element.
    const Printed shown = printed(shape, true);
    u64 elements = 1;
    for (u64 size : shape) elements = product(elements, size);
    return {sum(16, sum(product(shown.items, sum(base.print, 8)), product(shown.rows, row_print))),
            sum(16, sum(product(elements, base.list), product(index_rows(shape), 8))), base.base};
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
    const u64 print = sum(sum(sum(array_print, item.base), dtype_work), sum(product(fields, field_print),
                                                         sum(product(shown.items, item.print),
                                                             product(shown.rows, row_print))));
    // Each row iteration gives is a view holding a shape and strides of its own, 16 bytes
    // a dimension.
    const u64 row = sum(row_list, product(2, shape.size()));
    const u64 list = sum(array_list, sum(product(index_rows(shape), row), product(items, item.list)));
    return std::max({print, list, data_work(data)});
}

}  // namespace tervane::analysis::result_file::numpy_work
