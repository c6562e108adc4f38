"""The update functions do their Python-visible work in the order of the Python
expressions they stand for: lengths, look-ups and the fields of a log line's f-string
left to right, the log function found before its text is made, each value before its
key. Objects of the caller's write what they are asked into one list, and the
logging module is replaced by a stand-in that writes its look-ups and lines there too."""

import re

import pytest

import tervane.analysis.update as update
from support import asked_in_order, recorded


def analysis(file_result):
    return {"results": [file_result]}


def image(*qubits):
    return {"image": {q: () for q in qubits}}


class Result(dict):
    """A FileResult that writes each get of a key."""

    def __init__(self, events, **entries):
        super().__init__(entries)
        self.events = events

    def get(self, key, *default):
        self.events.append(f"result.get({key})")
        return super().get(key, *default)


def singleshot_lengths(events):
    # f"参数列表为空 | sep_score:{len(sep_score_list)}, phi:{len(phi_list)}, threshold:{len(threshold_list)}, 比特数:{len(qubits)}"
    qubits = recorded(events, "qubits", ["Q1"], "__len__")
    update.singleshot_update(
        {"image": qubits},
        analysis({"threshold_list": recorded(events, "threshold_list", [], "__len__"),
                  "sep_score_list": recorded(events, "sep_score_list", [], "__len__"),
                  "phi_list": recorded(events, "phi_list", [1.0], "__len__")}))


SINGLESHOT_LENGTHS = [
    "qubits.__len__",  # not qubits
    "sep_score_list.__len__",  # not sep_score_list: the test stops there
    "logging.warning",
    "sep_score_list.__len__", "phi_list.__len__", "threshold_list.__len__", "qubits.__len__",
    "warning: 参数列表为空 | sep_score:0, phi:1, threshold:0, 比特数:1",
]


def singleshot_store(events):
    # param_prefix = f"gate.Measure.{q}.params" once, then update_dict[key] = float(value)
    # for threshold and phi, then the info line made before logging.info is found.
    name = recorded(events, "q", "Q1", "__format__")
    update.singleshot_update(
        image(name),
        analysis({"threshold_list": [recorded(events, "threshold", 0.5, "__float__", "__format__")],
                  "sep_score_list": [0.8],
                  "phi_list": [recorded(events, "phi", 0.25, "__float__", "__format__")]}))


SINGLESHOT_STORE = [
    "phi.__float__",  # np.isfinite(phi)
    "q.__format__", "threshold.__float__",  # the prefix, then np.isfinite(threshold)
    "threshold.__float__", "phi.__float__",
    "q.__format__", "phi.__format__", "threshold.__format__", "logging.info",
    "info: Scatter更新 | 比特：Q1 | 分离度：0.8000 | Phi：0.25000 | 阈值：0.50000",
    "logging.info", "info: Scatter参数更新完成 | 总计更新4个参数 | 涉及1个比特（总比特数：1）",
]


def s21multi_status(events):
    # f"文件索引{file_idx}分析失败（status={s21_res.get('status')}），跳过更新"
    file_idx = recorded(events, "file_idx", 0, "__format__")
    update.s21multi_update(analysis(Result(events, status="failed")), file_idx)


S21MULTI_STATUS = [
    "logging.info", "info: 开始执行S21多峰更新",
    "result.get(status)", "logging.error", "file_idx.__format__", "result.get(status)",
    "error: 文件索引0分析失败（status=failed），跳过更新",
]


def s21multi_lists(events):
    # the shape test of peaks, confs, freqs_list, then list(zip(peaks[0], confs[0], freqs_list[0]))
    lists = {key: recorded(events, key, [[]], "__getitem__") for key in ("peaks", "confs", "freqs_list")}
    update.s21multi_update(analysis(dict(status="success", **lists)))


S21MULTI_LISTS = [
    "logging.info", "info: 开始执行S21多峰更新",
    "peaks.__getitem__", "confs.__getitem__", "freqs_list.__getitem__",
    "peaks.__getitem__", "confs.__getitem__", "freqs_list.__getitem__",
    "logging.info", "info: 有效数据数量：0",
    "logging.warning", "warning: 无置信度≥0.8且频率在5~7GHz范围内的有效峰值，跳过更新",
]


def s21multi_window(events):
    # f"第{idx}个峰值数据异常：频率＜5GHz → 峰值位置{p}，频率{f / 1000000000:.2f} GHz（合理范围5~7GHz）"
    peak = recorded(events, "p", 12.0, "__format__")
    frequency = recorded(events, "f", 4.2e9, "__truediv__")
    update.s21multi_update(analysis({"status": "success", "peaks": [[peak]], "confs": [[0.9]],
                                     "freqs_list": [[frequency]]}))


