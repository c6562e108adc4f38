// s21multi_update: frequency parameters for a list of qubit names from the peaks of a
// full S21 scan. It keeps the skeleton's first steps (map, FileResult, lists) and
// then checks its arguments, filters the peaks by confidence and frequency window,
// and hands the valid ones to the names in the result's order.
#include <algorithm>

#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

Handle result_arg(const Call& call) { return call.args[0]; }
Handle file_idx_arg(const Call& call) { return call.args[1]; }
Handle conf_threshold_arg(const Call& call) { return call.args[2]; }
Handle top_n_arg(const Call& call) { return call.args[3]; }
Handle min_freq_arg(const Call& call) { return call.args[4]; }
Handle max_freq_arg(const Call& call) { return call.args[5]; }
Handle qubits_lists_arg(const Call& call) { return call.args[6]; }

bool check_arguments(const Call& call) {
    Handle qubits_lists = qubits_lists_arg(call), top_n = top_n_arg(call);
    if (!is_list(qubits_lists) || !qubits_lists.truthy()) {
        call.error("qubits_lists无效或为空，无法执行更新");
        return false;
    }
    Ref name = py_str("conf_threshold");
    if (!utils::validate_numeric_range(call.logging, conf_threshold_arg(call), py_int(0), py_int(1), name))
        return false;
    if (!is_int(top_n) || top_n.le(py_int(0))) {
        call.error("top_n无效：", top_n, "，必须为正整数");
        return false;
    }
    return true;
}

// Each of the three lists must be a non-empty list whose first element is a list.
bool check_shape(const Call& call) {
    for (const Ref& list : call.lists) {
        if (!is_list(list) || !list.truthy() || !is_list(list.item(0))) {
            call.warning("peaks/confs/freqs_list格式错误或为空，跳过更新");
            return false;
        }
    }
    return true;
}

// The (position, confidence, frequency) triples of the first inner lists, up to the
// end of the shortest, that have a confidence of at least the threshold and a
// frequency inside the window; a frequency outside the window costs an error line.
Ref valid_peaks(const Call& call) {
    // bit_peaks, bit_confs and bit_freqs in this order, then list(zip(...)) of them.
    Ref bit_peaks = call.lists[0].item(0);
    Ref bit_confs = call.lists[1].item(0);
    Ref bit_freqs = call.lists[2].item(0);
    Ref zip = lookup_global(call.args.globals(), TERVANE_NAME("zip"));
    Ref peak_conf_freq = Ref::steal(PySequence_List(zip(bit_peaks, bit_confs, bit_freqs).ptr()));
    call.info("有效数据数量：", py_int(peak_conf_freq.len()));

    Handle conf_threshold = conf_threshold_arg(call), min_freq = min_freq_arg(call), max_freq = max_freq_arg(call);
    Ref giga = py_int(1000000000);
    Ref valid_data = py_list();
    Py_ssize_t idx = -1;
    for (const Ref& triple : iterate(peak_conf_freq)) {
        ++idx;
        Ref p = triple.item(0), c = triple.item(1), f = triple.item(2);
        bool conf_valid = utils::is_number(c) && c.ge(conf_threshold);
        bool freq_is_number = utils::is_number(f);
        bool freq_in_range = freq_is_number && min_freq.le(f) && f.le(max_freq);
        if (freq_is_number && !freq_in_range) {
            const char* side = f.lt(min_freq) ? "＜5GHz" : "＞7GHz";
            // The frequency is scaled after the position is formatted, as the f-string does.
            Ref error = call.log_method(ERROR);
            Ref head = fstr("第", py_int(idx), "个峰值数据异常：频率", side, " → 峰值位置", p, "，频率");
            Ref ghz = truediv(f, giga);
            error(fstr(head, fmt(ghz, ".2f"), " GHz（合理范围5~7GHz）"));
        }
        if (conf_valid && freq_in_range) check_status(PyList_Append(valid_data.ptr(), triple.ptr()));
    }
    return valid_data;
}

}  // namespace

Ref s21multi_update(const Args& a) {
    Call call(a);
    if (!check_arguments(call)) return call.update_dict;
    call.info("开始执行S21多峰更新");
    Handle file_idx = file_idx_arg(call);
    if (!call.read_file_result(result_arg(call), file_idx, "S21multi_scan")) return call.update_dict;
    if (!succeeded(status_of(call.file_result))) {
        // The index is formatted before the status is looked up again, as the f-string does.
        Ref error = call.log_method(ERROR);
        Ref head = fstr("文件索引", file_idx, "分析失败（status=");
        Ref status = status_of(call.file_result);
        error(fstr(head, status, "），跳过更新"));
        return call.update_dict;
    }
    for (const char* key : {"peaks", "confs", "freqs_list"}) call.lists.push_back(call.read_list(key));
    if (!check_shape(call)) return call.update_dict;

    Ref valid_data = valid_peaks(call);
    if (!valid_data.truthy()) {
        call.warning("无置信度≥", conf_threshold_arg(call), "且频率在5~7GHz范围内的有效峰值，跳过更新");
        return call.update_dict;
    }

    // Nothing is sorted: the names take the valid peaks in the result's order.
    // max_n = min(top_n, len(qubits_lists), len(valid_data)): the lengths in this order,
    // each compared with the smallest so far as min() compares them.
    Handle qubits_lists = qubits_lists_arg(call), top_n = top_n_arg(call);
    Ref name_count = py_int(qubits_lists.len());
    Ref valid_count = py_int(valid_data.len());
    Ref smallest = Ref(top_n);
    for (const Ref& length : {name_count, valid_count})
        if (length.lt(smallest)) smallest = length;
    const Py_ssize_t max_n = PyLong_AsSsize_t(smallest.ptr());
    if (max_n == -1 && PyErr_Occurred()) throw PythonError{};
    Ref giga = py_int(1000000000);
    for (Py_ssize_t idx = 0; idx < max_n; ++idx) {
        Ref triple = valid_data.item(idx);
        Ref peak = triple.item(0), conf = triple.item(1), freq = triple.item(2);
        Ref qubit = qubits_lists.item(idx);
        call.store(fstr("gate.R.", qubit, ".params.freq_", py_int(idx)), freq);
        // The frequency is scaled after the fields before it are formatted, as the f-string does.
        Ref info = call.log_method(INFO);
        Ref head = fstr("更新", qubit, "频率 | 序号", py_int(idx), " | 峰值位置", fmt(peak, ".0f"), " | 置信度",
                        fmt(conf, ".6f"), " | 频率");
        Ref ghz = truediv(freq, giga);
        info(fstr(head, fmt(ghz, ".2f"), " GHz（按频率升序赋值）"));
    }
    call.info("S21mulit更新完成，共更新", py_int(call.update_dict.len()), "个频率参数");
    return call.update_dict;
}

}  // namespace tervane::analysis::update
