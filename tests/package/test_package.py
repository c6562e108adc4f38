"""The package root: one extension module, its module table and lazy loading."""

import importlib
import importlib.metadata
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from support import run_python


def check_in_fresh_interpreter(code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_tervane_alone_loads_nothing_else():
    out = check_in_fresh_interpreter(
        "import sys\n"
        "before = set(sys.modules)\n"
        "import tervane\n"
        "added = sorted(set(sys.modules) - before)\n"
        "print(added)\n"
        "print(tervane.__version__, tervane.__doc__, tervane.__name__, tervane.__path__, tervane.__package__)\n"
        "print(sorted(n for n in vars(tervane) if not n.startswith('__')))\n"
    )
    assert out.splitlines() == ["['tervane']", "0.0.1 None tervane [] tervane", "[]"]


def test_parents_load_first_and_once():
    out = check_in_fresh_interpreter(
        "import sys\n"
        "import tervane.analysis.config as config\n"
        "print([n for n in sys.modules if n.startswith('tervane')])\n"
        "config.marker = object()\n"
        "import tervane.analysis.config as again\n"
        "import importlib\n"
        "print(again is config, again.marker is config.marker, importlib.import_module('tervane.analysis.config') is config)\n"
    )
    assert out.splitlines() == ["['tervane', 'tervane.analysis', 'tervane.analysis.config']", "True True True"]


@pytest.mark.parametrize("name", ["tervane.analysis", "tervane.cli"])
def test_namespace_packages(name):
    out = check_in_fresh_interpreter(
        "import sys, importlib\n"
        f"m = importlib.import_module({name!r})\n"
        "print(hasattr(m, '__file__'), list(m.__path__), m.__doc__)\n"
        "print(sorted(n for n in vars(m) if not n.startswith('__')))\n"
        "print([n for n in sys.modules if n.startswith('tervane')])\n"
    )
    assert out.splitlines() == ["False [] None", "[]", f"['tervane', {name!r}]"]


@pytest.mark.parametrize("name", ["tervane.nothing", "tervane.analysis.nothing", "tervane.Analysis.config",
                                  "tervane.analysis.config.deeper"])
def test_names_outside_the_table_are_not_served(name):
    sys.modules.pop(name, None)
    with pytest.raises(ModuleNotFoundError) as error:
        importlib.import_module(name)
    assert name.startswith(error.value.name)
    assert name not in sys.modules


def test_importer_registered_once_and_serves_only_table_names():
    out = check_in_fresh_interpreter(
        "import sys\n"
        "import tervane\n"
        "del sys.modules['tervane']\n"
        "import tervane\n"
        "importers = [f for f in sys.meta_path if type(f).__module__ == 'tervane']\n"
        "print(len(importers))\n"
        "finder = importers[0]\n"
        "print(finder.find_spec('tervane.analysis.config', None) is not None, finder.find_spec('json', None),"
        " finder.find_spec('tervane.core.nothing', None))\n"
    )
    assert out.splitlines() == ["1", "True None None"]


def test_reload_runs_the_body_again():
    import tervane.analysis.config as config

    saved = config.API_URL
    try:
        config.API_URL = "http://elsewhere"
        importlib.reload(config)
        assert config.API_URL is None
    finally:
        config.API_URL = saved


def installed_library():
    import tervane

    return Path(tervane.__file__)


def test_one_file_installed_at_top_of_site_packages():
    files = [str(f) for f in importlib.metadata.files("tervane") if ".dist-info" not in str(f)]
    # Beside the library only the console script, which lies outside site-packages.
    library = [f for f in files if not f.startswith("..")]
    scripts = [Path(f).name for f in files if f.startswith("..")]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert library == [f"tervane{suffix}"] and scripts == ["tervane"]
    assert installed_library().name == f"tervane{suffix}"


@pytest.mark.skipif(shutil.which("nm") is None or sys.platform != "linux", reason="reads the ELF symbol table with nm")
def test_only_the_initialisation_function_is_exported():
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(installed_library())],
                             capture_output=True, text=True, check=True).stdout.split()
    exported = [s for s in symbols[2::3]]
    assert exported == ["PyInit_tervane"]
