// What numpy's ordinary walks of its values cost, in the reader's units of work
// (budget.hpp): repr and str under numpy's default print options, where an array of
// more than 1000 items prints 3 items at each end of every axis, and tolist() and
// iteration, which make a value for every index of every leading axis, so that an
// empty last axis still costs its rows. A copy and a pickle of an array copy its bytes
// or hold its objects, which the file holds; a shared array is copied or written once.
//
// The weights were measured with bench/numpy_walk_costs.py on numpy 2.4, CPython 3.11,
// x86-64: each is about half the units numpy took for the costliest case of its kind
// (a unit there: a small int's time in the same walk of a list, 48 ns of repr, 4.4 ns
// of iteration), and is at least an eighth of the characters printed. No Python here.
#pragma once

#include <cstdint>
#include <span>

namespace tervane::analysis::result_file::numpy_work {

using u64 = std::uint64_t;

// An array's repr or str besides its rows and items: 780 units of time for float64, 1070
// for clongdouble; 7.6 to 10 KB of memory.
constexpr u64 array_print = 1300;
// A field of a structured array's dtype, which the array's repr sets up a printer for:
// 1480 units of time for a one-item array of two fields, of which 140 are the dtype's
// own repr; 14.3 KB of memory for two fields.
constexpr u64 field_print = 250;
// A row of any dimension that repr prints, the array itself included: 81 units where
// each row holds two, 38 in 64 dimensions of one.
constexpr u64 row_print = 48;
// tolist() or iteration of an array besides its rows and items: 100 to 135 units of
// iteration.
constexpr u64 array_list = 72;
// A row that tolist() makes a list of, or iteration a view of: 110 to 130 units of
// iteration a view, empty rows included.
constexpr u64 row_list = 64;

// A dtype's repr: 56 units for float64, 78 for a subarray dtype; 590 bytes of memory for
// float64's, with the dict that holds it.
constexpr u64 dtype_print = 64;
// A field of a structured dtype's repr, besides its name, title and dtype: 53 units.
constexpr u64 dtype_field = 32;

// A long double's text, which numpy works out digit by digit: up to 175 us for one near
// the largest exponent, 3650 units of a small int's repr.
constexpr u64 long_double_print = 3700;
// A numpy scalar's repr besides its characters: 31 units for complex128. A record's
// repr, which prints its dtype and its fields as an array's repr does: 680 to 800 units,
// 8.6 to 14.4 KB of memory (a subarray field of aligned structs).
constexpr u64 scalar_print = 16;
constexpr u64 record_print = 1300;
// A void scalar's ==, which numpy answers through arrays of it: 1.3 KB of memory.
constexpr u64 void_compare = 1600 / 8;

// What numpy's walks of an array meet of one item.
struct ItemWork {
    u64 print = 0;  // its text in an array's repr or str
    u64 list = 0;   // the value tolist() or iteration makes of it
    u64 base = 0;   // what an array of such items takes to print besides array_print
};

// An item of a dtype without fields of the given kind letter and item size.
ItemWork plain_item(char kind, u64 item_size);
// A structured dtype's item, given the sum of its fields' and how many there are.
ItemWork record_item(ItemWork fields, u64 count);
// A field of a subarray dtype: an array of shape items of base, which repr prints as
// nested lists (summarised as an array is) and tolist() and iteration give as an array.
ItemWork subarray_item(ItemWork base, std::span<const u64> shape);

// The items and rows of an array of this shape that repr prints: every item up to 1000
// items, beyond that 3 at each end of every axis. numpy prints an array without items
// as "[]"; a subarray field prints its rows all the same (as_field).
struct Printed {
    u64 items = 0, rows = 0;
};
Printed printed(std::span<const u64> shape, bool as_field);
// The rows of every leading axis: lists tolist() makes, views iteration gives.
u64 index_rows(std::span<const u64> shape);

// What a use that copies an array's data at each reach costs: numpy's array of a list
// that holds it, its copy(). (A pickle or a deep copy meets it once: the reader counts
// that once for each array it makes.)
u64 data_work(u64 bytes);

// The costliest walk of an array of this shape with `data` bytes of items: its repr (the
// dtype's repr, `fields` fields, the printed rows and items), its tolist() and
// iteration, or a use that moves its data.
u64 array_work(ItemWork item, u64 dtype_work, u64 fields, std::span<const u64> shape, u64 data);

}  // namespace tervane::analysis::result_file::numpy_work
