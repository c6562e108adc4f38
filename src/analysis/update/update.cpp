// tervane.analysis.update: the update functions, each turning one analysis result
// into a map of calibration-parameter updates.
#include "analysis/update/skeleton.hpp"
#include "runtime/idioms.hpp"

namespace tervane::analysis::update {

namespace {

// The lambda holds a reference to the row, which holds because every row passed here is a
// namespace-scope constant that lives as long as the module.
Impl skeleton(const SkeletonRow& row) {
    return [&row](const Args& a) { return run_skeleton(row, a); };
}

// data_converted, result: dict, file_idx: int = 0, conf_threshold: float = conf_threshold
std::vector<Param> update_params(double conf_threshold, std::vector<Param> more = {}) {
    // The four common parameters come first, in this order, with the annotations of a Python
    // signature; conf_threshold's default is the caller's, 0.7 for most functions here.
    std::vector<Param> params{arg("data_converted"), arg("result").annotate(type_object(PyDict_Type)),
                              arg("file_idx", 0).annotate(type_object(PyLong_Type)),
                              arg("conf_threshold", conf_threshold).annotate(type_object(PyFloat_Type))};
    // Extra parameters go after the common four, so ramsey_update's signature ends with
    // rotate_freq and spectrum_update's with top_n.
    for (Param& p : more) params.push_back(std::move(p));
    return params;
}

// Doc strings: the summary, "Args:" and "Returns:" lines under a line break.
constexpr const char* optpipulse_update_doc = R"(
    根据OptPi脉冲分析结果更新量子比特AMP参数
    Args:
        data_converted: optpipulse_convert转换后的实验数据
        result: 服务器返回的OptPi分析结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值
    )";

constexpr const char* drag_update_doc = R"(
    根据Drag脉冲分析结果更新量子比特beta参数
    Args:
        data_converted: drag_convert转换后的实验数据
        result: 服务器返回的Drag分析结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值
    )";

constexpr const char* s21_update_doc = R"(
    根据S21PEAK波谷检测结果更新量子比特读取腔的频率参数
    Args:
        data_converted: s21_convert转换后的实验数据
        result: 服务器返回的S21PEAK分析结果（波谷检测）
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值
    )";

constexpr const char* spectrum_update_doc = R"(
    根据SPECTRUM峰值检测结果，更新量子比特的频率参数
    Args:
        data_converted: spectrum_convert转换后的实验数据
        result: 服务器返回的SPECTRUM分析结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值
        top_n: 备选的最有可能的几个峰值
    )";

constexpr const char* ramsey_update_doc = R"(
    根据Ramsey实验的分析结果更新量子比特R门共振频率参数
    Args:
        data_converted: ramsey_convert转换后的实验数据
        result: 服务器返回的ramsey分析结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        conf_threshold: 置信度阈值（默认0.8）
        rotate_freq: Ramsey实验预设的rotate频率（Hz，默认2e6）
    )";

constexpr const char* singleshot_update_doc = R"(
    根据Scatter实验结果更新量子比特测量参数（threshold/phi）
    Args:
        data_converted: scatter_convert转换后的实验数据
        result: 服务器返回的Scatter结果
        file_idx: 如果服务器同时处理了多个批次的实验数据，选择处理第几个的结果（默认0）
        visibility_threshold: 分离度阈值（测试效果用的0.10，实际这太小了）
    Returns:
        dict: 更新字典 {参数路径: 目标值}
    )";

// This doc string lists no data_converted, matching the signature below, which starts at result.
constexpr const char* s21multi_update_doc = R"(
    处理S21全扫描的多峰数据，更新读取腔频率参数
    Args:
        result (dict): 服务器返回的S21全扫描结果，需包含results/result字段
        file_idx (int): 处理第几个文件的结果（默认0，单文件场景）
        conf_threshold (float): 置信度阈值，范围[0,1]（默认0.8）
        top_n (int): 最大更新数量（默认13）
        MIN_FREQ (float): 频率最小值（Hz）
        MAX_FREQ (float): 频率最大值（Hz）
        qubits_lists (list): 比特名称列表，如['Q1','Q2',...,'Q13']
    Returns:
        dict: 更新字典 {参数路径: 频率值(Hz)}
    )";

constexpr const char* powershift_update_doc = R"(
    基于S21功率扫描（s21vsamp）结果更新腔/比特的AMP振幅参数
    Args:
        data_converted: s21_convert转换后的数据
        result: 服务器返回的分析结果
        file_idx: 处理第几个文件结果（默认0）
        conf_threshold: 置信度阈值（默认0.5）
        base_amp: 检测到的结果不符合要求时候的经验值（0.05）
    Returns:
        dict: 更新字典 {gate.R.比特名.params.amp: 目标振幅值}
    )";

