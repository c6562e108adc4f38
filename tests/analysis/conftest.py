import logging
import sys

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


@pytest.fixture
def references_kept(quiet):
    """check(operation, *objects, raises=None): calls operation() a hundred times and
    fails if the reference count of any of the objects has changed, that is, if a
    reference to an input (or to a value taken from it) is kept or dropped by mistake."""

    def check(operation, *objects, raises=None):
        def call():
            try:
                operation()
            except raises or ():
                pass

        call()
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(100):
            call()
        assert [sys.getrefcount(o) for o in objects] == before

    return check
