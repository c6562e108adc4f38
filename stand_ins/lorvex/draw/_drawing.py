"""What both plot managers draw, on matplotlib's Agg canvas (pyplot's state is never
touched).

A converted record holds, per qubit, a tuple (or list) of bare arrays; which array is
the sweep and which are the measured traces follows from the analysis kind. The table
LAYOUTS says it once per kind, with the sweep's name as the measurement record calls
it and its unit where it has one. An entry that fits its layout is drawn as traces
against its sweep (or as a map over two sweeps, or as shots in the IQ plane); any other
entry falls back to one panel per array against the sample index.

Every drawn point or map cell is also kept as a Hover item, so that the interactive
manager can give each one its value on the page.
"""

import math
import os
from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure


@dataclass(frozen=True)
class Sweep:
    """Where a sweep's values sit in the entry (a path of positions), its name, its unit."""

    at: object  # a position, or a tuple of nested positions
    name: str
    unit: str = ""


@dataclass(frozen=True)
class Panel:
    """One panel of traces against the sweep: the quantity on the vertical axis and
    the traces as (path, legend name). A 2-D trace array gives one trace per row."""

    quantity: str
    traces: tuple
    unit: str = ""


@dataclass(frozen=True)
class Traces:
    sweep: Sweep
    panels: tuple


@dataclass(frozen=True)
class Map:
    """A 2-D array over two sweeps; its rows follow y, its columns x."""

    x: Sweep
    y: Sweep
    values: tuple  # (path, name)


@dataclass(frozen=True)
class Shots:
    """Complex single shots, one cloud per array, drawn in the IQ plane."""

    clouds: tuple  # ((path, name), ...)


_DELAY = Sweep(0, "delay", "s")
_S21 = Traces(Sweep(0, "freq", "Hz"), (Panel("amp", ((1, "amp"),)), Panel("phi", ((2, "phi"),), "rad")))
_PULSE = Traces(Sweep(1, "amp"), (Panel("waveforms", ((0, "waveforms"),)),))
_SPECTRUM = Traces(Sweep(0, "freq", "Hz"), (Panel("s", ((1, "s"),)),))
_SPECTRUM2D = Map(Sweep(1, "bias"), Sweep(2, "freq", "Hz"), (0, "s"))
_S21VFLUX = Map(Sweep(0, "freq", "Hz"), Sweep(1, "read_bias"), (2, "s"))
_POWERSHIFT = Map(Sweep(0, "freq", "Hz"), Sweep(1, "amp"), (2, "s"))
_DECAY = Traces(_DELAY, (Panel("population", ((1, "population"),)),))

# The entry layout of each analysis kind (the task type's value), as the converters
# build it: s21 entries are (freq, amp, phi), a flux scan's (freq, read_bias, s) with
# rows over read_bias, a 2-D spectrum's (s, bias, freq) with rows over freq, ...
LAYOUTS = {
    "optpipulse": _PULSE,
    "delta": _PULSE,
    "drag": Traces(Sweep(0, "lamb"), (Panel("y0y1", ((1, "y0y1"),)),)),
    "rabicos": Traces(Sweep(0, "amp"), (Panel("amp_array", ((1, "amp_array"),)),)),
    "s21peak": _S21,
    "s21peakmulti": _S21,
    "nn_s21peak": _S21,
    "s21vflux": _S21VFLUX,
    "nn_s21vflux": _S21VFLUX,
    "spectrum2d": _SPECTRUM2D,
    "nn_spectrum2d": _SPECTRUM2D,
    "powershift": _POWERSHIFT,
    "nn_powershift": _POWERSHIFT,
    "spectrum": _SPECTRUM,
    "nn_spectrum": _SPECTRUM,
    "t1fit": _DECAY,
    "t2fit": _DECAY,
    "ramsey": _DECAY,
    "singleshot": Shots(((0, "s0"), (1, "s1"))),
    "rb": Traces(Sweep(0, "cycle"), (Panel("1 - population", (((1, 0), "y_main"), ((1, 1), "y_ref"))),)),
}

