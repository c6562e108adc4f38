"""A recording fake of the client package lorvex for tests of exact call sequences.

Every access to its module names and every call into it is appended to `events`, in
order, with the very objects passed. Use it by replacing names in a loaded module's
namespace (`fake_namespace()`), or, where import-time behaviour matters, by
`install()` in a fresh interpreter before the first import of the module under test."""

import enum
import importlib
import sys
import types

events = []
# Everything the fakes answered, in order (responses, results, converted records, figures).
returned = []


def _answer(value):
    returned.append(value)
    return value


def clear():
    events.clear()
    returned.clear()

TaskName = enum.Enum("TaskName", [(name, f"classic-{name.lower()}") for name in (
    "SPECTRUM2D", "SPECTRUM", "POWERSHIFT", "S21PEAK", "S21PEAKMULTI", "S21VFLUX", "RABICOS", "RAMSEY", "T1FIT",
    "T2FIT", "OPTPIPULSE", "DRAG", "SINGLESHOT", "RB", "DELTA")])
NNTaskName = enum.Enum("NNTaskName", [(name, f"nn-{name.lower()}") for name in (
    "SPECTRUM2D", "SPECTRUM", "POWERSHIFT", "S21PEAK", "S21VFLUX")])


class Response:
    """What request answers; the template must hand it on unexamined."""


class _Client:
    def __init__(self, *args, **kwargs):
        events.append(("client", type(self).__name__, args, kwargs))

    def request(self, *args, **kwargs):
        events.append(("request", type(self).__name__, args, kwargs))
        return _answer(Response())

    def get_filtered_result(self, *args, **kwargs):
        events.append(("get_filtered_result", type(self).__name__, args, kwargs))
        return _answer({"results": [{"status": "success"}]})


class NervaloClient(_Client):
    pass


class VelmoraClient(_Client):
    pass


def handle_exceptions(function):
    events.append(("handle_exceptions", function.__name__))

    def inner(*args, **kwargs):
        events.append(("inner", function.__name__))
        return function(*args, **kwargs)

    inner.__name__ = function.__name__
    return inner


def control_api_execution(*args, **kwargs):
    events.append(("control_api_execution", args, kwargs))

    def decorator(function):
        events.append(("decorate", function.__name__))

        def outer(*args, **kwargs):
            events.append(("outer", function.__name__))
            return function(*args, **kwargs)

        return outer

    return decorator


class Figure:
    def __init__(self, manager):
        self.manager = manager


class _PlotManager:
    def __init__(self, *args, **kwargs):
        events.append(("manager", type(self).__name__, args, kwargs))

    def plot_quantum_data(self, *args, **kwargs):
        events.append(("plot_quantum_data", type(self).__name__, args, kwargs))
        return _answer(Figure(type(self).__name__))


class QuantumPlotPltManager(_PlotManager):
    pass


class QuantumPlotPlyManager(_PlotManager):
    pass


def converter(name):
    """A converter that records its call and answers a new record naming itself."""

    def convert(*args, **kwargs):
        events.append(("convert", name, args, kwargs))
        return _answer({"image": {"Q1": (name,)}})

    convert.__name__ = name
    return convert


LORVEX_NAMES = {
    "NervaloClient": NervaloClient, "VelmoraClient": VelmoraClient, "NNTaskName": NNTaskName,
    "TaskName": TaskName, "handle_exceptions": handle_exceptions, "control_api_execution": control_api_execution,
}
CONVERTERS = [
    "optpipulse_convert", "delta_convert", "s21_convert", "nns21_convert", "s21mulit_convert", "drag_convert",
    "s21vsflux_convert", "nns21vsflux_convert", "singleshot_convert", "nnspectrum2d_convert", "spectrum2d_convert",
    "rabicos_convert", "t1fit_convert", "ramsey_convert", "t2fit_convert", "powershift_convert",
    "nnspectrum_convert", "spectrum_convert", "rb_convert",
]


def fake_namespace():
    """Names to put into a loaded module's namespace: clients, enumerations, managers,
    and a recording converter under every converter name."""
    names = dict(LORVEX_NAMES, QuantumPlotPltManager=QuantumPlotPltManager,
                 QuantumPlotPlyManager=QuantumPlotPlyManager)
    names.update((name, converter(name)) for name in CONVERTERS)
    return names


class RecordingModule(types.ModuleType):
    """A module whose names are read through __getattr__, so that each read is recorded."""

    def __init__(self, name, names):
        super().__init__(name)
        self._names = names

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        events.append(("from", self.__name__, name))
        try:
            return self._names[name]
        except KeyError:
            raise AttributeError(name) from None


def install(*, missing=(), config=None):
    """Puts the recording lorvex (without the names in missing) into sys.modules, with
    recording stand-ins for tervane.analysis.config (values from config, else the
    initial settings) and tervane.analysis.format."""
    import tervane.analysis  # noqa: F401  (the parent must exist before its children)

    def module(name, names):
        sys.modules[name] = RecordingModule(name, {k: v for k, v in names.items() if k not in missing})

    module("lorvex", LORVEX_NAMES)
    sys.modules["lorvex.draw"] = types.ModuleType("lorvex.draw")
    module("lorvex.draw.pltmanager", {"QuantumPlotPltManager": QuantumPlotPltManager})
    module("lorvex.draw.plymanager", {"QuantumPlotPlyManager": QuantumPlotPlyManager})
    module("tervane.analysis.config", config or {"API_URL": None, "API_KEY": None, "ENABLE_API": True})
    module("tervane.analysis.format", {name: converter(name) for name in CONVERTERS})


def load_without(missing, module):
    """For a fresh interpreter: installs the fake without the name missing, imports
    module, and prints the ImportError's text and whether the module stayed loaded."""
    install(missing={missing})
    try:
        importlib.import_module(module)
    except ImportError as error:
        print(error)
    print(module in sys.modules)


def assert_load_fails_without(missing, module, loaded):
    """In a fresh interpreter with the fake lacking the name missing (which module
    should have given), importing loaded fails with the import's own text and leaves
    loaded out of sys.modules."""
    from support import run_python

    done = run_python(f"import recording_lorvex as fake\nfake.load_without({missing!r}, {loaded!r})")
    assert done.returncode == 0, done.stderr
    message, kept = done.stdout.splitlines()
    assert message.startswith(f"cannot import name {missing!r} from {module!r}") and kept == "False"


def describe(value):
    """value in a form that repr() writes and ast.literal_eval() reads back."""
    if isinstance(value, (str, int, float, bool, type(None))):
        return value
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    if isinstance(value, (list, tuple)):
        return type(value)(describe(item) for item in value)
    if isinstance(value, dict):
        return {key: describe(item) for key, item in value.items()}
    return f"<{type(value).__name__}>"
