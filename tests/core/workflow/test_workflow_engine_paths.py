"""The engine's native path (classes as the package made them) against the general one
(every graph, state-machine, context and engine step through a method of a subclass):
both give the same history, statuses, summary and log lines, also when tasks change the
graph while it runs; and the native path's passes cost what changed, not the graph."""

import copy
import gc
import logging
import time

import pytest

import tervane.core.workflow.engine as engine_module
from support import assert_no_leak
from tervane.core.workflow.context import WorkflowContext
from tervane.core.workflow.dag import DAG, DAGNode
from tervane.core.workflow.engine import WorkflowEngine
from tervane.core.workflow.state_machine import StateMachine
from tervane.core.workflow.task import BaseTask, TaskResult

LOGGERS = ("tervane.core.workflow.engine", "tervane.core.workflow.dag")


class ThroughDAG(DAG):
    """Every operation the engine calls goes through a method of the subclass."""

    def add_node(self, task_id, dependencies=None):
        super().add_node(task_id, dependencies)

    def add_task(self, task_id):
        super().add_task(task_id)

    def get_ready_tasks(self):
        return super().get_ready_tasks()

    def mark_running(self, task_id):
        super().mark_running(task_id)

    def mark_completed(self, task_id, success=True):
        super().mark_completed(task_id, success)

    def is_complete(self):
        return super().is_complete()


class ThroughStateMachine(StateMachine):
    def add_task(self, task_id):
        super().add_task(task_id)

    def get_next_tasks(self, current_task_id, task_result, context):
        return super().get_next_tasks(current_task_id, task_result, context)


class ThroughContext(WorkflowContext):
    def add_task_history(self, task_id, result):
        super().add_task_history(task_id, result)


class ThroughEngine(WorkflowEngine):
    def _execute_task(self, task_id):
        return super()._execute_task(task_id)


@pytest.fixture(params=["native", "general"])
def path(request, monkeypatch):
    """Makes engines for one path: the package's classes as made, or subclasses throughout."""
    if request.param == "native":
        return lambda factory: WorkflowEngine(factory)
    monkeypatch.setattr(engine_module, "DAG", ThroughDAG)
    monkeypatch.setattr(engine_module, "StateMachine", ThroughStateMachine)
    return lambda factory: ThroughEngine(factory, ThroughContext)


class Step(BaseTask):
    """Runs its action with the engine and the context, then succeeds (or not)."""

    def __init__(self, engine, task_id, action=None, success=True):
        super().__init__()
        self.task_id, self.engine, self.action, self.success = task_id, engine, action, success

    def execute(self, context):
        if self.action:
            self.action(self.engine, context)
        return TaskResult(self.success, metrics={"n": len(context.task_history)})


def outcome(make_engine, strategy, actions=None, failing=(), between=None, runs=1):
    """Runs the strategy; answers everything a caller can see of the runs."""
    actions = actions or {}
    holder = {}

    def factory(task_id):
        return Step(holder["engine"], task_id, actions.get(task_id), task_id not in failing)

    engine = holder["engine"] = make_engine(factory)
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append((record.name, record.levelname, record.getMessage()))
    loggers = [logging.getLogger(name) for name in LOGGERS]
    for logger in loggers:
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
    try:
        engine.load_strategy(copy.deepcopy(strategy))  # the graph keeps the strategy's lists
        seen = []
        for run in range(runs):
            if between and run:
                between(engine)
            context = engine.run()
            seen.append([(e["task_id"], e["result"].success, e["result"].error, e["result"].next_tasks)
                         for e in context.task_history])
    finally:
        for logger in loggers:
            logger.removeHandler(handler)
            logger.setLevel(logging.NOTSET)
    summary = engine.get_results()
    summary.pop("history")
    return {
        "history": seen,
        "statuses": [(task_id, node.status, node.dependencies, node.dependents)
                     for task_id, node in engine.dag.nodes.items()],
        "summary": summary,
        "iterations": engine.state_machine and {
            task_id: state.iteration for task_id, state in engine.state_machine.states.items()},
        "log": records,
    }


def tasks(**dependencies):
    return {"tasks": {task_id: {"dependencies": deps} for task_id, deps in dependencies.items()}}


def mark_skipped(task_id):
    return lambda engine, context: engine.dag.mark_skipped(task_id)


