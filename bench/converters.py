"""Converters against the plain numpy/scipy code a user would write for the same
output, on records of 1, 8 and 64 qubits x 10,001 points. Every figure is measured
in this run; the ratio is the plain code's time over the converter's.

Each call gets a record of its own, its data copied just before (outside the timed
part), as a converter meets a newly measured record: calls that read one record over
and over find what the earlier calls, their own and the other side's, left in the
caches of the cores that read it.

    python bench/converters.py
"""

import time

import numpy as np
import scipy.signal

import tervane.analysis.format as fmt

POINTS = 10_001
ROWS = 1  # rows of the planes of optpipulse_convert: a record of qubits x POINTS values
RNG = np.random.default_rng(2024)


def noise(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


def make_record(qubits, axes, data):
    return {
        "meta": {"other": {"qubits": [f"Q{i}" for i in range(qubits)]},
                 "axis": {name: {"def": values} for name, values in axes.items()}},
        "data": data,
    }


def plain_s21(rec):
    x = np.array(rec["meta"]["axis"]["freq"]["def"], dtype=np.float64)
    data = np.asarray(rec["data"]["iq_avg"])
    image = {}
    for index, name in enumerate(rec["meta"]["other"]["qubits"]):
        iq = data[:, index].astype(np.complex64)
        phi = scipy.signal.detrend(np.unwrap(np.angle(iq)), type="linear")
        image[name.strip()] = (x.copy(), np.abs(iq), phi)
    return {"image": image}


def plain_optpipulse(rec):
    x = np.array(rec["meta"]["axis"]["amp"]["def"], dtype=np.float64)
    data = np.asarray(rec["data"]["iq_avg"])
    image = {}
    for index, name in enumerate(rec["meta"]["other"]["qubits"]):
        waveforms = np.abs(data[:, :, index].astype(np.complex64)).astype(np.float64)
        image[name.strip()] = (waveforms, x.copy())
    return {"image": image}


def plain_t1fit(rec):
    image = {}
    data = np.asarray(rec["data"]["iq_avg"])
    for index, name in enumerate(rec["meta"]["other"]["qubits"]):
        delay = np.array(rec["meta"]["axis"]["delay"]["def"], dtype=np.float64)
        image[name.strip()] = (delay, np.abs(data[:, index].astype(np.complex64)))
    return {"image": image}


def plain_nnspectrum2d(rec):
    image = {}
    data = np.asarray(rec["data"]["iq_avg"])
    for index, name in enumerate(rec["meta"]["other"]["qubits"]):
        freq = np.array(rec["meta"]["axis"]["freq"]["def"], dtype=np.float64)
        bias = np.array(rec["meta"]["axis"]["bias"]["def"], dtype=np.float64)
        image[name.strip()] = (data[:, :, index].astype(np.complex64).T, bias, freq)
    return {"image": image}


BIAS = 11  # bias points of the 2-D spectrum: planes of BIAS x POINTS

CASES = [
    ("s21_convert", fmt.s21_convert, plain_s21,
     lambda q: make_record(q, {"freq": np.linspace(4e9, 5e9, POINTS)}, {"iq_avg": noise(POINTS, q)})),
    ("optpipulse_convert", fmt.optpipulse_convert, plain_optpipulse,
     lambda q: make_record(q, {"amp": np.linspace(0, 1, POINTS)}, {"iq_avg": noise(ROWS, POINTS, q)})),
    ("t1fit_convert", fmt.t1fit_convert, plain_t1fit,
     lambda q: make_record(q, {"delay": np.linspace(0, 1e-4, POINTS)}, {"iq_avg": noise(POINTS, q)})),
    ("nnspectrum2d_convert", fmt.nnspectrum2d_convert, plain_nnspectrum2d,
     lambda q: make_record(q, {"freq": np.linspace(4e9, 5e9, POINTS), "bias": np.linspace(-1, 1, BIAS)},
                           {"iq_avg": noise(BIAS, POINTS, q)})),
]


def fresh(rec):
    """The record with its data copied anew."""
    return {"meta": rec["meta"], "data": {key: value.copy() for key, value in rec["data"].items()}}


def best_times(functions, rec, calls):
    """The best time of a call of each function, each call on a fresh copy of the
    record; the functions take turns, so that a busy spell of the machine does not
    fall on one of them only."""
    best = [float("inf")] * len(functions)
    for _ in range(calls):
        for k, function in enumerate(functions):
            copy = fresh(rec)
            start = time.perf_counter()
            function(copy)
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def same_output(ours, theirs):
    for name, item in theirs["image"].items():
        for a, b in zip(ours["image"][name], item):
            scale = max(1.0, float(np.max(np.abs(b)))) if b.size else 1.0
            if a.shape != b.shape or a.dtype != b.dtype or not np.allclose(a, b, rtol=1e-6, atol=1e-5 * scale):
                return False
    return list(ours["image"]) == list(theirs["image"])


def main():
    print(f"{'converter':<22}{'qubits':>7}{'tervane ms':>12}{'numpy ms':>11}{'ratio':>8}")
    for name, converter, plain, make in CASES:
        for qubits in (1, 8, 64):
            rec = make(qubits)
            assert same_output(converter(rec), plain(rec)), name
            ours, theirs = best_times((converter, plain), rec, calls=max(40, 2000 // qubits))
            print(f"{name:<22}{qubits:>7}{ours * 1e3:>12.3f}{theirs * 1e3:>11.3f}{theirs / ours:>7.2f}x")


if __name__ == "__main__":
    main()
