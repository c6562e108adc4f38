"""The packages tervane.core and tervane.core.workflow: what they export and how they load."""

import importlib
import types

import pytest

from support import run_python

WORKFLOW_ALL = ["BaseTask", "TaskResult", "TaskStatus", "WorkflowContext", "DAG", "WorkflowEngine", "TransitionRule",
                "TransitionType", "TransitionEvaluator", "ConditionEvaluator", "StateMachine"]
CORE_ALL = ["BaseTask", "TaskResult", "TaskStatus", "WorkflowContext", "DAG", "WorkflowEngine", "TransitionRule",
            "TransitionType", "StateMachine"]
MODULES = ["task", "context", "dag", "transition", "state_machine", "engine"]


def in_fresh_interpreter(code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def own_names(module):
    """The names a package binds beside its submodules and the usual module attributes."""
    return [name for name, value in vars(module).items()
            if not name.startswith("__") and not isinstance(value, types.ModuleType)]


@pytest.mark.parametrize("package, doc, exported", [
    ("tervane.core.workflow", "Workflow framework module.", WORKFLOW_ALL),
    ("tervane.core", "Tervane core module - workflow framework.", CORE_ALL),
])
def test_exports_are_the_defining_modules_objects(package, doc, exported):
    module = importlib.import_module(package)
    assert module.__doc__ == doc and module.__all__ == exported
    assert own_names(module) == exported
    for name in exported:
        defining = importlib.import_module(getattr(module, name).__module__)
        assert getattr(module, name) is getattr(defining, name)


def test_names_the_core_package_does_not_bind():
    import tervane.core

    for name in ("ConditionEvaluator", "TransitionEvaluator", "DAGNode", "TaskState"):
        with pytest.raises(ImportError, match=f"cannot import name '{name}'"):
            exec(f"from tervane.core import {name}", {})
        with pytest.raises(AttributeError):
            getattr(tervane.core, name)
    for name in ("DAGNode", "TaskState"):
        with pytest.raises(ImportError):
            exec(f"from tervane.core.workflow import {name}", {})


def test_star_imports():
    for package, exported in (("tervane.core", CORE_ALL), ("tervane.core.workflow", WORKFLOW_ALL)):
        namespace = {}
        exec(f"from {package} import *", namespace)
        assert sorted(set(namespace) - {"__builtins__"}) == sorted(exported)


@pytest.mark.parametrize("first_import", ["tervane.core", "tervane.core.workflow", "tervane.core.workflow.engine",
                                          "tervane.core.workflow.dag"])
def test_any_first_import_loads_the_six_modules_in_order(first_import):
    lines = in_fresh_interpreter(
        "import sys\n"
        "loaded = []\n"
        "class Watch:\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        loaded.append(name)\n"
        "sys.meta_path.insert(0, Watch())\n"
        f"import {first_import}\n"
        "import tervane.core\n"
        "print([n for n in sys.modules if n.startswith('tervane.core.workflow.')])\n"
        "print([n for n in loaded if n.startswith('tervane')])\n"
        "print(sorted(n for n, v in vars(tervane.core.workflow).items() if type(v) is type(sys)))\n"
        "print(tervane.core.workflow.engine.WorkflowEngine is tervane.core.WorkflowEngine)\n"
    )
    completed = [f"tervane.core.workflow.{m}" for m in MODULES]
    assert lines[0] == str(completed)
    assert lines[1].startswith("['tervane', 'tervane.core', 'tervane.core.workflow', ")
    assert lines[2:] == [str(sorted(MODULES)), "True"]


def test_import_tervane_alone_loads_no_workflow_module():
    lines = in_fresh_interpreter("import sys, tervane\nprint([n for n in sys.modules if n.startswith('tervane.')])")
    assert lines == ["[]"]
