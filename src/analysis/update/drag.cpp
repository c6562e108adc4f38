// drag_update: the Drag pulse's beta from the best intersection.
#include "analysis/update/skeleton.hpp"

namespace tervane::analysis::update {

namespace {

constexpr ListKey drag_lists[] = {{"intersections_list", "intersections"},
                                  {"intersections_confs_list", "confs"}};

// Both lists must hold something; element 0 of the intersection with the highest
// confidence (the lowest position on a tie) is the beta offset.
bool choose_intersection(Call& call, const SkeletonRow& row, Qubit& qubit) {
    Ref intersections = call.lists[row.candidates].item(qubit.idx);
    Ref confs = call.lists[row.confidences].item(qubit.idx);
    if (!intersections.truthy() || !confs.truthy()) {
        call.warning(qubit.name, row.no_candidate);
        return false;
    }
    Ref best = utils::position_of_highest(confs);
    qubit.candidate = intersections.item(best).item(0);
    qubit.conf = confs.item(best);
    return true;
}

void store_beta(Call& call, const Qubit& qubit) {
    Ref original_beta = py_float(0.0);
    Ref final_beta = add(original_beta, qubit.candidate);
    call.store(parameter_path("R", qubit.name, "beta"), final_beta);
    call.info("Drag更新 | 比特：", qubit.name, " | 原始beta：", fmt(original_beta, ".6e"), " | 偏差：",
              fmt(qubit.candidate, ".6e"), " | 最终beta：", fmt(final_beta, ".6e"), " | 置信度：",
              fmt(qubit.conf, ".2f"));
}

}  // namespace

const SkeletonRow drag_update{
    .label = "Drag",
    .lists = drag_lists,
    .context = "Drag",
    .candidates = 0,
    .confidences = 1,
    .no_candidate = " 无有效交点",
    .store = store_beta,
    .choose = choose_intersection,
};

}  // namespace tervane::analysis::update
