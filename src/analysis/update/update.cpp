// tervane.analysis.update: the update functions, each turning one analysis result
// into a map of calibration-parameter updates.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

Handle type_object(PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); }

Impl skeleton(const SkeletonRow& row) {
    return [&row](const Args& a) { return run_skeleton(row, a); };
}

// data_converted, result: dict, file_idx: int = 0, conf_threshold: float = conf_threshold
std::vector<Param> update_params(double conf_threshold, std::vector<Param> more = {}) {
    std::vector<Param> params{arg("data_converted"), arg("result").annotate(type_object(PyDict_Type)),
                              arg("file_idx", 0).annotate(type_object(PyLong_Type)),
                              arg("conf_threshold", conf_threshold).annotate(type_object(PyFloat_Type))};
    for (Param& p : more) params.push_back(std::move(p));
    return params;
}

constexpr const char* ramsey_update_doc = R"(
    根据Ramsey实验的分析结果更新量子比特R门共振频率参数
    Args:
        data_converted: ramsey_convert转换后的实验数据
        result: 服务器返回的ramsey分析结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值（默认0.8）
        rotate_freq: Ramsey实验预设的rotate频率（Hz，默认2e6）
    )";

}  // namespace

void body(const Module& m) {
    m.set("logging", m.import("logging"));
    m.set("np", m.import("numpy"));
    for (const char* name : {"query_param", "update_param", "validate_result", "select_best_by_conf",
                             "validate_list_bounds", "validate_numeric_range"})
        m.set(name, m.import_from("tervane.analysis.utils", name));

    Handle float_type = type_object(PyFloat_Type);
    m.def("ramsey_update", update_params(0.8, {arg("rotate_freq", 2000000.0).annotate(float_type)}),
          skeleton(ramsey_update), ramsey_update_doc);
}

}  // namespace tervane::analysis::update