S21MULTI_WINDOW = [
    "logging.info", "info: 开始执行S21多峰更新", "logging.info", "info: 有效数据数量：1",
    "logging.error", "p.__format__", "f.__truediv__",
    "error: 第0个峰值数据异常：频率＜5GHz → 峰值位置12.0，频率4.20 GHz（合理范围5~7GHz）",
    "logging.warning", "warning: 无置信度≥0.8且频率在5~7GHz范围内的有效峰值，跳过更新",
]


def s21multi_assignment(events):
    # max_n = min(top_n, len(qubits_lists), len(valid_data)), then per peak
    # f"更新{qubit}频率 | 序号{idx} | 峰值位置{peak:.0f} | 置信度{conf:.6f} | 频率{freq / 1000000000:.2f} GHz（按频率升序赋值）"
    qubit = recorded(events, "qubit", "Q1", "__format__")
    peak = recorded(events, "peak", 3.0, "__format__")
    frequency = recorded(events, "freq", 6.1e9, "__truediv__")
    update.s21multi_update(
        analysis({"status": "success", "peaks": [[peak]], "confs": [[0.9]], "freqs_list": [[frequency]]}),
        top_n=recorded(events, "top_n", 13, "__gt__", "__lt__"),
        qubits_lists=recorded(events, "qubits_lists", [qubit], "__len__"))


S21MULTI_ASSIGNMENT = [
    "qubits_lists.__len__",  # not qubits_lists
    "logging.info", "info: 开始执行S21多峰更新",
    "logging.info", "info: 有效数据数量：1",
    # min(): 1 < top_n asks top_n's reflection first; then 1 < 1 among plain integers
    "qubits_lists.__len__", "top_n.__gt__",
    "qubit.__format__",  # param_key
    "logging.info", "qubit.__format__", "peak.__format__", "freq.__truediv__",
    "info: 更新Q1频率 | 序号0 | 峰值位置3 | 置信度0.900000 | 频率6.10 GHz（按频率升序赋值）",
    "logging.info", "info: S21mulit更新完成，共更新1个频率参数",
]


def powershift_lengths(events):
    # len(keypoints_list) != len(q_list) or len(confs) != len(q_list)
    update.powershift_update(image("Q1"), analysis({
        "q_list": recorded(events, "q_list", ["Q1"], "__len__"),
        "confs": recorded(events, "confs", [0.9, 0.9], "__len__"),
        "keypoints_list": recorded(events, "keypoints_list", [[]], "__len__")}))


POWERSHIFT_LENGTHS = [
    "q_list.__len__",  # not q_list
    "keypoints_list.__len__", "q_list.__len__", "confs.__len__", "q_list.__len__",
    "logging.error", "error: 比特列表/置信度/关键点数量不匹配，跳过更新",
]


def delta_lengths(events):
    # len(params) != len(confs)
    update.delta_update(image("Q1"), analysis({
        "params": [recorded(events, "params", [0.1, 0.2], "__len__")],
        "confs": [recorded(events, "confs", [0.9], "__len__")]}))


DELTA_LENGTHS = [
    "params.__len__", "confs.__len__",
    "logging.warning", "warning: Q1 谷值位置与置信度数量不匹配",
    "logging.info", "info: Delta参数更新完成，共更新0个比特",
]


def ramsey_status(events):
    # f"第{file_idx}个文件拟合失败，status={file_result.get('status')}"
    update.ramsey_update(image("Q1"), analysis(Result(events, status="failed")),
                         recorded(events, "file_idx", 0, "__format__"))


RAMSEY_STATUS = [
    "result.get(status)", "logging.error", "file_idx.__format__", "result.get(status)",
    "error: 第0个文件拟合失败，status=failed",
]


class Precession(float):
    """A fitted w whose quotient by 2π is an angular frequency that writes its scaling."""

    events = None

    def __truediv__(self, other):
        return Frequency(float(self) / other)


class Frequency(float):
    def __truediv__(self, other):
        Precession.events.append(f"f_actual / {other}")
        return float(self) / other


def ramsey_line(events):
    # f"Ramsey更新 | 比特：{qubit} | 实际进动频率：{f_actual / 1e6:.6f}MHz | ..."
    Precession.events = events
    name = recorded(events, "qubit", "Q1", "__format__")
    update.ramsey_update(image(name), analysis({"status": "success", "params_list": [[0, 0, 0, Precession(2e7)]],
                                                "r2_list": [0.9]}))


RAMSEY_LINE = [
    "logging.info", "qubit.__format__", "info: Q1 拟合参数 | w=2.00e+07rad/s",
    "qubit.__format__",  # the parameter path
    "logging.info", "qubit.__format__", "f_actual / 1000000.0",
    "info: Ramsey更新 | 比特：Q1 | 实际进动频率：3.183099MHz | 频率偏差：1183.099kHz | 原始频率：4.00000000GHz"
    " | 最终频率：4.00118310GHz | 拟合优度：R²=0.9000",
]


