import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent

# Helpers shared by the tests (support.py) and the stand-ins of the outside packages.
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(ROOT / "stand_ins"))


def _build_runtime_test_module():
    """Builds the runtime's own test module for this interpreter; answers its folder."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the runtime test module")
    tag = sysconfig.get_config_var("SOABI") or f"py{sys.version_info[0]}{sys.version_info[1]}"
    build = ROOT / "build" / "runtime-test" / tag
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DTERVANE_RUNTIME_TESTS=ON",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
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
