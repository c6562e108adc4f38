import contextlib
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent

# Helpers shared by the tests (support.py) and the stand-ins of the outside packages.
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(ROOT / "stand_ins"))


@contextlib.contextmanager
def _exclusive(lock_path):
    """Holds an exclusive lock on lock_path: pytest-xdist workers (and test runs side by
    side) build the runtime test module one at a time. The system drops the lock when
    its holder ends, however it ends."""
    with open(lock_path, "a+b") as lock:
        if fcntl is not None:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        else:
            while True:
                try:
                    msvcrt.locking(lock.fileno(), msvcrt.LK_NBLCK, 1)
                    break
                except OSError:
                    time.sleep(0.2)
        yield  # closing the file releases the lock


def _build_runtime_test_module():
    """Builds the runtime's own test module for this interpreter; answers its folder."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the runtime test module")
    tag = sysconfig.get_config_var("SOABI") or f"py{sys.version_info[0]}{sys.version_info[1]}"
    build = ROOT / "build" / "runtime-test" / tag
    build.mkdir(parents=True, exist_ok=True)
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DTERVANE_RUNTIME_TESTS=ON",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    # The first worker builds; the others wait and then find the module up to date.
    with _exclusive(build.parent / f"{tag}.lock"):
        for command in (configure, [cmake, "--build", str(build), "--target", "_tervane_runtime_test"]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                pytest.fail(f"building the runtime test module failed:\n{done.stdout}\n{done.stderr}")
    return build


@pytest.fixture(scope="session")
def runtime():
    """The module _tervane_runtime_test, which exercises the native runtime alone."""
    build = _build_runtime_test_module()
    sys.path.insert(0, str(build))
    try:
        import _tervane_runtime_test
    finally:
        sys.path.remove(str(build))
    return _tervane_runtime_test
