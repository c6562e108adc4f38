// singleshot_update: the readout settings of each qubit's measurement gate from a
// single-shot (Scatter) result. It keeps the skeleton's first steps and walks the
// qubits with tests of its own: finite numbers, a visibility threshold, and a
// threshold list that may be shorter than the qubit list.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

// isinstance(value, (int, float)) and np.isfinite(value).
bool is_finite_number(const Call& call, Handle value) {
    return utils::is_number(value) && call.np().attr("isfinite")(value).truthy();
}

// The number of distinct qubit fields (the text between the second and the third dot)
// among the map's keys.
Py_ssize_t count_qubits(Handle update_dict) {
    Ref qubits = Ref::steal(PySet_New(nullptr));
    for (const Ref& key : iterate(update_dict)) {
        Ref qubit = key.call_method("split", ".").item(2);
        check_status(PySet_Add(qubits.ptr(), qubit.ptr()));
    }
    return qubits.len();
}

// Stores threshold (when usable), phi, signal and PgPe of one qubit and logs them.
// The prefix "gate.Measure.{qubit}.params" is made once, before the threshold is
// tested; each value is made before its key, as in `update_dict[key] = value`.
void store_readout(Call& call, Handle qubit, Handle sep_score, Handle phi, Handle threshold) {
    Ref param_prefix = fstr("gate.Measure.", qubit, ".params");
    if (!threshold.is_none() && is_finite_number(call, threshold)) {
        Ref value = as_float(threshold);
        call.store(fstr(param_prefix, ".threshold"), value);
    }
    Ref phi_value = as_float(phi);
    call.store(fstr(param_prefix, ".phi"), phi_value);
    call.store(fstr(param_prefix, ".signal"), py_str("state"));
    Ref one = py_int(1);
    Ref pg_pe = py_list({sub(one, sep_score), sub(one, sep_score)});
    call.store(fstr(param_prefix, ".PgPe"), pg_pe);
    Ref line = fstr("Scatter更新 | 比特：", qubit, " | 分离度：", fmt(sep_score, ".4f"), " | Phi：", fmt(phi, ".5f"));
    if (!threshold.is_none()) line = fstr(line, " | 阈值：", fmt(threshold, ".5f"));
    call.info(line);
}

}  // namespace

Ref singleshot_update(const Args& a) {
    Handle data_converted = a[0], result = a[1], file_idx = a[2], visibility_threshold = a[3];
    Call call(a);
    if (!call.read_file_result(result, file_idx, "Scatter")) return call.update_dict;
    Ref threshold_list = call.read_list("threshold_list");
    Ref sep_score_list = call.read_list("sep_score_list");
    Ref phi_list = call.read_list("phi_list");
    Ref qubits = qubit_names(data_converted);
    if (!qubits.truthy()) {
        call.error("data_converted无有效比特列表");
        return call.update_dict;
    }
    if (!sep_score_list.truthy() || !phi_list.truthy()) {
        // The four lengths in the order of the text: the first that fails names the error.
        Ref warning = call.log_method(WARNING);
        Ref sep_score_count = py_int(sep_score_list.len());
        Ref phi_count = py_int(phi_list.len());
        Ref threshold_count = py_int(threshold_list.len());
        Ref qubit_count = py_int(qubits.len());
        warning(fstr("参数列表为空 | sep_score:", sep_score_count, ", phi:", phi_count, ", threshold:",
                     threshold_count, ", 比特数:", qubit_count));
        return call.update_dict;
    }

    Py_ssize_t idx = -1;
    for (const Ref& q : iterate(qubits)) {
        ++idx;
        if (idx >= sep_score_list.len() || idx >= phi_list.len()) {
            call.warning("比特", q, "无匹配的Scatter参数（索引", py_int(idx), "越界），跳过更新");
            continue;
        }
        Ref sep_score = sep_score_list.item(idx);
        Ref phi = phi_list.item(idx);
        Ref threshold = idx < threshold_list.len() ? threshold_list.item(idx) : Ref(none());
        if (!is_finite_number(call, sep_score)) {
            call.warning("比特", q, "分离度无效：", sep_score, "，跳过更新");
            continue;
        }
        // A NaN threshold is a broken setting: it lets no score through.
        if (sep_score.lt(visibility_threshold) || is_nan(visibility_threshold)) {
            call.warning("比特", q, "分离度", fmt(sep_score, ".4f"), " < ", visibility_threshold, "，跳过更新");
            continue;
        }
        if (!is_finite_number(call, phi)) {
            call.warning("比特", q, "phi参数无效：", phi, "，跳过更新");
            continue;
        }
        store_readout(call, q, sep_score, phi, threshold);
    }
    Ref updated_qubits = py_int(count_qubits(call.update_dict));
    Ref info = call.log_method(INFO);
    Ref entry_count = py_int(call.update_dict.len());
    Ref qubit_count = py_int(qubits.len());
    info(fstr("Scatter参数更新完成 | 总计更新", entry_count, "个参数 | 涉及", updated_qubits, "个比特（总比特数：",
              qubit_count, "）"));
    return call.update_dict;
}

}  // namespace tervane::analysis::update
