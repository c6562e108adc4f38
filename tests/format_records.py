"""Measurement records for the converter tests."""

import logging


def record(qubits, data, **axes):
    """A record with the given qubit names, data mapping and axes (name=def values)."""
    return {
        "meta": {"other": {"qubits": list(qubits)}, "axis": {name: {"def": values} for name, values in axes.items()}},
        "data": dict(data),
    }


def info_lines(caplog):
    """The root logger's INFO messages captured so far."""
    return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.INFO]
