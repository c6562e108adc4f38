"""The records that the graph and the state machine make (DAGNode, TaskState) are
those that calling their classes, as the modules bind them at that moment, makes."""

import dataclasses
import textwrap

import pytest

import tervane.core.workflow.dag as dag_module
import tervane.core.workflow.state_machine as state_machine_module
from support import run_python
from tervane.core.workflow.dag import DAG
from tervane.core.workflow.state_machine import StateMachine


def node_of(task_id):
    dag = DAG()
    dag.add_task(task_id)
    return dag.nodes[task_id]


def state_of(task_id):
    sm = StateMachine()
    sm.add_task(task_id)
    return sm.states[task_id]


# (module, class name, how the record is made through the graph or the state machine,
#  what calling the class with the same arguments gives)
RECORDS = [
    (dag_module, "DAGNode", node_of, lambda cls: cls("a", [])),
    (state_machine_module, "TaskState", state_of, lambda cls: cls("a")),
]


def unchanged(monkeypatch, module, cls):
    return cls


def subclass(monkeypatch, module, cls):
    derived = type("Derived", (cls,), {})
    monkeypatch.setattr(module, cls.__name__, derived)
    return derived


def other_record_class(monkeypatch, module, cls):
    other = dataclasses.make_dataclass(cls.__name__, [(f.name, f.type, dataclasses.field(default=None))
                                                      for f in dataclasses.fields(cls)] + [("extra", int, 7)])
    monkeypatch.setattr(module, cls.__name__, other)
    return other


def changed_defaults(monkeypatch, module, cls):
    defaults = cls.__init__.__defaults__
    monkeypatch.setattr(cls.__init__, "__defaults__", defaults[:-1] + ("changed",))
    return cls


@pytest.mark.parametrize("change", [unchanged, subclass, other_record_class, changed_defaults])
@pytest.mark.parametrize("module, name, made, called", RECORDS, ids=[r[1] for r in RECORDS])
def test_records_are_what_calling_the_class_makes(monkeypatch, module, name, made, called, change):
    cls = change(monkeypatch, module, getattr(module, name))
    record = made("a")
    expected = called(cls)
    assert type(record) is cls and vars(record) == vars(expected)
    assert list(vars(record)) == [f.name for f in dataclasses.fields(cls)]
    assert all(value is not made("a").__dict__[key] for key, value in vars(record).items() if isinstance(value, list))


def test_records_are_filled_directly_until_their_class_changes():
    # In a fresh interpreter: changing the module's own classes would stay for the session.
    code = textwrap.dedent("""
        import sys
        from tervane.core.workflow.dag import DAG, DAGNode
        from tervane.core.workflow.state_machine import StateMachine, TaskState

        inits = []
        codes = {DAGNode.__init__.__code__, TaskState.__init__.__code__}
        sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code in codes and inits.append(1))
        DAG().add_task("a")
        StateMachine().add_task("a")
        sys.setprofile(None)
        print(len(inits))

        set_names = []
        def __setattr__(self, name, value):
            set_names.append(name)
            object.__setattr__(self, name, value)
        DAGNode.__setattr__ = TaskState.__setattr__ = __setattr__
        DAG().add_task("a")
        StateMachine().add_task("a")
        print(set_names)
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "0", "['task_id', 'dependencies', 'dependents', 'status', 'task_id', 'status', 'result', 'iteration']"]
