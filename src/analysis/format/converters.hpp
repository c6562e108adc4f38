// The converters that depart from the pattern: each runs its own steps, reusing
// the pattern's pieces, with the texts of its row.
#pragma once

#include "analysis/format/pattern.hpp"

namespace tervane::analysis::format {

// Each qubit's trace from the qubit axis of the whole data, with an amp/drive_amp
// fallback and a test of the qubit axis against the number of qubits.
Ref rabicos_convert(const Row& row, const Args& args);
// The first qubit alone, its name kept as the record gives it.
Ref s21mulit_convert(const Row& row, const Args& args);
// Axes and data read and tested once before the qubit loop; views of one array.
Ref powershift_convert(const Row& row, const Args& args);
// The whole record checked first; trailing axes averaged; 1 - population.
Ref rb_convert(const Row& row, const Args& args);

}  // namespace tervane::analysis::format
