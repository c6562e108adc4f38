"""A Ramsey calibration of four qubits, from measurement record to parameter update.

A workflow engine runs the tasks measure -> analyse -> update -> verify:

- measure builds a synthetic Ramsey record (known detunings, decay and noise);
- analyse sends it through tervane.analysis.inception.ramsey to an analysis service
  on 127.0.0.1 that this script starts itself, which fits each qubit's trace with a
  damped cosine and answers in the Ramsey result layout;
- a condition on the worst fit quality decides whether the figures are plotted
  (plot_ramsey) or the run is flagged for a new measurement;
- update turns the answer into parameter updates with ramsey_update; the engine
  applies them to the parameter service through update_param;
- verify reads the stored values back through query_param.

Besides the plot managers' figures it saves one summary figure of its own,
ramsey_fit.png: each qubit's fringes against the delay, the fitted damped cosine over
them, the fitted detuning next to the true one, and the fit's R².

The client package and the parameter service are the stand-ins under stand_ins/.

    python examples/ramsey_calibration.py [--out DIR] [--seed N]
"""

import argparse
import json
import logging
import secrets
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from scipy.optimize import curve_fit

import tervane.analysis.config as config

QUBITS = ["Q0", "Q1", "Q2", "Q3"]
DETUNINGS_HZ = [152e3, -87e3, 41e3, -236e3]  # true qubit frequency minus the 4 GHz drive
ROTATE_FREQ_HZ = 2e6
BASE_FREQ_HZ = 4e9
T2_S = [2.1e-6, 1.6e-6, 2.6e-6, 1.9e-6]
DELAYS_S = np.linspace(0.0, 4e-6, 201)


# --- the analysis service -----------------------------------------------------------

def damped_cosine(t, amplitude, decay, phase, w, offset):
    return amplitude * np.exp(-t / decay) * np.cos(w * t + phase) + offset


def fit_ramsey(delays, population):
    """Fits one trace; answers the parameters [amplitude, T2, phase, w, offset] and R²."""
    delays, population = np.asarray(delays, float), np.asarray(population, float)
    # Start the angular frequency at the strongest component of the spectrum.
    spectrum = np.abs(np.fft.rfft(population - population.mean()))
    frequencies = np.fft.rfftfreq(len(delays), delays[1] - delays[0])
    w0 = 2 * np.pi * frequencies[1 + np.argmax(spectrum[1:])]
    guess = [np.ptp(population) / 2, delays[-1] / 2, 0.0, w0, population.mean()]
    params, _ = curve_fit(damped_cosine, delays, population, p0=guess, maxfev=20000)
    if params[3] < 0:  # cos is even: report the positive angular frequency
        params[2], params[3] = -params[2], -params[3]
    residual = population - damped_cosine(delays, *params)
    r2 = 1 - np.sum(residual**2) / np.sum((population - population.mean()) ** 2)
    return [float(p) for p in params], float(r2)


