"""rabi_update: the status test and the stored peak."""

import pytest

from tervane.analysis.update import rabi_update

RECORD = {"image": {"Q1": (), "Q2": ()}}
GOOD = {"peaks": [[0.3, 0.5], [0.45]], "confs": [[0.8, 0.9], [0.95]]}


def test_stores_the_best_peak_unscaled(log):
    assert rabi_update(RECORD, {"results": [dict(GOOD, status="success")]}) == {
        "gate.R.Q1.params.amp": 0.5, "gate.R.Q2.params.amp": 0.45}
    assert log() == [
        ("INFO", "Rabi更新 | 比特Q1 | 最佳峰值：0.50000 | 置信度：0.9000 | 最终AMP：0.50000"),
        ("INFO", "Rabi更新 | 比特Q2 | 最佳峰值：0.45000 | 置信度：0.9500 | 最终AMP：0.45000"),
    ]


@pytest.mark.parametrize("status", [{"status": "failed"}, {"status": "Success"}, {"status": None}, {}],
                         ids=["failed", "other-case", "none", "absent"])
def test_a_status_other_than_success_gives_one_error_line(log, status):
    assert rabi_update(RECORD, {"result": [dict(GOOD, **status)]}) == {}
    assert log() == [("ERROR", "Rabi更新失败：分析状态非success")]
