"""The Ramsey calibration example runs end to end and recovers the true frequencies."""

import json
import os
import subprocess
import sys

from support import ROOT

TOLERANCE_HZ = 10e3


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

    png, html = tmp_path / "ramsey.png", tmp_path / "ramsey.html"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 10_000
    assert html.read_text().lstrip().lower().startswith("<!doctype html")
