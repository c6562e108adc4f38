// optpipulse_update: the R gate's amplitude from the best common-peak position.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

// Fills a skeleton row that sets the R gate's amp for each qubit from its common-peak position.
// The row gives no choose or finish callback of its own.
constexpr ListKey optpipulse_lists[] = {{"params", "params"}, {"confs", "confs"}};

void store_amp(Call& call, const Qubit& qubit) {
    // The stored amplitude is the position scaled by 0.2, so a peak at 2.5 stores 0.5.
    Ref final_amp = mul(py_float(0.2), qubit.candidate);
    call.store(parameter_path("R", qubit.name, "amp"), final_amp);
    call.info("OptPi更新 | 比特：", qubit.name, " | 共峰位置：", fmt(qubit.candidate, ".5f"), " | 置信度：",
              fmt(qubit.conf, ".4f"), " | 最终AMP：", fmt(final_amp, ".5f"));
}

}  // namespace

const SkeletonRow optpipulse_update{
    .label = "OptPi",
    .lists = optpipulse_lists,
    .context = "OptPi",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = " 无有效共峰点",
    .store = store_amp,
};

}  // namespace tervane::analysis::update
