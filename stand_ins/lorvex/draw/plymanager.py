"""The interactive plot manager: the figure as one self-contained HTML page."""

import html
import io
import pprint
import re

import matplotlib

from lorvex.draw._drawing import draw, writable_path

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
body {{ font-family: sans-serif; margin: 1.5em; }}
svg {{ max-width: 100%; height: auto; }}
.values circle, .values rect {{ fill: #d62728; fill-opacity: 0; stroke: none; pointer-events: all; }}
.values circle:hover {{ fill-opacity: 0.6; }}
.values rect:hover {{ fill: #000000; fill-opacity: 0.25; }}
</style>
</head>
<body>
<h1>{title}</h1>
<p>Point at a marker or a map cell to read its value.</p>
<figure>
{svg}
</figure>
<details><summary>Analysis result</summary><pre>{result}</pre></details>
</body>
</html>
"""
# Radius of the hover target around each point, in the picture's points (1/72 inch).
_TARGET_RADIUS = 3.5
# What the SVG writer puts around the picture that a page does not need: the XML
# prolog, the document type and the namespace declarations (HTML knows them).
_PROLOG = re.compile(r"\A.*?(?=<svg\b)", re.S)
_NAMESPACES = re.compile(r'\s+xmlns(:\w+)?="[^"]*"')


def _svg(drawing):
    """The drawing as inline SVG (text stays text), with a hover target carrying the
    value of every point and map cell."""
    figure = drawing.figure
    buffer = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "lorvex"}):
        figure.savefig(buffer, format="svg", metadata={"Creator": None, "Date": None, "Format": None, "Type": None})
    svg = _PROLOG.sub("", buffer.getvalue(), count=1)
    svg = _NAMESPACES.sub("", svg[:svg.index(">") + 1]) + svg[svg.index(">") + 1:]
    width, height = figure.bbox_inches.width * 72, figure.bbox_inches.height * 72
    to_figure = figure.transFigure.inverted()

    def place(axes, xy):
        # Data coordinates -> figure fraction (the layout of the SVG pass) -> SVG points.
        fractions = to_figure.transform(axes.transData.transform(xy))
        return fractions[:, 0] * width, (1 - fractions[:, 1]) * height

    targets = []
    for hover in drawing.hover:
        targets.append(f'<g class="values" id="{hover.artist.get_gid()}-values">')
        if hover.points:
            xs, ys = place(hover.artist.axes, [(x, y) for x, y, _ in hover.points])
            targets += [f'<circle cx="{x:.2f}" cy="{y:.2f}" r="{_TARGET_RADIUS}"><title>{html.escape(text)}</title>'
                        "</circle>" for x, y, (_, _, text) in zip(xs, ys, hover.points)]
        if hover.cells:
            corners = [(x0, y0) for x0, _, y0, _, _ in hover.cells] + [(x1, y1) for _, x1, _, y1, _ in hover.cells]
            xs, ys = place(hover.artist.axes, corners)
            count = len(hover.cells)
            for i, (*_, text) in enumerate(hover.cells):
                left, right = sorted((xs[i], xs[count + i]))
                top, bottom = sorted((ys[i], ys[count + i]))
                targets.append(f'<rect x="{left:.2f}" y="{top:.2f}" width="{right - left:.2f}" '
                               f'height="{bottom - top:.2f}"><title>{html.escape(text)}</title></rect>')
        targets.append("</g>")
    end = svg.rindex("</svg>")
    return svg[:end] + "\n".join(targets) + "\n" + svg[end:]


class QuantumPlotPlyManager:
    """Draws a converted record with its analysis result into an HTML page: the figure
    as inline vector graphics whose points give their values on hover, and the result
    as text. The page needs no network access and no file beside it."""

    def plot_quantum_data(self, *, data_type, task_type, save_path, result, dict_param):
        """Writes the page at save_path and answers the matplotlib Figure shown in it."""
        drawing = draw(data_type=data_type, task_type=task_type, result=result, dict_param=dict_param)
        path = writable_path(save_path)
        page = _PAGE.format(
            title=html.escape(drawing.title), svg=_svg(drawing), result=html.escape(pprint.pformat(result)))
        with open(path, "w", encoding="utf-8") as file:
            file.write(page)
        return drawing.figure
