"""What the lorvex stand-in's plot managers draw from the converters' real output:
traces against their sweep with labelled axes, legends and titles, and the same
traces in the interactive page as inline SVG that gives each point's value."""

import html
import re

import numpy as np
import pytest

import tervane.analysis.format as converters
from format_records import record
from lorvex.draw.plymanager import QuantumPlotPlyManager
from lorvex.draw.pltmanager import QuantumPlotPltManager

QUBITS = ["Q1", "Q2"]
rng = np.random.default_rng(3)
AMP = np.linspace(0.0, 1.0, 5)
FREQ = np.linspace(6.0e9, 6.01e9, 5)
DELAY = np.linspace(0.0, 4e-6, 5)
BIAS = np.linspace(-0.5, 0.5, 3)


def iq(*shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def rows(name, count):
    return [f"{name} row {row}" for row in range(count)]


def rb_record():
    measurement = record(QUBITS, {"population": rng.random((2, 2, 5))}, cycle=[1, 2, 3, 4, 5])
    measurement["meta"]["other"]["signal"] = "population"
    return measurement


T1_RECORD = record(QUBITS, {"population": rng.random((5, 2))}, delay=DELAY)


# converter, analysis kind, measurement record, and per panel of a qubit: the axis labels
# and the legend texts (for a map, its colour bar's label).
KINDS = [
    ("optpipulse_convert", "optpipulse", record(QUBITS, {"population": rng.random((3, 5, 2))}, amp=AMP),
     [("amp", "waveforms", rows("waveforms", 3))]),
    ("delta_convert", "delta", record(QUBITS, {"iq_avg": iq(2, 5, 2)}, amp=AMP),
     [("amp", "waveforms", rows("waveforms", 2))]),
    ("drag_convert", "drag", record(QUBITS, {"population": rng.random((2, 5, 2))}, lamb=AMP),
     [("lamb", "y0y1", rows("y0y1", 2))]),
    ("rabicos_convert", "rabicos", record(QUBITS, {"iq_avg": iq(5, 2)}, amp=AMP),
     [("amp", "amp_array", ["amp_array"])]),
    ("s21_convert", "s21peak", record(QUBITS, {"iq_avg": iq(5, 2)}, freq=FREQ),
     [("freq (GHz)", "amp", ["amp"]), ("freq (GHz)", "phi (rad)", ["phi"])]),
    ("s21_convert", "nn_s21peak", record(QUBITS, {"iq_avg": iq(5, 2)}, freq=FREQ),
     [("freq (GHz)", "amp", ["amp"]), ("freq (GHz)", "phi (rad)", ["phi"])]),
    ("s21vsflux_convert", "s21vflux", record(QUBITS, {"iq_avg": iq(3, 5, 2)}, freq=FREQ, read_bias=BIAS),
     [("freq (GHz)", "read_bias", "s")]),
    ("spectrum2d_convert", "spectrum2d", record(QUBITS, {"population": rng.random((3, 5, 2))}, freq=FREQ,
                                                bias=BIAS),
     [("bias", "freq (GHz)", "s")]),
    ("nnspectrum2d_convert", "nn_spectrum2d", record(QUBITS, {"iq_avg": iq(3, 5, 2)}, freq=FREQ, bias=BIAS),
     [("bias", "freq (GHz)", "|s|")]),
    ("powershift_convert", "powershift", record(QUBITS, {"iq_avg": iq(5, 3, 2)}, freq=FREQ, amp=BIAS),
     [("freq (GHz)", "amp", "|s|")]),
    ("nnspectrum_convert", "nn_spectrum", record(QUBITS, {"iq_avg": iq(5, 2)}, freq=FREQ),
     [("freq (GHz)", "s", ["s"])]),
    ("t1fit_convert", "t1fit", T1_RECORD, [("delay (µs)", "population", ["population"])]),
    ("t2fit_convert", "ramsey", record(QUBITS, {"iq_avg": iq(5, 2)}, delay=DELAY),
     [("delay (µs)", "population", ["population"])]),
    ("singleshot_convert", "singleshot", record(QUBITS, {"iq": iq(2, 40, 2)}),
     [("I", "Q", ["s0", "s1"])]),
    ("rb_convert", "rb", rb_record(), [("cycle", "1 - population", ["y_main", "y_ref"])]),
]


def plot(manager, tmp_path, task_type, converted, result=None, name="kind.png"):
    return manager().plot_quantum_data(data_type="npy", task_type=task_type, save_path=str(tmp_path / name),
                                       result={"status": "success"} if result is None else result,
                                       dict_param=np.array(converted))


def plot_axes(figure):
    return [axes for axes in figure.axes if axes.get_label() != "<colorbar>"]


@pytest.mark.parametrize("converter,task_type,measurement,panels", KINDS, ids=[k[1] for k in KINDS])
def test_each_kind_is_drawn_against_its_sweep(tmp_path, converter, task_type, measurement, panels):
    figure = plot(QuantumPlotPltManager, tmp_path, task_type, getattr(converters, converter)(measurement))
    drawn = plot_axes(figure)
    assert len(drawn) == len(QUBITS) * len(panels)
    for axes, qubit, (x_label, y_label, legend) in zip(drawn, np.repeat(QUBITS, len(panels)), panels * 2):
        assert axes.get_title() == f"{task_type} · {qubit} · success"
        assert (axes.get_xlabel(), axes.get_ylabel()) == (x_label, y_label)
        if isinstance(legend, str):  # a map: one mesh, labelled by its colour bar
            (mesh,) = axes.collections
            assert mesh.colorbar.ax.get_ylabel() == legend and axes.get_legend() is None
        else:
            assert [text.get_text() for text in axes.get_legend().get_texts()] == legend
            assert [line.get_label() for line in axes.lines] == legend


@pytest.mark.parametrize(
    "converter,measurement,task_type,scale",
    [
        ("t1fit_convert", T1_RECORD, "t1fit", 1e6),
        ("nnspectrum_convert", record(QUBITS, {"population": rng.random((5, 2))}, freq=FREQ), "nn_spectrum", 1e-9),
        ("rabicos_convert", record(QUBITS, {"population": rng.random((5, 2))}, amp=AMP), "rabicos", 1.0),
    ],
)
def test_traces_hold_the_converted_values_in_the_labelled_unit(tmp_path, converter, measurement, task_type, scale):
    converted = getattr(converters, converter)(measurement)
    figure = plot(QuantumPlotPltManager, tmp_path, task_type, converted)
    for axes, (sweep, trace) in zip(figure.axes, converted["image"].values()):
        (line,) = axes.lines
        np.testing.assert_allclose(line.get_xdata(), sweep * scale)
        np.testing.assert_allclose(line.get_ydata(), np.abs(trace))


@pytest.mark.parametrize("result,status", [({"status": "failed"}, "failed"), ({}, "no status"),
                                           ("a key of the result mapping", "no status")])
def test_titles_name_the_result_status(tmp_path, result, status):
    converted = converters.t1fit_convert(T1_RECORD)
    figure = plot(QuantumPlotPltManager, tmp_path, "t1fit", converted, result)
    assert [axes.get_title() for axes in figure.axes] == [f"t1fit · Q1 · {status}", f"t1fit · Q2 · {status}"]


def svg_texts(page):
    return [html.unescape(text) for text in re.findall(r"<text\b[^>]*>([^<]*)</text>", page)]


def test_page_shows_the_labelled_traces_as_inline_svg(tmp_path):
    population = rng.random((5, 2))
    population[2, 1] = np.nan  # a point without a value gets no hover target
    converted = converters.t1fit_convert(record(QUBITS, {"population": population}, delay=DELAY))
    plot(QuantumPlotPlyManager, tmp_path, "t1fit", converted, {"status": "success"}, name="kind.html")
    assert [path.name for path in tmp_path.iterdir()] == ["kind.html"]  # nothing beside the page
    page = (tmp_path / "kind.html").read_text(encoding="utf-8")
    svg = page[page.index("<svg"):page.index("</svg>")]
    texts = svg_texts(svg)
    for text in ["t1fit · Q1 · success", "t1fit · Q2 · success", "delay (µs)", "population"]:
        assert text in texts
    assert "<image" not in svg  # traces are vector paths, not a picture
    assert not re.search(r"https?:|<script|<link|@import", page)

    for trace, qubit in enumerate(QUBITS):
        group = re.search(rf'<g id="trace-{trace}">(.*?)</g>\s*</g>', svg, re.S).group(1)
        markers = [(float(x), float(y)) for x, y in re.findall(r'<use [^>]*x="([-\d.]+)" y="([-\d.]+)"', group)]
        values = re.search(rf'<g class="values" id="trace-{trace}-values">(.*?)</g>', svg, re.S).group(1)
        targets = re.findall(r'<circle cx="([-\d.]+)" cy="([-\d.]+)" r="[\d.]+"><title>([^<]*)</title>', values)
        finite = np.isfinite(population[:, trace])
        assert len(markers) == len(targets) == finite.sum()
        for (x, y), (cx, cy, _) in zip(markers, targets):
            assert abs(float(cx) - x) < 0.01 and abs(float(cy) - y) < 0.01
        expected = [f"{qubit} population: delay = {d * 1e6:.6g} µs, population = {p:.6g}"
                    for d, p, keep in zip(DELAY, population[:, trace], finite) if keep]
        assert [html.unescape(text) for *_, text in targets] == expected


def test_a_large_map_gives_averaged_blocks_on_hover(tmp_path):
    freq = np.linspace(4.5e9, 5.0e9, 130)
    converted = converters.spectrum2d_convert(
        record(["Q1"], {"population": rng.random((3, 130, 1))}, freq=freq, bias=BIAS))
    plot(QuantumPlotPlyManager, tmp_path, "spectrum2d", converted, name="map.html")
    page = (tmp_path / "map.html").read_text(encoding="utf-8")
    cells = re.findall(r'<rect x="[-\d.]+" y="[-\d.]+" width="([\d.]+)" height="([\d.]+)"><title>([^<]*)</title>',
                       page)
    # 130 frequencies in blocks of three, each of the three bias points alone.
    assert len(cells) == 44 * 3
    assert all(float(width) > 0 and float(height) > 0 for width, height, _ in cells)
    assert html.unescape(cells[0][2]) == "Q1: bias = -0.5, freq = 4.5..4.50775 GHz: mean s = " + (
        f"{np.mean(converted['image']['Q1'][0][:3, 0]):.6g}")