def set_status(task_id, status):
    def action(engine, context):
        engine.dag.nodes[task_id].status = status
    return action


def set_status_past_setattr(task_id, status):
    def action(engine, context):
        object.__setattr__(engine.dag.nodes[task_id], "status", status)
    return action


def append_dependency(task_id, dependency):
    return lambda engine, context: engine.dag.nodes[task_id].dependencies.append(dependency)


def remove_dependencies(task_id):
    return lambda engine, context: engine.dag.nodes[task_id].dependencies.clear()


def add_node(task_id, dependencies):
    return lambda engine, context: engine.dag.add_node(task_id, dependencies)


def copy_nodes(engine, context):
    engine.dag.nodes = dict(engine.dag.nodes)


def replace_node(task_id, status="pending"):
    def action(engine, context):
        engine.dag.nodes[task_id] = DAGNode(task_id, status=status)
    return action


def new_graph(engine, context):
    graph = DAG()
    graph.add_node("fresh")
    graph.add_node("after", ["fresh"])
    engine.dag = graph


def new_state_machine(engine, context):
    engine.state_machine = StateMachine()


def no_state_machine(engine, context):
    engine.state_machine = None


def rerun(task_id):
    return lambda engine: engine.dag.mark_completed(task_id, False) or set_status(task_id, "pending")(engine, None)


CHAIN = tasks(a=[], b=["a"], c=["b"], d=["c"], e=["d"])
WIDE = tasks(a=[], b=["a"], c=["a"], d=["b", "c"], e=[], f=["e", "d"])
LOOPS = {**tasks(a=[], b=["a"]), "transitions": [
    {"from": "a", "to": "x", "type": "success"}, {"from": "x", "to": "y", "type": "failure"},
    {"from": "b", "to": "b", "type": "loop", "max_iterations": 2},
    {"from": "y", "to": "z", "type": "condition", "condition": "gt", "metric_key": "n", "threshold": 1}]}

