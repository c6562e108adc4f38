// rabi_update: the R gate's amplitude from the best Rabi peak.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

constexpr ListKey rabi_lists[] = {{"peaks", "peaks_list"}, {"confs", "confs_list"}};

bool check_status(Call& call) {
    if (succeeded(status_of(call.file_result))) return true;
    call.error("Rabi更新失败：分析状态非success");
    return false;
}

void store_amp(Call& call, const Qubit& qubit) {
    call.store(parameter_path("R", qubit.name, "amp"), qubit.candidate);
    call.info("Rabi更新 | 比特", qubit.name, " | 最佳峰值：", fmt(qubit.candidate, ".5f"), " | 置信度：",
              fmt(qubit.conf, ".4f"), " | 最终AMP：", fmt(qubit.candidate, ".5f"));
}

}  // namespace

// A qubit without a candidate peak is skipped without a line.
const SkeletonRow rabi_update{
    .label = "Rabi",
    .lists = rabi_lists,
    .context = "Rabi",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = nullptr,
    .store = store_amp,
    .check_status = check_status,
};

}  // namespace tervane::analysis::update
