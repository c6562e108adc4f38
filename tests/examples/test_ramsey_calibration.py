"""The Ramsey calibration example runs end to end and recovers the true frequencies."""

import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from support import ROOT

TOLERANCE_HZ = 10e3


@pytest.fixture(scope="module")
def example():
    """The example as a module, to call its functions without running main()."""
    found = importlib.util.spec_from_file_location("ramsey_calibration", ROOT / "examples" / "ramsey_calibration.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_example_recovers_every_frequency(tmp_path):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "stand_ins"), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "ramsey_calibration.py"), "--out", str(tmp_path)],
                          capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "digraph workflow {" in done.stdout
    assert "'completed': 5, 'failed': 0" in done.stdout

    report = json.loads((tmp_path / "summary.json").read_text())
    assert [row["qubit"] for row in report["qubits"]] == ["Q0", "Q1", "Q2", "Q3"]
    for row in report["qubits"]:
        assert row["calibrated"] is not None, row
        assert abs(row["calibrated"] - row["truth"]) < TOLERANCE_HZ, row

    png, html, summary = tmp_path / "ramsey.png", tmp_path / "ramsey.html", tmp_path / "ramsey_fit.png"
    for picture in (png, summary):
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and picture.stat().st_size > 10_000
    assert html.read_text().lstrip().lower().startswith("<!doctype html")
    assert f"summary figure: {summary}" in done.stdout


def test_fit_figure_shows_fringes_fit_and_detunings(example):
    record = example.ramsey_record(np.random.default_rng(7))
    population = record["data"]["population"]
    fits = [example.fit_ramsey(example.DELAYS_S, population[:, q]) for q in range(len(example.QUBITS))]
    result = {"params_list": [params for params, _ in fits], "r2_list": [r2 for _, r2 in fits]}
    figure = example.fit_figure(record, result)
    assert [axes.get_title() for axes in figure.axes] == example.QUBITS
    for q, axes in enumerate(figure.axes):
        measured, fitted = axes.lines
        assert (axes.get_xlabel(), axes.get_ylabel()) == ("delay (µs)", "population")
        assert [t.get_text() for t in axes.get_legend().get_texts()] == ["measured", "fitted damped cosine"]
        np.testing.assert_allclose(measured.get_xdata(), example.DELAYS_S * 1e6)
        np.testing.assert_allclose(measured.get_ydata(), population[:, q])
        smooth = fitted.get_xdata() / 1e6
        np.testing.assert_allclose(fitted.get_ydata(), example.damped_cosine(smooth, *fits[q][0]))
        params, r2 = fits[q]
        fitted_khz = (abs(params[3]) / (2 * np.pi) - example.ROTATE_FREQ_HZ) / 1e3
        (box,) = axes.texts
        assert box.get_text().splitlines() == [f"detuning fit {fitted_khz:+.1f} kHz",
                                              f"detuning true {example.DETUNINGS_HZ[q] / 1e3:+.1f} kHz",
                                              f"R² = {r2:.4f}"]
