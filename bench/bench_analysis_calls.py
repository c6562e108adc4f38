"""Overhead of the native entry points and plot template against the same steps
written in Python, with instant fakes for the converter, the client and the plot
managers (so only the calling work is measured). Prints figures measured in this run.

    python bench/bench_analysis_calls.py
"""

import contextlib
import io
import logging
import pathlib
import sys
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "stand_ins")]

from lorvex import TaskName, control_api_execution, handle_exceptions  # noqa: E402

import tervane.analysis.inception as inception  # noqa: E402
import tervane.analysis.visualization as visualization  # noqa: E402

CONVERTED = {"image": {"Q1": (np.arange(5.0), np.ones(5))}}
RESULTS = {"results": [{"status": "success"}]}


class Client:
    def __init__(self, *, url, api_key):
        pass

    def request(self, *, file_list, task_type):
        return file_list

    def get_filtered_result(self, response, threshold, *, task_type):
        return RESULTS


class Manager:
    def plot_quantum_data(self, *, data_type, task_type, save_path, result, dict_param):
        return self


def t2fit_convert(record):
    return CONVERTED


# The same steps in Python.
API_URL = API_KEY = None


def scope_template(image, task_type=TaskName.SPECTRUM2D):
    client = Client(url=API_URL, api_key=API_KEY)
    response = client.request(file_list=[image], task_type=task_type)
    results = client.get_filtered_result(response, 0.1, task_type=task_type.value)
    logging.debug(f"results:{results}")
    return results


@control_api_execution(enable_api=True)
@handle_exceptions
def ramsey(image):
    image = t2fit_convert(image)
    return scope_template(image, task_type=TaskName.RAMSEY)


def plot_template(data, results, save_path, task_type=TaskName.S21PEAK):
    if type(results) is dict:
        if "results" in results:
            results = results["results"]
        elif "result" in results:
            results = results["result"]
    dict_list = [np.array(data)]
    ply, plt = Manager(), Manager()
    print("plotting ai image...")
    print(save_path)
    fig_list = []
    for result, record in zip(results, dict_list):
        save_path_png = str(save_path)
        save_path_html = save_path_png.replace("png", "html")
        fig_list.append(plt.plot_quantum_data(data_type="npy", task_type=task_type.value, save_path=save_path_png,
                                              result=result, dict_param=record))
        ply.plot_quantum_data(data_type="npy", task_type=task_type.value, save_path=save_path_html, result=result,
                              dict_param=record)
    logging.info(f"Saving ai image to:{save_path}")
    return fig_list


def measure(function, number):
    return min(timeit.repeat(function, number=number, repeat=5)) / number


def main():
    inception.VelmoraClient = Client
    inception.t2fit_convert = t2fit_convert
    visualization.QuantumPlotPltManager = visualization.QuantumPlotPlyManager = Manager
    rows = [
        ("ramsey (entry point, both wrappers)", lambda: inception.ramsey({}), lambda: ramsey({}), 20000),
        ("scope_template", lambda: inception.scope_template(CONVERTED), lambda: scope_template(CONVERTED), 20000),
    ]
    with contextlib.redirect_stdout(io.StringIO()):
        rows.append(("plot_template", lambda: visualization.plot_template(CONVERTED, RESULTS, "png/run.png"),
                     lambda: plot_template(CONVERTED, RESULTS, "png/run.png"), 20000))
        figures = [(name, measure(native, n), measure(python, n)) for name, native, python, n in rows]
    for name, native, python in figures:
        print(f"{name:38s} native {native * 1e6:7.2f} us   python {python * 1e6:7.2f} us   "
              f"python/native {python / native:5.2f}")


if __name__ == "__main__":
    main()
