// The update skeleton: the steps that every update function runs around its own
// arithmetic (empty map, FileResult, per-qubit lists, qubit names, bounds check,
// best candidate, threshold, store and info line), written once as a driver that
// a table of rows parameterises. The pieces are shared with the update functions
// that walk their qubits their own way.
#pragma once

#include <span>
#include <vector>

#include "analysis/utils.hpp"
#include "runtime/number.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::update {

// One call of an update function: its arguments and what the steps have found.
struct Call {
    explicit Call(const Args& a);

    const Args& args;
    Ref logging;      // the module's `logging`: its functions log on the root logger
    Ref update_dict;  // returned by every exit, with the entries stored so far
    Ref file_result;
    std::vector<Ref> lists;  // the FileResult's per-qubit lists, in the row's order

    // logging.debug(f"{pieces}") and the like: the pieces are values at hand (see log_info).
    template <class... P>
    void debug(const P&... pieces) const { log_debug(logging, pieces...); }
    template <class... P>
    void info(const P&... pieces) const { log_info(logging, pieces...); }
    template <class... P>
    void warning(const P&... pieces) const { log_warning(logging, pieces...); }
    template <class... P>
    void error(const P&... pieces) const { log_error(logging, pieces...); }
    // logging.warning and the like, looked up before a line computes its fields.
    Ref log_method(int level) const { return tervane::log_method(logging, level); }
    // The module's `np`.
    Ref np() const;

    // The FileResult at file_idx, through validate_result (which logs why there is none);
    // false also when the entry itself is None.
    bool read_file_result(Handle result, Handle file_idx, const char* label);
    // file_result.get(key, []).
    Ref read_list(const char* key) const;
    void store(Handle key, Handle value) const { update_dict.set_item(key, value); }
};

// The qubit at hand: its name, its position in the per-qubit lists, and the chosen
// candidate with its confidence.
struct Qubit {
    Handle name;
    Py_ssize_t idx;
    Ref candidate, conf;
};

// A per-qubit list: its FileResult key and its name in the bounds warning.
struct ListKey {
    const char* key;
    const char* bounds_name;
};

struct SkeletonRow;
using Step = bool (*)(Call&);  // false: return the map as it stands
using Choose = bool (*)(Call&, const SkeletonRow&, Qubit&);

// The best candidate by confidence from the row's candidate and confidence lists;
// no candidate warns the row's text after the qubit name (or skips silently).
bool choose_best_by_conf(Call& call, const SkeletonRow& row, Qubit& qubit);
// The same choice from the qubit's two lists.
bool choose_from(Call& call, const SkeletonRow& row, Qubit& qubit, Handle candidates, Handle confs);

// One update function of the skeleton: its values, and its departures as steps.
struct SkeletonRow {
    const char* label;               // experiment label of validate_result
    std::span<const ListKey> lists;  // read from the FileResult and bounds-checked, in order
    const char* context;             // word of the bounds warning
    int candidates, confidences;     // positions in lists of the best-by-confidence choice
    const char* no_candidate;        // warning after the qubit name; nullptr: skip silently
    void (*store)(Call&, const Qubit&);
    const char* threshold_text = " 置信度";  // threshold warning between qubit and value
    Step check_arguments = nullptr;           // before the FileResult is read
    Step check_status = nullptr;              // after the FileResult is read
    Step check_lists = nullptr;               // after the lists are read
    Choose choose = choose_best_by_conf;
    void (*finish)(Call&) = nullptr;  // after the last qubit
};

// data_converted, result, file_idx, conf_threshold, ...: runs the skeleton.
Ref run_skeleton(const SkeletonRow& row, const Args& a);

// The qubit names of a converted record: the keys of its "image" mapping, or the
// "image" entry itself when it is no dict.
Ref qubit_names(Handle data_converted);

// False, after the warning "{qubit}{text}{value:.4f} < {threshold}，跳过更新", when
// value < threshold, or value or threshold is NaN (a failed fit never passes, a
// broken threshold lets nothing through); true otherwise.
bool passes_threshold(const Call& call, Handle qubit, Handle value, Handle threshold,
                      const char* text = " 置信度");

// "gate.{gate}.{qubit}.params.{name}"
Ref parameter_path(const char* gate, Handle qubit, const char* name);

// file_result.get("status"): only "success" lets an update go on.
Ref status_of(Handle file_result);
inline bool succeeded(Handle status) { return !status.ne(py_str("success")); }

// len(a) != len(b), a's length taken first.
inline bool lengths_differ(Handle a, Handle b) {
    const Py_ssize_t a_length = a.len();
    return a_length != b.len();
}

// value != value: NaN, the one value unequal to itself.
inline bool is_nan(Handle value) { return value.ne(value); }

// isinstance(value, list), isinstance(value, int).
inline bool is_list(Handle value) { return value.isinstance(reinterpret_cast<PyObject*>(&PyList_Type)); }
inline bool is_int(Handle value) { return value.isinstance(reinterpret_cast<PyObject*>(&PyLong_Type)); }

// The update functions, in the module's order: rows of the skeleton, and the three
// that walk their qubits their own way.
extern const SkeletonRow optpipulse_update, drag_update, s21_update, spectrum_update, ramsey_update;
Ref singleshot_update(const Args& a);
Ref s21multi_update(const Args& a);
Ref powershift_update(const Args& a);
extern const SkeletonRow rabi_update, delta_update;

}  // namespace tervane::analysis::update
