/*
 * Drives one update function from its row. run_skeleton builds a Call and runs the row's optional
 * argument, status and list checks around reading the FileResult and its per-qubit lists. It then
 * walks the qubit names: each qubit must be within the bounds of every list, get a candidate from
 * the row's choose step and pass the confidence threshold before the row's store step writes it,
 * and finish runs once at the end. Every early exit returns the Call's update_dict as it stands,
 * so a refused result yields the entries stored so far, often none.
 */
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

// logging is looked up in the calling module's globals once per call, and each call starts with a
// fresh update_dict.
Call::Call(const Args& a)
    : args(a), logging(lookup_global(a.globals(), TERVANE_NAME("logging"))), update_dict(py_dict()) {}

Ref Call::np() const { return lookup_global(args.globals(), TERVANE_NAME("np")); }

bool Call::read_file_result(Handle result, Handle file_idx, const char* label) {
    Ref exp_name = py_str(label);
    // file_result is kept even on refusal; validate_result answers empty after logging why.
    file_result = utils::validate_result(logging, result, file_idx, exp_name);
    // A list entry that is None is no file result either: the update stops there too.
    return file_result && !file_result.is_none();
}

Ref Call::read_list(const char* key) const {
    // A missing key gives an empty list, so every qubit then fails the bounds check with a warning
    // instead of raising.
    return file_result.call_method("get", key, py_list());
}

Ref qubit_names(Handle data_converted) {
    Ref image = data_converted.call_method("get", "image", py_list());
    // Without an "image" entry the empty default list yields no qubits and so no updates.
    if (!PyDict_Check(image.ptr())) return image;
    return Ref::steal(PySequence_List(image.call_method("keys").ptr()));
}

bool passes_threshold(const Call& call, Handle qubit, Handle value, Handle threshold,
                      const char* text) {
    // NaN is lower than nothing, yet a NaN confidence is a failed fit and a NaN
    // threshold a broken setting: neither lets a value through.
    if (!value.lt(threshold) && !is_nan(value) && !is_nan(threshold)) return true;
    // Example: value 0.65 against threshold 0.7 warns with 0.6500 and skips the qubit.
    call.warning(qubit, text, fmt(value, ".4f"), " < ", threshold, "，跳过更新");
    return false;
}

Ref parameter_path(const char* gate, Handle qubit, const char* name) {
    return fstr("gate.", gate, ".", qubit, ".params.", name);
}

Ref status_of(Handle file_result) { return file_result.call_method("get", "status"); }

bool choose_from(Call& call, const SkeletonRow& row, Qubit& qubit, Handle candidates,
                 Handle confs) {
    utils::Best best = utils::select_best_by_conf(candidates, confs);
    // select_best_by_conf answers None when either list is empty, so a qubit with no candidates is
    // skipped rather than failing.
    if (best.param.is_none()) {
        if (row.no_candidate != nullptr) call.warning(qubit.name, row.no_candidate);
        return false;
    }
    qubit.candidate = std::move(best.param);
    qubit.conf = std::move(best.conf);
    return true;
}

bool choose_best_by_conf(Call& call, const SkeletonRow& row, Qubit& qubit) {
    Ref candidates = call.lists[row.candidates].item(qubit.idx);
    Ref confs = call.lists[row.confidences].item(qubit.idx);
    return choose_from(call, row, qubit, candidates, confs);
}

namespace {

// The bounds mapping of the qubit, tested list by list in the row's order.
bool lists_within_bounds(const Call& call, const SkeletonRow& row, Py_ssize_t idx, Handle qubit) {
    Ref context = py_str(row.context);
    for (std::size_t i = 0; i < row.lists.size(); ++i) {
        Ref name = py_str(row.lists[i].bounds_name);
        if (!utils::within_bounds(call.logging, idx, call.lists[i], qubit, context, name)) return false;
    }
    return true;
}

}  // namespace

Ref run_skeleton(const SkeletonRow& row, const Args& a) {
    Handle data_converted = a[0], result = a[1], file_idx = a[2], conf_threshold = a[3];
    Call call(a);
    if (row.check_arguments != nullptr && !row.check_arguments(call)) return call.update_dict;
    if (!call.read_file_result(result, file_idx, row.label)) return call.update_dict;
    if (row.check_status != nullptr && !row.check_status(call)) return call.update_dict;
    for (const ListKey& list : row.lists) call.lists.push_back(call.read_list(list.key));
    if (row.check_lists != nullptr && !row.check_lists(call)) return call.update_dict;

    Ref names = qubit_names(data_converted);
    // idx counts every name, skipped ones included, so it stays the qubit's position in the
    // per-qubit lists: the third name reads item 2 even when the first two were skipped.
    Py_ssize_t idx = -1;
    for (const Ref& name : iterate(names)) {
        ++idx;
        if (!lists_within_bounds(call, row, idx, name)) continue;
        Qubit qubit{name, idx, {}, {}};
        if (!row.choose(call, row, qubit)) continue;
        if (!passes_threshold(call, name, qubit.conf, conf_threshold, row.threshold_text)) continue;
        row.store(call, qubit);
    }
    if (row.finish != nullptr) row.finish(call);
    return call.update_dict;
}

}  // namespace tervane::analysis::update
