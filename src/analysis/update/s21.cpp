// s21_update: the readout frequency from the best valley of an S21 scan.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

// The valley positions take part in the bounds check only.
constexpr ListKey s21_lists[] = {
    {"peaks", "valleys_idx"}, {"confs", "valleys_confs"}, {"freqs_list", "valleys_freqs"}};

void store_readout_frequency(Call& call, const Qubit& qubit) {
    Ref original_read_freq = py_float(4432000000.0);
    Ref new_read_freq = add(original_read_freq, qubit.candidate);
    call.store(parameter_path("Measure", qubit.name, "frequency"), new_read_freq);
    Ref giga = py_float(1e-9);
    // The new frequency is scaled after the qubit name is formatted, as the f-string does.
    Ref info = call.log_method(INFO);
    Ref original_ghz = mul(original_read_freq, giga);
    Ref head = fstr("S21更新 | 比特：", qubit.name, " | 原始读取腔频率：", fmt(original_ghz, ".4f"),
                    " GHz | 新读取腔频率：");
    Ref new_ghz = mul(new_read_freq, giga);
    info(fstr(head, fmt(new_ghz, ".4f"), " GHz | 置信度：", fmt(qubit.conf, ".2f")));
}

}  // namespace

const SkeletonRow s21_update{
    .label = "S21PEAK",
    .lists = s21_lists,
    .context = "S21",
    .candidates = 2,
    .confidences = 1,
    .no_candidate = " 无有效S21波谷数据",
    .store = store_readout_frequency,
};

}  // namespace tervane::analysis::update
