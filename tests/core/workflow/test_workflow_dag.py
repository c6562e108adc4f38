"""The dependency graph: nodes, readiness, statuses and the DOT text."""

import collections
import dataclasses
import inspect
import logging
import typing

import pytest

import tervane.core.workflow.dag as dag_module
from tervane.core.workflow.dag import DAG, DAGNode

DAG_LOGGER = "tervane.core.workflow.dag"


def graph(*nodes):
    """A graph from (id, dependencies) pairs."""
    dag = DAG()
    for task_id, dependencies in nodes:
        dag.add_node(task_id, dependencies)
    return dag


def test_node_record():
    assert [(f.name, f.type) for f in dataclasses.fields(DAGNode)] == [
        ("task_id", str), ("dependencies", typing.List[str]), ("dependents", typing.List[str]), ("status", str)]
    first, second = DAGNode("a"), DAGNode("a")
    assert first == second and first.dependencies is not second.dependencies
    assert repr(first) == "DAGNode(task_id='a', dependencies=[], dependents=[], status='pending')"
    assert DAGNode.__doc__ == "DAG node."


def test_empty_graph():
    dag = DAG()
    assert dag.get_ready_tasks() == [] and dag.is_complete() is True
    assert dag.visualize() == "digraph workflow {\n}"
    assert dag.nodes == {} and isinstance(dag._adjacency, collections.defaultdict)


def test_missing_dependencies_become_bare_nodes_after_their_dependent():
    dag = graph(("c", ["x", "y"]))
    dag.mark_completed("x")
    assert list(dag.nodes) == ["c", "x", "y"]
    assert dag.nodes["x"] == DAGNode("x", [], ["c"], "completed")
    assert dag._adjacency == {"x": ["c"], "y": ["c"]} and dag._reverse == {"c": ["x", "y"]}
    assert dag.visualize().split("\n") == [
        "digraph workflow {",
        '  c [color="gray", style=filled];',
        '  x [color="green", style=filled];',
        "  x -> c;",
        '  y [color="gray", style=filled];',
        "  y -> c;",
        "}",
    ]
    assert dag.get_ready_tasks() == ["y"] and dag.get_task_status("y") == "ready"
    assert dag.get_ready_tasks() == []


def test_first_addition_wins(caplog):
    dag = graph(("b", ["a"]))
    with caplog.at_level(logging.WARNING, logger=DAG_LOGGER):
        assert dag.add_node("a", ["c"]) is None
    assert [(r.name, r.levelname, r.getMessage(), r.args) for r in caplog.records] == [
        (DAG_LOGGER, "WARNING", "Node a already exists, skipping", ())]
    assert "c" not in dag.nodes and dag.nodes["a"].dependencies == []
    assert dag.get_ready_tasks() == ["a"]


def test_repeated_dependencies_link_twice():
    dag = graph(("b", ["a", "a"]))
    assert dag.nodes["a"].dependents == ["b", "b"]
    assert dag.visualize().count("  a -> b;") == 2
    dag.mark_completed("a")
    assert dag.get_ready_tasks() == ["b"]


def test_cycles_never_become_ready():
    itself, mutual = graph(("a", ["a"])), graph(("a", ["b"]))
    mutual.nodes["b"].dependencies.append("a")  # b already exists, so add_node could not say it
    for dag in (itself, mutual):
        assert dag.get_ready_tasks() == [] and dag.is_complete() is False


@pytest.mark.parametrize("status, ready", [
    ("completed", True), ("skipped", True), ("failed", False), ("ready", False), ("running", False),
    ("pending", False), ("done", False)])
def test_which_dependency_statuses_count_as_done(status, ready):
    dag = graph(("b", ["a"]))
    dag.nodes["a"].status = status
    assert ("b" in dag.get_ready_tasks()) is ready


def test_given_dependency_list_is_the_nodes_own():
    dependencies = ["a"]
    dag = graph(("b", dependencies))
    dag.mark_completed("a")
    assert dag.nodes["b"].dependencies is dependencies
    dependencies.append("late")
    assert "late" not in dag.nodes and dag.get_ready_tasks() == []


def test_text_dependencies_are_walked_by_character():
    dag = graph(("b", "xy"))
    assert list(dag.nodes) == ["b", "x", "y"] and dag.nodes["b"].dependencies == "xy"


def test_falsy_dependencies_become_a_fresh_list():
    given = []
    dag = graph(("a", given), ("b", None))
    assert dag.nodes["a"].dependencies == [] and dag.nodes["a"].dependencies is not given
    assert dag.nodes["b"].dependencies == []


@pytest.mark.parametrize("success, status", [
    ((), "completed"), ((True,), "completed"), (("yes",), "completed"), ((None,), "failed"), ((0,), "failed"),
    (("",), "failed"), (([],), "failed")])
