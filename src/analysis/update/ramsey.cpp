// ramsey_update: the drive frequency from the fitted angular precession frequency w.
#include <cmath>

#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

constexpr ListKey ramsey_lists[] = {{"params_list", "params_list"}, {"r2_list", "r2_list"}};

Handle rotate_freq(const Call& call) { return call.args[4]; }

// The rotation frequency must lie in [0, inf] before the result is looked at.
bool check_rotate_freq(Call& call) {
    Ref name = py_str("rotate_freq");
    return utils::validate_numeric_range(call.logging, rotate_freq(call), py_int(0),
                                         py_float(HUGE_VAL), name);
}

bool check_status(Call& call) {
    if (succeeded(status_of(call.file_result))) return true;
    // f"第{file_idx}个文件拟合失败，status={file_result.get('status')}": the index is
    // formatted before the status is looked up again.
    Ref error = call.log_method(ERROR);
    Ref head = fstr("第", call.args[2], "个文件拟合失败，status=");
    Ref status = status_of(call.file_result);
    error(fstr(head, status));
    return false;
}

// No best-by-confidence choice: the qubit's fit parameters and its R².
bool take_fit(Call& call, const SkeletonRow& row, Qubit& qubit) {
    qubit.candidate = call.lists[row.candidates].item(qubit.idx);
    qubit.conf = call.lists[row.confidences].item(qubit.idx);
    return true;
}

// w is element 3 of the fit parameters; a short list or a w without an exponent
// form costs the qubit an error line, anything else reaches the caller.
Ref extract_w(const Call& call, const Qubit& qubit) {
    try {
        Ref w = qubit.candidate.item(3);
        call.info(qubit.name, " 拟合参数 | w=", fmt(w, ".2e"), "rad/s");
        return w;
    } catch (const PythonError&) {
        if (!error_matches(PyExc_IndexError) && !error_matches(PyExc_ValueError)) throw;
        fetch_error();
        call.error(qubit.name, " 拟合参数格式错误，无法提取w | params=", qubit.candidate);
        return {};
    }
}

void store_frequency(Call& call, const Qubit& qubit) {
    Ref w = extract_w(call, qubit);
    if (!w) return;
    // A NaN or infinite w is as unphysical as a non-positive one and would store a
    // non-finite frequency.
    if (w.le(py_int(0)) || !w.lt(py_float(HUGE_VAL))) {
        call.warning(qubit.name, " 参数物理异常 | w=", fmt(w, ".2e"), "rad/s | 跳过更新");
        return;
    }
    Ref np = call.np();
    Ref f_actual = truediv(w, mul(py_int(2), np.attr("pi")));
    Ref f_diff = sub(np.attr("abs")(f_actual), rotate_freq(call));
    Ref original_freq = py_float(4000000000.0);
    Ref final_freq = add(original_freq, f_diff);
    call.store(parameter_path("R", qubit.name, "frequency"), final_freq);
    // Each field is scaled after the fields before it are formatted, as the f-string does.
    Ref info = call.log_method(INFO);
    Ref text = fstr("Ramsey更新 | 比特：", qubit.name, " | 实际进动频率：");
    Ref mhz = truediv(f_actual, py_float(1e6));
    text = fstr(text, fmt(mhz, ".6f"), "MHz | 频率偏差：");
    Ref khz = truediv(f_diff, py_float(1e3));
    text = fstr(text, fmt(khz, ".3f"), "kHz | 原始频率：");
    Ref original_ghz = truediv(original_freq, py_float(1e9));
    text = fstr(text, fmt(original_ghz, ".8f"), "GHz | 最终频率：");
    Ref final_ghz = truediv(final_freq, py_float(1e9));
    info(fstr(text, fmt(final_ghz, ".8f"), "GHz | 拟合优度：R²=", fmt(qubit.conf, ".4f")));
}

}  // namespace

const SkeletonRow ramsey_update{
    .label = "Ramsey",
    .lists = ramsey_lists,
    .context = "Ramsey",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = nullptr,
    .store = store_frequency,
    .threshold_text = " 拟合优度R²",
    .check_arguments = check_rotate_freq,
    .check_status = check_status,
    .choose = take_fit,
};

}  // namespace tervane::analysis::update
