// powershift_update: the R gate's amplitude from the key points of a power-shift scan.
// It keeps the skeleton's first steps, the threshold and the store, but walks the
// result's own qubit list ("q_list") and takes the stored names from the converted
// record by position.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

// Element 1 of every key point that is a list of two or more elements whose element 1
// is a number of at least 0.
Ref usable_amplitudes(Handle keypoints) {
    Ref amplitudes = py_list();
    Ref zero = py_int(0);
    for (const Ref& point : iterate(keypoints)) {
        if (is_list(point) && point.len() >= 2 && utils::is_number(point.item(1)) && point.item(1).ge(zero))
            check_status(PyList_Append(amplitudes.ptr(), point.item(1).ptr()));
    }
    return amplitudes;
}

// The mean of the usable amplitudes; of exactly three, the first two only.
Ref inflection_amp(const Call& call, Handle qubit, Handle amplitudes) {
    Ref mean = call.np().attr("mean");
    Py_ssize_t count = amplitudes.len();
    if (count == 3) {
        Ref first_two = Ref::steal(PyList_GetSlice(amplitudes.ptr(), 0, 2));
        Ref amp = mean(first_two);
        call.debug(qubit, " 检测到3个有效点，取前2个点平均值");
        return amp;
    }
    Ref amp = mean(amplitudes);
    call.warning(qubit, " 检测到", py_int(count), "个有效点，取所有点平均值");
    return amp;
}

}  // namespace

Ref powershift_update(const Args& a) {
    Handle data_converted = a[0], result = a[1], file_idx = a[2], conf_threshold = a[3], base_amp = a[4];
    Call call(a);
    if (!call.read_file_result(result, file_idx, "PowerShift")) return call.update_dict;
    Ref q_list = call.read_list("q_list");
    Ref confs = call.read_list("confs");
    Ref keypoints_list = call.read_list("keypoints_list");
    if (!q_list.truthy()) {
        call.warning("无有效比特列表，跳过AMP更新");
        return call.update_dict;
    }
    if (lengths_differ(keypoints_list, q_list) || lengths_differ(confs, q_list)) {
        call.error("比特列表/置信度/关键点数量不匹配，跳过更新");
        return call.update_dict;
    }
    Ref image = data_converted.call_method("get", "image", py_dict());
    Ref original_qubit_names = PyDict_Check(image.ptr())
                                   ? Ref::steal(PySequence_List(image.call_method("keys").ptr()))
                                   : py_list();

    Py_ssize_t idx = -1;
    for (const Ref& qubit : iterate(q_list)) {
        ++idx;
        Ref conf = confs.item(idx);
        if (!passes_threshold(call, qubit, conf, conf_threshold)) continue;
        Ref amplitudes = usable_amplitudes(keypoints_list.item(idx));
        Py_ssize_t valid_point_count = amplitudes.len();
        if (valid_point_count <= 1) {
            call.warning(qubit, " 检测到", py_int(valid_point_count), "个有效点，跳过更新");
            continue;
        }
        Ref inflection = inflection_amp(call, qubit, amplitudes);
        Ref target_amp = inflection;
        if (target_amp.gt(py_float(0.9)) || target_amp.lt(py_float(0.01))) {
            call.warning(qubit, " 目标AMP", fmt(target_amp, ".4f"), " 超出合理范围，使用经验值", base_amp);
            target_amp = Ref(base_amp);
        }
        Ref final_qubit_name = idx < original_qubit_names.len() ? original_qubit_names.item(idx) : qubit;
        call.store(parameter_path("R", final_qubit_name, "amp"), target_amp);
        call.info("PowerShift更新 | 比特：", final_qubit_name, " | 置信度：", fmt(conf, ".4f"),
                  " | inflection_amp：", fmt(inflection, ".4f"), " | 目标AMP：", fmt(target_amp, ".4f"));
    }
    call.info("PowerShift AMP更新完成，共更新", py_int(call.update_dict.len()), "个比特");
    return call.update_dict;
}

}  // namespace tervane::analysis::update
