// spectrum_update: the R gate's frequency from the best peak of a qubit spectrum.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

constexpr ListKey spectrum_lists[] = {{"peaks_list", "peaks_list"},
                                      {"confidences_list", "confidences_list"}};

// A result without any peaks or confidences is refused as a whole.
bool check_lists(Call& call) {
    if (call.lists[0].truthy() && call.lists[1].truthy()) return true;
    call.warning("SPECTRUM结果中无峰值或置信度数据");
    return false;
}

void store_frequency(Call& call, const Qubit& qubit) {
    Ref original_freq = py_float(4100000000.0);
    call.store(parameter_path("R", qubit.name, "frequency"), qubit.candidate);
    Ref giga = py_float(1e-9);
    // The new frequency is scaled after the qubit name is formatted, as the f-string does.
    Ref info = call.log_method(INFO);
    Ref original_ghz = mul(original_freq, giga);
    Ref head =
        fstr("SPECTRUM更新 | 比特：", qubit.name, " | 原始频率：", fmt(original_ghz, ".4f"), " GHz | 新频率：");
    Ref new_ghz = mul(qubit.candidate, giga);
    info(fstr(head, fmt(new_ghz, ".4f"), " GHz | 置信度：", fmt(qubit.conf, ".2f")));
}

}  // namespace

const SkeletonRow spectrum_update{
    .label = "SPECTRUM",
    .lists = spectrum_lists,
    .context = "SPECTRUM",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = " 无有效峰值",
    .store = store_frequency,
    .check_lists = check_lists,
};

}  // namespace tervane::analysis::update