SCENARIOS = {
    "chain": dict(strategy=CHAIN),
    "wide": dict(strategy=WIDE),
    "follow-ups and loops": dict(strategy=LOOPS, failing={"x"}),
    "failed dependency": dict(strategy=WIDE, failing={"b"}),
    "cycle": dict(strategy=tasks(a=["b"], b=["a"], c=[])),
    "missing dependency added later": dict(strategy={**tasks(a=[], b=["late"]), "transitions": [
        {"from": "a", "to": "late", "type": "success"}]}),
    "task skips a waiting task": dict(strategy=WIDE, actions={"a": mark_skipped("d")}),
    "task finishes a dependency by hand": dict(strategy=WIDE, actions={"e": set_status("c", "completed")}),
    "task sets a done dependency back": dict(strategy=WIDE, actions={"b": set_status("a", "running")}),
    "task sets a finished task pending": dict(strategy=CHAIN, actions={"c": set_status("a", "pending")}),
    "task writes its own status": dict(strategy=CHAIN, actions={"b": set_status("b", "skipped")}),
    "last task sets the first pending past setattr": dict(
        strategy=CHAIN, actions={"e": set_status_past_setattr("a", "pending")}),
    "task adds a node": dict(strategy=CHAIN, actions={"b": add_node("late", ["c"])}),
    "task appends a dependency": dict(strategy=WIDE, actions={"b": append_dependency("d", "e")}),
    "task clears a dependency list": dict(strategy=CHAIN, actions={"a": remove_dependencies("d")}),
    "task copies the nodes mapping": dict(strategy=CHAIN, actions={"b": copy_nodes}),
    "task replaces a node": dict(strategy=CHAIN, actions={"b": replace_node("e", "skipped")}),
    "task replaces the graph": dict(strategy=CHAIN, actions={"b": new_graph}),
    "task replaces the state machine": dict(strategy=LOOPS, actions={"a": new_state_machine}),
    "task removes the state machine": dict(strategy=LOOPS, actions={"a": no_state_machine}),
    "status of another type": dict(strategy=CHAIN, actions={"a": set_status("c", type("Text", (str,), {})("pending"))}),
    "second run after resetting a task": dict(strategy=CHAIN, between=rerun("c"), runs=2),
    "second run after adding a task": dict(strategy=CHAIN, between=lambda engine: engine.dag.add_node("z", ["e"]),
                                           runs=2),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_native_and_general_paths_agree(scenario, monkeypatch):
    native = outcome(lambda factory: WorkflowEngine(factory), **SCENARIOS[scenario])
    monkeypatch.setattr(engine_module, "DAG", ThroughDAG)
    monkeypatch.setattr(engine_module, "StateMachine", ThroughStateMachine)
    general = outcome(lambda factory: ThroughEngine(factory, ThroughContext), **SCENARIOS[scenario])
    assert native == general


def test_classes_that_look_up_their_own_attributes_are_asked_for_each_method(monkeypatch):
    # A subclass whose only change is its own __getattribute__ takes the general path:
    # the engine asks the graph and the state machine for each method, as Python would.
    asked = []

    def looking_up(base):
        def __getattribute__(self, name):
            asked.append(name)
            return base.__getattribute__(self, name)
        return type(f"LookingUp{base.__name__}", (base,), {"__getattribute__": __getattribute__})

    native = outcome(lambda factory: WorkflowEngine(factory), CHAIN)
    monkeypatch.setattr(engine_module, "DAG", looking_up(DAG))
    monkeypatch.setattr(engine_module, "StateMachine", looking_up(StateMachine))
    assert outcome(lambda factory: WorkflowEngine(factory), CHAIN) == native
    assert {"get_ready_tasks", "mark_running", "mark_completed", "get_next_tasks"} <= set(asked)


def test_changes_a_task_makes_are_seen_in_the_very_next_pass(path):
    # d waits for b and c; a skips c by hand, so d follows b in the pass after it.
    seen = outcome(path, WIDE, actions={"a": mark_skipped("c")})
    assert [task_id for task_id, *_ in seen["history"][0]] == ["a", "e", "b", "d", "f"]
    assert ("tervane.core.workflow.engine", "INFO", "Executing task: c") not in seen["log"]


def chain_run_seconds(count):
    engine = WorkflowEngine(lambda task_id: Step(None, task_id))
    engine.load_strategy(tasks(**{f"t{i}": [f"t{i - 1}"] if i else [] for i in range(count)}))
    # The collector's passes over the longer chain's objects are no part of the engine's.
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        engine.run()
        return time.perf_counter() - start
    finally:
        gc.enable()


def test_native_passes_cost_what_changed():
    # A chain runs one task per pass: scanning every node per pass would make the
    # longer chain's time per task about sixteen times the shorter one's. The two
    # take turns, and the best of seven counts, so that load on the machine falls
    # on both alike.
    short = long = float("inf")
    for _ in range(7):
        short = min(short, chain_run_seconds(500) / 500)
        long = min(long, chain_run_seconds(8000) / 8000)
    assert long < 4 * short


@pytest.fixture
def quiet_engine_logs():
    loggers = [logging.getLogger(name) for name in LOGGERS]
    for logger in loggers:
        logger.disabled = True
    yield
    for logger in loggers:
        logger.disabled = False


class PatchedDAG(DAG):
    pass


@pytest.mark.parametrize("scenario", ["wide", "follow-ups and loops", "task copies the nodes mapping",
                                      "task replaces the graph", "task replaces the state machine",
                                      "task removes the state machine", "task appends a dependency"])
@pytest.mark.parametrize("engine_class", ["untouched", "subclassed", "patched graph method"])
def test_runs_leak_nothing_on_either_path(scenario, engine_class, quiet_engine_logs, monkeypatch):
    if engine_class == "patched graph method":
        monkeypatch.setattr(engine_module, "DAG", PatchedDAG)
        monkeypatch.setattr(PatchedDAG, "mark_running", lambda self, task_id: DAG.mark_running(self, task_id),
                            raising=False)
    make = ThroughEngine if engine_class == "subclassed" else WorkflowEngine
    settings = SCENARIOS[scenario]
    actions = settings.get("actions", {})

    def run():
        holder = {}
        engine = holder["engine"] = make(
            lambda task_id: Step(holder["engine"], task_id, actions.get(task_id), task_id not in settings.get(
                "failing", ())))
        engine.load_strategy(settings["strategy"])
        engine.run()

    assert_no_leak(run, calls=30)
