// delta_update: the R gate's delta from the best valley position.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

// Fills a skeleton row that sets the R gate's delta for each qubit. The valley choice first checks
// that the qubit's params and confs entries are lists of matching length. The store then writes
// the chosen position, and the summary logs how many entries the update map holds.
constexpr ListKey delta_lists[] = {{"params", "params"}, {"confs", "confs"}};

// The qubit's positions and confidences must be two lists of one length.
bool choose_valley(Call& call, const SkeletonRow& row, Qubit& qubit) {
    Ref params = call.lists[row.candidates].item(qubit.idx);
    Ref confs = call.lists[row.confidences].item(qubit.idx);
    if (!is_list(params) || !is_list(confs)) {
        call.warning(qubit.name, " 谷值参数/置信度格式错误");
        return false;
    }
    // Lists of unequal length would pair positions with the wrong confidences, so the qubit is
    // dropped with a warning before choose_from runs.
    if (lengths_differ(params, confs)) {
        call.warning(qubit.name, " 谷值位置与置信度数量不匹配");
        return false;
    }
    return choose_from(call, row, qubit, params, confs);
}

void store_delta(Call& call, const Qubit& qubit) {
    // This 0.1 is only printed as the original delta. The stored delta is the valley position
    // itself, not an offset added to 0.1.
    Ref original_delta = py_float(0.1);
    call.store(parameter_path("R", qubit.name, "delta"), qubit.candidate);
    call.info("Delta更新 | 比特：", qubit.name, " | 谷值位置：", fmt(qubit.candidate, ".5f"), " | 置信度：",
              fmt(qubit.conf, ".4f"), " | 原始delta：", fmt(original_delta, ".5f"), " | 最终delta：",
              fmt(qubit.candidate, ".5f"));
}

void summary(Call& call) {
    // Counts every key in the update map once all qubits are done.
    call.info("Delta参数更新完成，共更新", py_int(call.update_dict.len()), "个比特");
}

}  // namespace

const SkeletonRow delta_update{
    .label = "Delta",
    .lists = delta_lists,
    .context = "Delta",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = " 无有效谷值点",
    .store = store_delta,
    .choose = choose_valley,
    .finish = summary,
};

}  // namespace tervane::analysis::update
