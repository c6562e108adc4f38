"""What both plot managers draw: one row of panels per qubit of the converted record,
one panel per array of the qubit's entry (a line for 1-D, an image for 2-D; complex
values by magnitude). Drawn on the Agg canvas, never through pyplot's state."""

import os
from collections.abc import Mapping

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure


def _image(dict_param):
    if not (isinstance(dict_param, np.ndarray) and dict_param.shape == () and dict_param.dtype == object):
        raise TypeError("dict_param must be a 0-d object array holding the converted record")
    record = dict_param.item()
    if not isinstance(record, Mapping) or not isinstance(record.get("image"), Mapping):
        raise ValueError("dict_param holds no converted record (a mapping with an 'image' mapping)")
    return record["image"]


def _arrays(entry):
    if isinstance(entry, (list, tuple)):
        for item in entry:
            yield from _arrays(item)
    else:
        yield np.asarray(entry)


def draw(*, data_type, task_type, result, dict_param):
    """The figure of one converted record and its file result."""
    if data_type != "npy":
        raise ValueError(f"data_type {data_type!r} is not drawn; only 'npy' is")
    panels = [(qubit, list(_arrays(entry))) for qubit, entry in _image(dict_param).items()]
    columns = max((len(arrays) for _, arrays in panels), default=0) or 1
    rows = len(panels) or 1
    figure = Figure(figsize=(3.2 * columns, 2.4 * rows), layout="constrained")
    FigureCanvasAgg(figure)
    status = result.get("status") if isinstance(result, Mapping) else None
    figure.suptitle(f"{task_type}" if status is None else f"{task_type} ({status})")
    for row, (qubit, arrays) in enumerate(panels):
        for column, array in enumerate(arrays):
            values = np.abs(array) if np.iscomplexobj(array) else array
            if values.ndim > 2:
                raise ValueError(f"{qubit}: an array of shape {array.shape} cannot be drawn")
            axes = figure.add_subplot(rows, columns, row * columns + column + 1)
            if values.ndim == 2:
                axes.imshow(values, aspect="auto", origin="lower")
            else:
                axes.plot(np.atleast_1d(values))
            axes.set_title(f"{qubit} [{column}]", fontsize="small")
    return figure


def writable_path(save_path):
    """The path text, with its folder made if missing."""
    path = os.fspath(save_path)
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    return path