def spectrum_line(events):
    # f"SPECTRUM更新 | 比特：{qubit} | 原始频率：{original_freq * 1e-9:.4f} GHz | 新频率：{freq * 1e-9:.4f} GHz | ..."
    name = recorded(events, "qubit", "Q1", "__format__")
    update.spectrum_update(image(name), analysis({"peaks_list": [[recorded(events, "freq", 4.2e9, "__mul__")]],
                                                  "confidences_list": [[0.9]]}))


SPECTRUM_LINE = [
    "qubit.__format__",  # the parameter path
    "logging.info", "qubit.__format__", "freq.__mul__",
    "info: SPECTRUM更新 | 比特：Q1 | 原始频率：4.1000 GHz | 新频率：4.2000 GHz | 置信度：0.90",
]


def s21_line(events):
    # new_read_freq = original_read_freq + offset, then
    # f"S21更新 | 比特：{qubit} | 原始读取腔频率：{...:.4f} GHz | 新读取腔频率：{new_read_freq * 1e-9:.4f} GHz | ..."
    class Offset(float):
        def __radd__(self, other):
            return recorded(events, "new_read_freq", other + float(self), "__mul__")

    name = recorded(events, "qubit", "Q1", "__format__")
    update.s21_update(image(name), analysis({"peaks": [[0]], "confs": [[0.9]], "freqs_list": [[Offset(1e6)]]}))


S21_LINE = [
    "qubit.__format__",  # the parameter path
    "logging.info", "qubit.__format__", "new_read_freq.__mul__",
    "info: S21更新 | 比特：Q1 | 原始读取腔频率：4.4320 GHz | 新读取腔频率：4.4330 GHz | 置信度：0.90",
]

ORDER = [
    pytest.param(singleshot_lengths, SINGLESHOT_LENGTHS, id="singleshot-empty-list-lengths"),
    pytest.param(singleshot_store, SINGLESHOT_STORE, id="singleshot-prefix-then-values"),
    pytest.param(s21multi_status, S21MULTI_STATUS, id="s21multi-status-line"),
    pytest.param(s21multi_lists, S21MULTI_LISTS, id="s21multi-first-inner-lists"),
    pytest.param(s21multi_window, S21MULTI_WINDOW, id="s21multi-window-line"),
    pytest.param(s21multi_assignment, S21MULTI_ASSIGNMENT, id="s21multi-min-and-assignment-line"),
    pytest.param(powershift_lengths, POWERSHIFT_LENGTHS, id="powershift-lengths"),
    pytest.param(delta_lengths, DELTA_LENGTHS, id="delta-lengths"),
    pytest.param(ramsey_status, RAMSEY_STATUS, id="ramsey-status-line"),
    pytest.param(ramsey_line, RAMSEY_LINE, id="ramsey-update-line"),
    pytest.param(spectrum_line, SPECTRUM_LINE, id="spectrum-update-line"),
    pytest.param(s21_line, S21_LINE, id="s21-update-line"),
]


@pytest.mark.parametrize("run, expected", ORDER)
def test_python_visible_work_runs_in_python_order(run, expected, monkeypatch):
    assert asked_in_order(run, monkeypatch, update, "logging") == expected


# The first length that fails names the error, as Python evaluates the f-string's
# fields left to right (the case of the issue, and the same with other failures).
@pytest.mark.parametrize("file_result, error", [
    pytest.param({"threshold_list": 0.0, "sep_score_list": False, "phi_list": [1.875, 1e6], "status": "failed"},
                 "object of type 'bool' has no len()", id="bool-before-float"),
    pytest.param({"threshold_list": None, "sep_score_list": [], "phi_list": 3}, "object of type 'int' has no len()",
                 id="phi-before-threshold"),
    pytest.param({"threshold_list": 0.5, "sep_score_list": [], "phi_list": [1.0]},
                 "object of type 'float' has no len()", id="threshold-before-qubits"),
])
def test_the_first_failing_length_names_the_error(file_result, error):
    with pytest.raises(TypeError, match=f"^{re.escape(error)}$"):
        update.singleshot_update({"image": {"Q0": (), "Q1": ()}}, {"results": [file_result]})


def test_the_first_failing_length_of_the_length_check_names_the_error():
    file_result = {"q_list": ["Q1"], "confs": 0.5, "keypoints_list": None}
    with pytest.raises(TypeError, match=re.escape("object of type 'NoneType' has no len()")):
        update.powershift_update(image("Q1"), analysis(file_result))