def test_mark_completed_by_truth(success, status):
    dag = graph(("a", None))
    dag.mark_completed("a", *success)
    assert dag.get_task_status("a") == status


def test_marks_set_any_status_and_ignore_unknown_ids():
    dag = graph(("a", None))
    marks = ((dag.mark_skipped, "skipped"), (dag.mark_running, "running"), (dag.mark_completed, "completed"))
    for mark, status in marks:
        mark("a")
        assert dag.get_task_status("a") == status
    for mark in (dag.mark_running, dag.mark_completed, dag.mark_skipped):
        assert mark("nobody") is None
    assert dag.get_task_status("nobody") is None and list(dag.nodes) == ["a"]


def test_is_complete_counts_completed_failed_and_skipped():
    dag = graph(("a", None), ("b", None), ("c", None))
    dag.mark_completed("a")
    dag.mark_completed("b", False)
    assert dag.is_complete() is False
    dag.mark_skipped("c")
    assert dag.is_complete() is True


def test_dot_text_writes_ids_as_they_are():
    dag = graph(('say "hi"', ["x-1 y"]))
    dag.nodes["x-1 y"].status = "odd"
    assert dag.visualize().split("\n")[1:4] == [
        '  say "hi" [color="gray", style=filled];', '  x-1 y [color="gray", style=filled];', '  x-1 y -> say "hi";']
    assert dag.get_ready_tasks() == [] and dag.is_complete() is False


@pytest.mark.parametrize("status, colour", [
    ("pending", "gray"), ("ready", "yellow"), ("running", "blue"), ("completed", "green"), ("failed", "red"),
    ("skipped", "lightgray"), (["unhashable"], "gray")])
def test_status_colours(status, colour):
    dag = graph((1, None))
    dag.nodes[1].status = status
    assert dag.visualize() == f'digraph workflow {{\n  1 [color="{colour}", style=filled];\n}}'


def test_subclass_add_node_serves_missing_dependencies_and_add_task():
    calls = []

    class Recording(DAG):
        def add_node(self, task_id, dependencies=None):
            calls.append((task_id, dependencies))
            super().add_node(task_id, dependencies)

    dag = Recording()
    dag.add_node("b", ["a"])
    dag.add_task("c")
    assert calls == [("b", ["a"]), ("a", None), ("c", [])]


def test_interpreter_errors_pass_through():
    dag = DAG()
    with pytest.raises(TypeError, match="unhashable"):
        dag.add_node(["a"])
    with pytest.raises(TypeError, match="not iterable"):
        dag.add_node("a", 5)
    assert dag.nodes["a"].dependencies == 5


class Meddling(str):
    """A status whose comparison adds a node to the graph being scanned."""

    dag = None

    def __eq__(self, other):
        Meddling.dag.nodes[f"extra{len(Meddling.dag.nodes)}"] = DAGNode("extra")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("scan", ["get_ready_tasks", "is_complete", "visualize"])
def test_graph_changed_during_a_scan_raises(scan):
    dag = graph(("a", None), ("b", None))
    Meddling.dag = dag
    dag.nodes["a"].status = Meddling("pending")
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        getattr(dag, scan)()


def test_docs_and_annotations():
    assert dag_module.__doc__ == "DAG (Directed Acyclic Graph) dependency management."
    assert dag_module.logger.name == DAG_LOGGER
    assert DAG.__doc__ == "Directed Acyclic Graph management." and DAG.__init__.__doc__ is None
    expected = {
        "add_node": ("Add a node to the DAG.", "(self, task_id: str, dependencies: List[str] = None) -> None"),
        "add_task": ("Dynamically add a task with no static dependencies.", "(self, task_id: str) -> None"),
        "get_ready_tasks": ("Get tasks that are ready to execute (all dependencies completed).",
                            "(self) -> List[str]"),
        "mark_running": ("Mark a task as running.", "(self, task_id: str) -> None"),
        "mark_completed": ("Mark a task as completed.", "(self, task_id: str, success: bool = True) -> None"),
        "mark_skipped": ("Mark a task as skipped.", "(self, task_id: str) -> None"),
        "is_complete": ("Check if all tasks in DAG are complete.", "(self) -> bool"),
        "get_task_status": ("Get task status.", "(self, task_id: str) -> Optional[str]"),
        "visualize": ("Generate DOT visualization.", "(self) -> str"),
    }
    assert [name for name in vars(DAG) if not name.startswith("__")] == list(expected)
    for name, (doc, signature) in expected.items():
        method = getattr(DAG, name)
        assert (method.__doc__, str(inspect.signature(method)).replace("typing.", "")) == (doc, signature)