# SI prefixes for the units whose values span many decades (delays, frequencies).
_PREFIXES = {-12: "p", -9: "n", -6: "µ", -3: "m", 0: "", 3: "k", 6: "M", 9: "G"}
_SCALED_UNITS = ("s", "Hz")
# A map gives hover values for at most this many blocks a side (cells are averaged).
HOVER_BLOCKS = 60
# Maps of more cells than this are drawn as a picture inside the vector page.
VECTOR_CELLS = 20_000
# Legends of more traces than this get smaller type and several columns.
LEGEND_ROWS = 8


@dataclass
class Hover:
    """What one drawn trace or map shows on hover: points (x, y, text) or map cells
    (x0, x1, y0, y1, text), in its panel's data coordinates. The artist's gid names
    it in the vector picture."""

    artist: object
    points: list = field(default_factory=list)
    cells: list = field(default_factory=list)


@dataclass
class Drawing:
    figure: Figure
    title: str
    hover: list


def _image(dict_param):
    if not (isinstance(dict_param, np.ndarray) and dict_param.shape == () and dict_param.dtype == object):
        raise TypeError("dict_param must be a 0-d object array holding the converted record")
    record = dict_param.item()
    if not isinstance(record, Mapping) or not isinstance(record.get("image"), Mapping):
        raise ValueError("dict_param holds no converted record (a mapping with an 'image' mapping)")
    return record["image"]


def _at(entry, path):
    """The array at path (a position, or a tuple of nested positions) inside the entry,
    or None where the entry has no such place."""
    for position in path if isinstance(path, tuple) else (path,):
        if not isinstance(entry, (list, tuple)) or position >= len(entry):
            return None
        entry = entry[position]
    try:
        return np.asarray(entry)
    except (TypeError, ValueError):
        return None


def _real(values):
    return np.abs(values) if np.iscomplexobj(values) else values


def _numeric(values):
    return values is not None and values.dtype.kind in "biufc"


def _scaled(values, unit):
    """Values and unit with an SI prefix that keeps the numbers near 1 (4e-6 s -> 4 µs)."""
    finite = np.abs(values[np.isfinite(values)]) if values.size else values
    if unit not in _SCALED_UNITS or finite.size == 0 or finite.max() == 0:
        return values, unit
    power = min(max(3 * math.floor(math.log10(finite.max()) / 3), -12), 9)
    return values / 10.0**power, _PREFIXES[power] + unit


def _label(name, unit):
    return f"{name} ({unit})" if unit else name


def _number(value):
    return f"{value:.6g}"


def _value(name, value, unit):
    return f"{name} = {_number(value)}" + (f" {unit}" if unit else "")


def _trace_rows(values, name):
    """(legend name, 1-D values) of a trace array: itself, or one per row of a 2-D one."""
    if values.ndim == 1:
        return [(name, values)]
    return [(f"{name} row {row}", line) for row, line in enumerate(values)]


def _fit_traces(layout, entry):
    sweep = _at(entry, layout.sweep.at)
    if not _numeric(sweep) or sweep.ndim != 1 or np.iscomplexobj(sweep):
        return None
    panels = []
    for panel in layout.panels:
        traces = []
        for path, name in panel.traces:
            values = _at(entry, path)
            if not _numeric(values) or values.ndim not in (1, 2) or values.shape[-1] != sweep.size:
                return None
            complex_values = np.iscomplexobj(values)
            traces += _trace_rows(_real(values), f"|{name}|" if complex_values else name)
        panels.append((panel, traces))
    return sweep, panels


def _draw_traces(layout, fitted, qubit, axes_list):
    sweep, panels = fitted
    x, x_unit = _scaled(sweep.astype(float), layout.sweep.unit)
    x_label = _label(layout.sweep.name, x_unit)
    hovers = []
    for axes, (panel, traces) in zip(axes_list, panels):
        for name, values in traces:
            texts = [f"{qubit} {name}: {_value(layout.sweep.name, xv, x_unit)}, "
                     f"{_value(panel.quantity, yv, panel.unit)}" for xv, yv in zip(x, values)]
            hovers.append(_line(axes, x, values, name, texts))
        axes.set_xlabel(x_label)
        axes.set_ylabel(_label(panel.quantity, panel.unit))
        _legend(axes, len(traces))
    return hovers