constexpr const char* rabi_update_doc = R"(
    根据Rabi实验结果更新量子比特R.amp参数
    Args:
        data_converted: 转换后数据
        result: 服务器返回的Rabi分析结果
        file_idx: 文件索引（默认0）
        conf_threshold: 置信度阈值
    )";

constexpr const char* delta_update_doc = R"(
    根据Delta实验分析结果更新量子比特delta参数  （待测试）
    Args:
        data_converted: delta_convert转换后的实验数据
        result: 服务器返回的Delta分析结果
        file_idx: 处理第几个文件的结果（默认0）
        conf_threshold: 置信度阈值
    Returns:
        dict: 更新字典 {gate.R.比特名.params.delta: 目标delta值}
    )";

}  // namespace

// Runs at import: Call and the utilities look up logging and np in this module's globals at each
// call, so the globals set here are what they find.
void body(const Module& m) {
    m.set("logging", m.import("logging"));
    m.set("np", m.import("numpy"));
    // The six utilities become globals of this module too, imported from tervane.analysis.utils,
    // so that module is imported when this one is.
    for (const char* name : {"query_param", "update_param", "validate_result", "select_best_by_conf",
                             "validate_list_bounds", "validate_numeric_range"})
        m.set(name, m.import_from("tervane.analysis.utils", name));

    // Type objects for the annotations, taken once and shared by the definitions below.
    Handle dict_type = type_object(PyDict_Type), int_type = type_object(PyLong_Type);
    Handle float_type = type_object(PyFloat_Type), list_type = type_object(PyList_Type);
    Ref qubits_lists = py_list();
    // The default qubits_lists holds the thirteen names Q1 to Q13 in order; each append's status
    // is checked.
    for (const char* name : {"Q1", "Q2", "Q3", "Q4", "Q5", "Q6", "Q7", "Q8", "Q9", "Q10", "Q11", "Q12", "Q13"})
        check_status(PyList_Append(qubits_lists.ptr(), py_str(name).ptr()));

    // optpipulse, drag, s21, rabi and delta share the bare four-parameter signature with a 0.7
    // threshold and differ only in their rows.
    m.def("optpipulse_update", update_params(0.7), skeleton(optpipulse_update), optpipulse_update_doc);
    m.def("drag_update", update_params(0.7), skeleton(drag_update), drag_update_doc);
    m.def("s21_update", update_params(0.7), skeleton(s21_update), s21_update_doc);
    // top_n is accepted and not used.
    m.def("spectrum_update", update_params(0.7, {arg("top_n", 3).annotate(int_type)}), skeleton(spectrum_update),
          spectrum_update_doc);
    // Ramsey's threshold default is 0.8, as its doc string states, and rotate_freq defaults to 2e6
    // Hz.
    m.def("ramsey_update", update_params(0.8, {arg("rotate_freq", 2000000.0).annotate(float_type)}),
          skeleton(ramsey_update), ramsey_update_doc);
    // singleshot_update has no conf_threshold, its fourth parameter being visibility_threshold, so
    // it cannot use update_params and is defined by hand with a function of its own.
    m.def("singleshot_update",
          {arg("data_converted"), arg("result").annotate(dict_type), arg("file_idx", 0).annotate(int_type),
           arg("visibility_threshold", 0.1).annotate(float_type)},
          singleshot_update, singleshot_update_doc);
    // The default name list is made once and shared by every call that omits it.
    m.def("s21multi_update",
          {arg("result").annotate(dict_type), arg("file_idx", 0).annotate(int_type),
           arg("conf_threshold", 0.8).annotate(float_type), arg("top_n", 13).annotate(int_type),
           arg("MIN_FREQ", 5000000000LL).annotate(float_type), arg("MAX_FREQ", 7000000000LL).annotate(float_type),
           arg("qubits_lists", qubits_lists).annotate(list_type)},
          s21multi_update, s21multi_update_doc);
    // powershift_update takes the common parameters but its own function instead of a row, with a
    // lower 0.5 threshold and base_amp appended.
    m.def("powershift_update", update_params(0.5, {arg("base_amp", 0.05).annotate(float_type)}), powershift_update,
          powershift_update_doc);
    m.def("rabi_update", update_params(0.7), skeleton(rabi_update), rabi_update_doc);
    m.def("delta_update", update_params(0.7), skeleton(delta_update), delta_update_doc);
}

}  // namespace tervane::analysis::update
