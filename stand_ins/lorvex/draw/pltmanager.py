"""The static plot manager: the figure as a PNG file."""

from lorvex.draw._drawing import draw, writable_path


class QuantumPlotPltManager:
    """Draws a converted record with its analysis result into a PNG image."""

    def plot_quantum_data(self, *, data_type, task_type, save_path, result, dict_param):
        """Writes the figure as PNG at save_path and answers the matplotlib Figure."""
        drawing = draw(data_type=data_type, task_type=task_type, result=result, dict_param=dict_param)
        drawing.figure.savefig(writable_path(save_path), format="png", dpi=100)
        return drawing.figure