def _line(axes, x, y, name, texts, **style):
    """Draws one trace (points joined by a line unless the style says otherwise) and
    answers its hover item."""
    (line,) = axes.plot(x, y, label=name, **({"marker": "o", "markersize": 2.5, "linewidth": 1.0} | style))
    finite = np.isfinite(x) & np.isfinite(y)
    return Hover(line, [(xv, yv, text) for xv, yv, text, keep in zip(x, y, texts, finite) if keep])


def _fit_map(layout, entry):
    x, y, values = _at(entry, layout.x.at), _at(entry, layout.y.at), _at(entry, layout.values[0])
    if not all(_numeric(a) for a in (x, y, values)) or np.iscomplexobj(x) or np.iscomplexobj(y):
        return None
    if x.ndim != 1 or y.ndim != 1 or values.shape != (y.size, x.size) or min(x.size, y.size) < 1:
        return None
    return x, y, values


def _blocks(values, x, y):
    """Averaged blocks of the map for the hover texts: (x0, x1, y0, y1, mean) each."""
    step_y, step_x = -(-values.shape[0] // HOVER_BLOCKS), -(-values.shape[1] // HOVER_BLOCKS)
    x_edges, y_edges = _edges(x), _edges(y)
    for row in range(0, values.shape[0], step_y):
        for column in range(0, values.shape[1], step_x):
            block = values[row:row + step_y, column:column + step_x]
            end_row, end_column = row + block.shape[0], column + block.shape[1]
            yield (x_edges[column], x_edges[end_column], y_edges[row], y_edges[end_row], np.nanmean(block),
                   (column, end_column, row, end_row))


def _edges(centres):
    """Cell edges around the centres (midpoints, the outer cells as wide as their neighbour)."""
    if centres.size == 1:
        return np.array([centres[0] - 0.5, centres[0] + 0.5])
    middles = (centres[1:] + centres[:-1]) / 2
    return np.concatenate([[2 * centres[0] - middles[0]], middles, [2 * centres[-1] - middles[-1]]])


def _draw_map(layout, fitted, qubit, axes_list):
    x, y, values = fitted
    (axes,) = axes_list
    x, x_unit = _scaled(x.astype(float), layout.x.unit)
    y, y_unit = _scaled(y.astype(float), layout.y.unit)
    name = layout.values[1]
    shown = _real(values).astype(float)
    name = f"|{name}|" if np.iscomplexobj(values) else name
    axes.grid(False)  # grid lines would hide the map's features
    mesh = axes.pcolormesh(x, y, shown, shading="nearest")
    mesh.set_rasterized(shown.size > VECTOR_CELLS)
    axes.figure.colorbar(mesh, ax=axes, label=name)
    axes.set_xlabel(_label(layout.x.name, x_unit))
    axes.set_ylabel(_label(layout.y.name, y_unit))
    hover = Hover(mesh)
    for x0, x1, y0, y1, mean, (c0, c1, r0, r1) in _blocks(shown, x, y):
        where = f"{_span(layout.x.name, x[c0:c1], x_unit)}, {_span(layout.y.name, y[r0:r1], y_unit)}"
        averaged = "mean " if (c1 - c0) * (r1 - r0) > 1 else ""
        hover.cells.append((x0, x1, y0, y1, f"{qubit}: {where}: {averaged}{name} = {_number(mean)}"))
    return [hover]


def _span(name, values, unit):
    """A sweep's values under one map block: one value, or the first and last."""
    shown = _number(values[0]) if values.size == 1 else f"{_number(values[0])}..{_number(values[-1])}"
    return f"{name} = {shown}" + (f" {unit}" if unit else "")


def _fit_shots(layout, entry):
    clouds = []
    for path, name in layout.clouds:
        values = _at(entry, path)
        if not _numeric(values) or values.ndim != 1:
            return None
        clouds.append((name, values.astype(complex)))
    return clouds


def _draw_shots(layout, clouds, qubit, axes_list):
    (axes,) = axes_list
    hovers = []
    for name, values in clouds:
        texts = [f"{qubit} {name} shot {shot}: {_value('I', value.real, '')}, {_value('Q', value.imag, '')}"
                 for shot, value in enumerate(values)]
        hovers.append(_line(axes, values.real, values.imag, name, texts, linestyle="none", marker=".",
                            markersize=2, alpha=0.5))
    axes.set_xlabel("I")
    axes.set_ylabel("Q")
    axes.set_aspect("equal", adjustable="datalim")
    _legend(axes, len(clouds))
    return hovers


def _arrays(entry):
    if isinstance(entry, (list, tuple)):
        for item in entry:
            yield from _arrays(item)
    else:
        yield np.asarray(entry)


def _fallback_panels(qubit, entry):
    arrays = list(_arrays(entry))
    for array in arrays:
        if _real(array).ndim > 2:
            raise ValueError(f"{qubit}: an array of shape {array.shape} cannot be drawn")
    return arrays


def _draw_fallback(arrays, qubit, axes_list):
    """An entry that fits no layout: each array in its own panel against the sample index."""
    hovers = []
    for position, (axes, array) in enumerate(zip(axes_list, arrays)):
        values = _real(array)
        name = f"|[{position}]|" if np.iscomplexobj(array) else f"[{position}]"
        if values.ndim == 2:
            axes.imshow(values, aspect="auto", origin="lower")
            axes.set_xlabel("column")
            axes.set_ylabel("row")
            continue
        values = np.atleast_1d(values).astype(float)
        index = np.arange(values.size)
        texts = [f"{qubit} {name}: {_value('index', i, '')}, {_value(name, v, '')}" for i, v in zip(index, values)]
        hovers.append(_line(axes, index, values, name, texts))
        axes.set_xlabel("index")
        axes.set_ylabel(name)
        _legend(axes, 1)
    return hovers


def _legend(axes, count):
    if count > LEGEND_ROWS:
        axes.legend(fontsize="x-small", ncols=math.ceil(count / LEGEND_ROWS))
    else:
        axes.legend(fontsize="small")


_KINDS = {Traces: (_fit_traces, _draw_traces), Map: (_fit_map, _draw_map), Shots: (_fit_shots, _draw_shots)}


def _plan(layout, qubit, entry):
    """(panel count, draw(axes_list) -> hovers) for one qubit's entry."""
    if layout is not None:
        fit, draw_kind = _KINDS[type(layout)]
        fitted = fit(layout, entry)
        if fitted is not None:
            count = len(layout.panels) if isinstance(layout, Traces) else 1
            return count, lambda axes_list: draw_kind(layout, fitted, qubit, axes_list)
    arrays = _fallback_panels(qubit, entry)
    return max(len(arrays), 1), lambda axes_list: _draw_fallback(arrays, qubit, axes_list)


def _status(result):
    status = result.get("status") if isinstance(result, Mapping) else None
    return "no status" if status is None else f"{status}"


def draw(*, data_type, task_type, result, dict_param):
    """The drawing of one converted record and its file result: one cell of panels per
    qubit, the cells in a grid, each panel titled with the task, the qubit and the
    result's status."""
    if data_type != "npy":
        raise ValueError(f"data_type {data_type!r} is not drawn; only 'npy' is")
    layout = LAYOUTS.get(f"{task_type}")
    plans = [(f"{qubit}", *_plan(layout, f"{qubit}", entry)) for qubit, entry in _image(dict_param).items()]
    status = _status(result)
    title = f"{task_type} · {status}"
    widest = max((count for _, count, _ in plans), default=1)
    per_row = max(1, min(len(plans), math.ceil(math.sqrt(len(plans))), max(1, 4 // widest)))
    rows, columns = max(1, math.ceil(len(plans) / per_row)), per_row * widest
    figure = Figure(figsize=(4.2 * columns, 3.1 * rows), layout="constrained")
    FigureCanvasAgg(figure)
    if not plans:
        figure.suptitle(f"{title}: no qubits in the record", parse_math=False)
    hover = []
    for cell, (qubit, count, draw_cell) in enumerate(plans):
        row, first = divmod(cell, per_row)
        axes_list = [figure.add_subplot(rows, columns, row * columns + first * widest + i + 1) for i in range(count)]
        for axes in axes_list:
            axes.set_title(f"{task_type} · {qubit} · {status}", fontsize="medium", parse_math=False)
            axes.grid(alpha=0.3)
        hover += draw_cell(axes_list)
    for number, item in enumerate(hover):
        item.artist.set_gid(f"trace-{number}")
    return Drawing(figure, title, hover)


def writable_path(save_path):
    """The path text, with its folder made if missing."""
    path = os.fspath(save_path)
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    return path
