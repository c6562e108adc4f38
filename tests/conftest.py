import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent

# Helpers shared by the tests (support.py) and the stand-ins of the outside packages.
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(ROOT / "stand_ins"))

from support import BuildFailed, runtime_test_folder  # noqa: E402


@pytest.fixture(scope="session")
def runtime():
    """The module _tervane_runtime_test, which exercises the native runtime alone."""
    try:
        build = runtime_test_folder()
    except BuildFailed as failure:
        pytest.fail(str(failure))
    sys.path.insert(0, str(build))
    try:
        import _tervane_runtime_test
    finally:
        sys.path.remove(str(build))
    return _tervane_runtime_test