def serve_analysis(api_key):
    """Starts the loopback analysis service; answers the server (its port is server_port)."""

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            if self.headers.get("Authorization") != f"Bearer {api_key}":
                self.send_error(401, "unknown access key")
                return
            length = int(self.headers.get("Content-Length", 0))
            if length > 50_000_000:
                self.send_error(413, "request too large")
                return
            request = json.loads(self.rfile.read(length))
            results = []
            for record in request["file_list"]:
                params_list, r2_list = [], []
                for delays, population in record["image"].values():
                    params, r2 = fit_ramsey(delays, population)
                    params_list.append(params)
                    r2_list.append(r2)
                results.append({"status": "success", "params_list": params_list, "r2_list": r2_list})
            body = json.dumps({"task_type": request["task_type"], "results": results}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- the summary figure -------------------------------------------------------------

def fit_figure(record, result):
    """Each qubit's fringes against the delay in µs with the fitted damped cosine, the
    fitted detuning next to the true one, and R² (result: the file result of the fit)."""
    delays = np.asarray(record["meta"]["axis"]["delay"]["def"], float)
    population = np.asarray(record["data"]["population"], float)
    qubits = record["meta"]["other"]["qubits"]
    columns = 2 if len(qubits) > 1 else 1
    rows = -(-len(qubits) // columns)
    figure = Figure(figsize=(6.0 * columns, 3.6 * rows), layout="constrained")
    FigureCanvasAgg(figure)
    figure.suptitle(f"Ramsey fringes and damped-cosine fits (rotation frequency {ROTATE_FREQ_HZ / 1e6:g} MHz)")
    smooth = np.linspace(delays[0], delays[-1], 2000)
    for index, (qubit, true_detuning) in enumerate(zip(qubits, DETUNINGS_HZ)):
        params, r2 = result["params_list"][index], result["r2_list"][index]
        fitted_detuning = abs(params[3]) / (2 * np.pi) - ROTATE_FREQ_HZ
        axes = figure.add_subplot(rows, columns, index + 1)
        axes.plot(delays * 1e6, population[:, index], "o", markersize=3, color="tab:blue", alpha=0.7,
                  label="measured")
        axes.plot(smooth * 1e6, damped_cosine(smooth, *params), "-", color="tab:red", linewidth=1.5,
                  label="fitted damped cosine")
        axes.set_title(qubit)
        axes.set_xlabel("delay (µs)")
        axes.set_ylabel("population")
        axes.set_ylim(-0.05, 1.15)
        axes.grid(alpha=0.3)
        axes.legend(loc="lower right", fontsize="small")
        axes.text(0.98, 0.97, f"detuning fit {fitted_detuning / 1e3:+.1f} kHz\n"
                  f"detuning true {true_detuning / 1e3:+.1f} kHz\nR² = {r2:.4f}",
                  transform=axes.transAxes, ha="right", va="top", family="monospace", fontsize="small",
                  bbox={"boxstyle": "round", "facecolor": "white", "edgecolor": "0.7"})
    return figure


# --- the workflow -------------------------------------------------------------------

def ramsey_record(rng):
    """A Ramsey scan of the four qubits: population over delay, one column per qubit."""
    columns = []
    for detuning, t2 in zip(DETUNINGS_HZ, T2_S):
        w = 2 * np.pi * (ROTATE_FREQ_HZ + detuning)
        clean = 0.5 + 0.45 * np.exp(-DELAYS_S / t2) * np.cos(w * DELAYS_S)
        columns.append(clean + rng.normal(0.0, 0.02, DELAYS_S.size))
    return {
        "meta": {"axis": {"delay": {"def": DELAYS_S.tolist()}}, "other": {"qubits": QUBITS}},
        "data": {"population": np.stack(columns, axis=1)},
    }


def build_tasks(out_dir, seed):
    from tervane.analysis.format import t2fit_convert
    from tervane.analysis.inception import ramsey
    from tervane.analysis.update import ramsey_update
    from tervane.analysis.utils import query_param
    from tervane.analysis.visualization import plot_ramsey
    from tervane.core.workflow import BaseTask, TaskResult

    class Measure(BaseTask):
        def execute(self, context):
            context.set("record", ramsey_record(np.random.default_rng(seed)))
            return TaskResult(success=True)

    class Analyse(BaseTask):
        def execute(self, context):
            results = ramsey(context.get("record"))
            if not results:
                return TaskResult(success=False, error="the analysis service gave no result")
            context.set("results", results)
            r2_list = results["results"][0]["r2_list"]
            return TaskResult(success=True, data=results, metrics={"min_r2": min(r2_list)})

    class Plot(BaseTask):
        def execute(self, context):
            figures = plot_ramsey(context.get("record"), context.get("results"), str(out_dir / "ramsey.png"))
            return TaskResult(success=bool(figures))

    class FlagRemeasure(BaseTask):
        def execute(self, context):
            print("A fit is poor: the scan should be measured again.")
            return TaskResult(success=True)

    class Update(BaseTask):
        def execute(self, context):
            converted = t2fit_convert(context.get("record"))
            updates = ramsey_update(converted, context.get("results"), rotate_freq=ROTATE_FREQ_HZ)
            return TaskResult(success=len(updates) == len(QUBITS), updates=updates)

    class Verify(BaseTask):
        def execute(self, context):
            stored = {q: query_param(f"gate.R.{q}.params.frequency") for q in QUBITS}
            context.set("stored", stored)
            return TaskResult(success=all(v is not None for v in stored.values()))

    kinds = {"measure": Measure, "analyse": Analyse, "plot": Plot, "flag_remeasure": FlagRemeasure,
             "update": Update, "verify": Verify}

    def factory(task_id):
        task = kinds[task_id]()
        task.task_id = task_id
        return task

    return factory


STRATEGY = {
    "tasks": {
        "measure": {"dependencies": []},
        "analyse": {"dependencies": ["measure"]},
        "update": {"dependencies": ["analyse"]},
        "verify": {"dependencies": ["update"]},
    },
    "transitions": [
        # The worst fit decides: good fits are plotted, a poor one flags a new measurement.
        {"from": "analyse", "to": "plot", "type": "condition", "condition": "gte", "metric_key": "min_r2",
         "threshold": 0.8},
        {"from": "analyse", "to": "flag_remeasure", "type": "condition", "condition": "lt",
         "metric_key": "min_r2", "threshold": 0.8},
    ],
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("output"),
                        help="folder for ramsey.png, ramsey.html, ramsey_fit.png and summary.json (default: output)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the measurement noise (default: 7)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    # The engine's progress and the update functions' per-qubit lines, on standard error.
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

    api_key = secrets.token_hex(16)
    server = serve_analysis(api_key)
    # The analysis module copies the settings when it loads, so they are set first.
    config.API_URL = f"http://127.0.0.1:{server.server_port}/analyse"
    config.API_KEY = api_key

    from tervane.analysis.utils import update_param
    from tervane.core.workflow import WorkflowEngine

    class CalibrationEngine(WorkflowEngine):
        """Applies every parameter update to the measurement system's parameter service."""

        def _apply_updates(self, updates):
            for key, value in updates.items():
                update_param(key, value)

    try:
        engine = CalibrationEngine(build_tasks(args.out, args.seed))
        engine.load_strategy(STRATEGY)
        context = engine.run()
    finally:
        server.shutdown()

    print(engine.dag.visualize())
    summary = engine.get_results()
    print({key: summary[key] for key in ("total_tasks", "completed", "failed", "skipped")})
    print("history:", [entry["task_id"] for entry in summary["history"]])

    results = context.get("results")
    if results:
        fit_figure(context.get("record"), results["results"][0]).savefig(args.out / "ramsey_fit.png", dpi=110)
        print(f"summary figure: {args.out / 'ramsey_fit.png'}")

    stored = context.get("stored", {})
    rows = []
    print(f"{'qubit':<6}{'true frequency (Hz)':>22}{'calibrated (Hz)':>22}{'error (kHz)':>14}")
    for qubit, detuning in zip(QUBITS, DETUNINGS_HZ):
        truth = BASE_FREQ_HZ + detuning
        value = stored.get(qubit)
        error = None if value is None else (value - truth) / 1e3
        rows.append({"qubit": qubit, "truth": truth, "calibrated": value})
        print(f"{qubit:<6}{truth:>22.1f}{value if value is not None else float('nan'):>22.1f}"
              f"{error if error is not None else float('nan'):>14.3f}")
    (args.out / "summary.json").write_text(json.dumps({"qubits": rows, "summary": {
        key: summary[key] for key in ("total_tasks", "completed", "failed", "skipped")}}, indent=2))


if __name__ == "__main__":
    main()
