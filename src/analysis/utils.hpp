// The result utilities of tervane.analysis.utils as the update functions call them.
// Each writes its refusals through `logging` (the logging module, whose module-level
// functions log on the root logger) and answers a neutral value; what it does not
// test raises the interpreter's own exception.
#pragma once

#include "runtime/runtime.hpp"

namespace tervane::analysis::utils {

// The FileResult at file_idx of result["results"] (else result["result"]); empty for None.
Ref validate_result(Handle logging, Handle result, Handle file_idx, Handle exp_name);

// confs.index(max(confs)): the first position of the highest confidence.
Ref position_of_highest(Handle confs);

// The candidate with the highest confidence; param empty when there is none.
struct Best {
    Ref param, conf, idx;
};
Best select_best_by_conf(Handle params, Handle confs);

// Whether idx is below len(list); warns "{qubit} 无匹配的{context}结果（{name}索引越界）" if not.
bool within_bounds(Handle logging, Py_ssize_t idx, Handle list, Handle qubit, Handle context,
                   Handle name);

bool validate_numeric_range(Handle logging, Handle value, Handle min_val, Handle max_val,
                            Handle param_name, bool allow_none = false);

// isinstance(value, (int, float)): booleans and numpy's float64 count.
bool is_number(Handle value);

}  // namespace tervane::analysis::utils
