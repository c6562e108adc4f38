"""s21_update and spectrum_update: their fixed bases, lines and own checks."""

import pytest

from tervane.analysis.update import s21_update, spectrum_update


def record(*qubits):
    return {"image": {q: () for q in qubits}}


def analysis(**file_result):
    return {"results": [file_result]}


@pytest.mark.parametrize(
    "valley,stored,shown", [(0, 4432000000.0, "4.4320"), (1.0e6, 4.433e9, "4.4330"), (-2.5e6, 4.4295e9, "4.4295")]
)
def test_s21_adds_the_best_valley_to_the_fixed_readout_base(log, valley, stored, shown):
    result = analysis(peaks=[[3, 7]], confs=[[0.5, 0.9]], freqs_list=[[5e6, valley]])
    update = s21_update(record("Q1"), result)
    assert update == {"gate.Measure.Q1.params.frequency": stored}
    assert type(update["gate.Measure.Q1.params.frequency"]) is float
    assert log() == [("INFO", f"S21更新 | 比特：Q1 | 原始读取腔频率：4.4320 GHz | 新读取腔频率：{shown} GHz | 置信度：0.90")]


def test_s21_bounds_check_covers_the_valley_positions(log):
    result = analysis(peaks=[[1], [2]], confs=[[0.9]] * 3, freqs_list=[[1e6]] * 3)
    assert list(s21_update(record("Q1", "Q2", "Q3"), result)) == [
        "gate.Measure.Q1.params.frequency", "gate.Measure.Q2.params.frequency"]
    assert log()[-1] == ("WARNING", "Q3 无匹配的S21结果（valleys_idx索引越界）")


def test_spectrum_stores_the_best_peak_as_given(log):
    update = spectrum_update(record("Q1"), analysis(peaks_list=[[4.2e9, 4.5e9]], confidences_list=[[0.3, 0.85]]))
    assert update == {"gate.R.Q1.params.frequency": 4.5e9}
    assert log() == [("INFO", "SPECTRUM更新 | 比特：Q1 | 原始频率：4.1000 GHz | 新频率：4.5000 GHz | 置信度：0.85")]


@pytest.mark.parametrize(
    "file_result",
    [{"peaks_list": [[4.5e9]]}, {"peaks_list": [[4.5e9]], "confidences_list": []}, {"confidences_list": [[0.9]]}],
    ids=["no-confidences", "empty-confidences", "no-peaks"],
)
@pytest.mark.parametrize("data_converted", [record("Q1"), {}], ids=["record", "no-image"])
def test_spectrum_without_peaks_or_confidences_refuses_the_whole_result(log, file_result, data_converted):
    assert spectrum_update(data_converted, analysis(**file_result)) == {}
    assert log() == [("WARNING", "SPECTRUM结果中无峰值或置信度数据")]


def test_spectrum_ignores_top_n(caplog):
    result = analysis(peaks_list=[[4.2e9, 4.5e9, 4.7e9], [5e9]], confidences_list=[[0.3, 0.85, 0.8], [0.1]])
    outcomes = []
    for top_n in (3, 1, 0, None):
        caplog.clear()
        outcomes.append((spectrum_update(record("Q1", "Q2"), result, top_n=top_n), caplog.messages))
    assert all(outcome == outcomes[0] for outcome in outcomes)
