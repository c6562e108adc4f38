import logging

import pytest


@pytest.fixture
def log(caplog):
    """The root logger's records of the test so far, as (level, message) pairs."""
    caplog.set_level(logging.DEBUG)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]


@pytest.fixture
def quiet():
    """Logging switched off, so that the records pytest keeps do not count as leaks."""
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)
