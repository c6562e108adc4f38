"""The interactive plot manager: the figure as one self-contained HTML page."""

import base64
import html
import io
import pprint

from lorvex.draw._drawing import draw, writable_path

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>{title}</title></head>
<body>
<h1>{title}</h1>
<img alt="{title}" src="data:image/png;base64,{picture}">
<details open><summary>Analysis result</summary><pre>{result}</pre></details>
</body>
</html>
"""


class QuantumPlotPlyManager:
    """Draws a converted record with its analysis result into an HTML page that needs
    no network access (the picture is embedded)."""

    def plot_quantum_data(self, *, data_type, task_type, save_path, result, dict_param):
        """Writes the page at save_path and answers the matplotlib Figure shown in it."""
        figure = draw(data_type=data_type, task_type=task_type, result=result, dict_param=dict_param)
        picture = io.BytesIO()
        figure.savefig(picture, format="png")
        page = _PAGE.format(
            title=html.escape(f"{task_type}"),
            picture=base64.b64encode(picture.getvalue()).decode("ascii"),
            result=html.escape(pprint.pformat(result)),
        )
        with open(writable_path(save_path), "w", encoding="utf-8") as file:
            file.write(page)
        return figure
