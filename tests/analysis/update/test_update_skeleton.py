"""The steps that the update functions share, checked on every function that runs them:
the file result, the qubit names, the bounds check, the best candidate and the threshold."""

import math

import numpy as np
import pytest

import tervane.analysis.update as update
from support import assert_no_leak


class Row:
    """How one update function lays out its per-qubit candidates and confidences."""

    def __init__(self, name, label, lists, key, value, first_list, context, no_candidate, extra=None):
        self.function = getattr(update, name)
        self.label, self.lists, self.key, self.value = label, lists, key, value
        self.first_list, self.context, self.no_candidate = first_list, context, no_candidate
        self.extra = extra or {}

    def result(self, candidates, confs):
        return {"results": [dict(self.extra, **self.lists(candidates, confs))]}

    def __call__(self, qubits, candidates, confs, **kwargs):
        return self.function({"image": {q: () for q in qubits}}, self.result(candidates, confs), **kwargs)


ROWS = [
    Row("optpipulse_update", "OptPi", lambda c, k: {"params": c, "confs": k}, "gate.R.{}.params.amp",
        lambda x: 0.2 * x, "params", "OptPi", " 无有效共峰点"),
    Row("drag_update", "Drag",
        lambda c, k: {"intersections_list": [[[x, 0.4] for x in xs] for xs in c], "intersections_confs_list": k},
        "gate.R.{}.params.beta", lambda x: 0.0 + x, "intersections", "Drag", " 无有效交点"),
    Row("s21_update", "S21PEAK",
        lambda c, k: {"peaks": [list(range(len(xs))) for xs in c], "confs": k, "freqs_list": c},
        "gate.Measure.{}.params.frequency", lambda x: 4432000000.0 + x, "valleys_idx", "S21", " 无有效S21波谷数据"),
    Row("spectrum_update", "SPECTRUM", lambda c, k: {"peaks_list": c, "confidences_list": k},
        "gate.R.{}.params.frequency", lambda x: x, "peaks_list", "SPECTRUM", " 无有效峰值"),
    Row("rabi_update", "Rabi", lambda c, k: {"peaks": c, "confs": k}, "gate.R.{}.params.amp", lambda x: x,
        "peaks_list", "Rabi", None, extra={"status": "success"}),
    Row("delta_update", "Delta", lambda c, k: {"params": c, "confs": k}, "gate.R.{}.params.delta", lambda x: x,
        "params", "Delta", " 无有效谷值点"),
]
IDS = [row.function.__name__ for row in ROWS]
rows = pytest.mark.parametrize("row", ROWS, ids=IDS)


def warnings_and_errors(lines):
    return [(level, text) for level, text in lines if level in ("WARNING", "ERROR")]


@rows
def test_best_candidate_of_each_qubit_is_stored_in_qubit_order(row, log):
    update_map = row(["Q2", "Q1"], [[0.11, 0.12], [0.21, 0.22]], [[0.9, 0.8], [0.75, 0.95]])
    assert update_map == {row.key.format("Q2"): row.value(0.11), row.key.format("Q1"): row.value(0.22)}
    assert warnings_and_errors(log()) == []


@rows
def test_a_file_index_beyond_the_results_logs_only_that(row, log):
    assert row(["Q1"], [[0.1]], [[0.9]], file_idx=1) == {}
    assert log() == [("ERROR", f"{row.label} file_idx=1 越界，有效范围0~0")]


@rows
def test_a_record_without_image_examines_no_qubit(row, log):
    assert row.function({}, row.result([[0.1]], [[0.9]])) == {}
    summary = [("INFO", "Delta参数更新完成，共更新0个比特")] if row.label == "Delta" else []
    assert log() == summary


@rows
def test_qubits_beyond_the_result_lists_are_skipped_with_the_bounds_warning(row, log):
    update_map = row(["Q1", "Q2", "Q3"], [[0.1], [0.2]], [[0.9], [0.9]])
    assert list(update_map) == [row.key.format("Q1"), row.key.format("Q2")]
    assert warnings_and_errors(log()) == [("WARNING", f"Q3 无匹配的{row.context}结果（{row.first_list}索引越界）")]


@rows
@pytest.mark.parametrize(
    "conf,shown", [(0.6999, "0.6999"), (math.nan, "nan"), (np.float32("nan"), "nan")], ids=["below", "nan", "nan32"]
)
def test_a_confidence_below_the_threshold_or_nan_skips_the_qubit(row, log, conf, shown):
    assert row(["Q1", "Q2"], [[0.1], [0.2]], [[conf], [0.7]]) == {row.key.format("Q2"): row.value(0.2)}
    assert warnings_and_errors(log()) == [("WARNING", f"Q1 置信度{shown} < 0.7，跳过更新")]


@rows
def test_a_confidence_equal_to_the_threshold_updates(row):
    assert row(["Q1"], [[0.1]], [[0.55]], conf_threshold=0.55) == {row.key.format("Q1"): row.value(0.1)}


@rows
def test_equal_best_confidences_go_to_the_lowest_position(row):
    assert row(["Q1"], [[0.1, 0.2, 0.3]], [[0.8, 0.9, 0.9]]) == {row.key.format("Q1"): row.value(0.2)}


@rows
def test_a_qubit_without_candidates_is_skipped(row, log):
    assert row(["Q1", "Q2"], [[], [0.2]], [[], [0.9]]) == {row.key.format("Q2"): row.value(0.2)}
    expected = [] if row.no_candidate is None else [("WARNING", f"Q1{row.no_candidate}")]
    assert warnings_and_errors(log()) == expected


@rows
def test_a_missing_first_list_skips_every_qubit(row, log):
    result = row.result([[0.1], [0.2]], [[0.9], [0.9]])
    first_key = next(iter(row.lists([[0.1]], [[0.9]])))
    del result["results"][0][first_key]
    if row.label == "SPECTRUM":  # refused as a whole before any qubit
        expected = [("WARNING", "SPECTRUM结果中无峰值或置信度数据")]
    else:
        expected = [("WARNING", f"{q} 无匹配的{row.context}结果（{row.first_list}索引越界）") for q in ("Q1", "Q2")]
    assert row.function({"image": {"Q1": (), "Q2": ()}}, result) == {}
    assert warnings_and_errors(log()) == expected


@rows
def test_incomparable_confidences_reach_the_caller(row):
    with pytest.raises(TypeError):
        row(["Q1"], [[0.1, 0.2]], [[0.9, "high"]])


@rows
def test_update_functions_leak_nothing(row, quiet):
    assert_no_leak(lambda: row(["Q1", "Q2", "Q3"], [[0.1], [], [0.3]], [[0.9], [], [0.2]]), calls=1000)
    assert_no_leak(lambda: row(["Q1"], [[0.1, 0.2]], [[0.9, "high"]]), calls=1000, raises=TypeError)


@rows
def test_update_functions_keep_no_references(row, references_kept):
    names = [f"Q{i}" for i in range(3)]
    candidates = [float(f"0.{i}1") for i in range(3)]
    confs = [float(f"0.9{i}") for i in range(3)]
    record = {"image": {name: () for name in names}}
    result = row.result([[c] for c in candidates], [[k] for k in confs])
    threshold = float("0.5")
    references_kept(lambda: row.function(record, result, 0, threshold), *names, *candidates, *confs, threshold)
    failing = row.result([[c, c] for c in candidates], [[k, "high"] for k in confs])
    references_kept(lambda: row.function(record, failing), *names, *candidates, *confs, raises=TypeError)
