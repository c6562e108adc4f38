// The reader of result files behind tervane.analysis.utils.get_pkl_content.
//
// A result file is a pickle, and a pickle is a small program: it names globals, calls
// them and hands states to what they made. A file may come from anywhere, so this
// reader runs that program itself, opcode by opcode, with a stack, marks and memo of
// its own, and makes only the kinds of value a result holds (containers, texts and
// numbers, datetime values, OrderedDict, numpy arrays, dtypes and scalars). It never
// looks up or calls an attribute of a value it has made, hands numpy only state that
// numpy made, charges what each step allocates to a budget in proportion to the
// file's size before allocating it, and holds the work of any later walk of the values
// in their final shape, and their nesting, to the same proportion.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace tervane::analysis::result_file {

// The objects the reader makes values with (pickle's error type, the allowed globals,
// numpy's own state setters), gathered once when the module loads; the caller keeps
// the answer where the collector sees it and hands it to read().
Ref gather_tools(Handle pickle, Handle numpy);

// What the reader counted of a value it read: the units of work that any later walk of
// the value costs, of which `reach` is what its walks cost at every reach (repr and str,
// numpy's walks of arrays, numpy's arrays of lists, hashes and comparisons; a deep copy
// and a pickle take besides what they make once of each object and each level of
// nesting), and the bytes it charged while reading the file.
struct Count {
    std::uint64_t units = 0, reach = 0, bytes = 0;
};

// The first object of file, opened for reading bytes. size is its length in bytes,
// negative when its status does not tell (a pipe); the reader may allocate 64 times
// that and 64 MiB besides, the listing of the value's keys included. With count, what
// the reader counted is written there.
Ref read(Handle tools, Handle file, long long size, Count* count = nullptr);

}  // namespace tervane::analysis::result_file
