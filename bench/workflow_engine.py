"""The workflow engine's overhead per task beside graphlib.TopologicalSorter.

Both drive the same trivial tasks (made by the same factory, executed against a
context); the overhead of a driver is its time per task less the time of making
and executing the tasks in a plain loop. Logging stays at its default level.

The independent strategy is also timed with the cyclic garbage collector paused,
which shows how much of each driver's overhead is the collector's: the engine
keeps every node, state, task, result and history entry alive until the run
ends, graphlib keeps two small objects per task. Two chains, of 2,000 and of
20,000 tasks, show how the engine's cost per task grows with the graph.

    python bench/workflow_engine.py [--repeat N]
"""

import argparse
import gc
import graphlib
import time

from tervane.core.workflow import BaseTask, TaskResult, WorkflowContext, WorkflowEngine


class Trivial(BaseTask):
    def execute(self, context):
        return TaskResult(success=True)


def factory(task_id):
    task = Trivial()
    task.task_id = task_id
    return task


def independent(count):
    return {f"t{i}": [] for i in range(count)}


def chain(count):
    return {f"t{i}": ([f"t{i - 1}"] if i else []) for i in range(count)}


def plain_tasks(graph):
    context = WorkflowContext()
    for task_id in graph:
        factory(task_id).execute(context)


def with_graphlib(graph):
    context = WorkflowContext()
    sorter = graphlib.TopologicalSorter(graph)
    sorter.prepare()
    while sorter.is_active():
        for task_id in sorter.get_ready():
            factory(task_id).execute(context)
            sorter.done(task_id)


def strategy_of(graph):
    return {"tasks": {task_id: {"dependencies": deps} for task_id, deps in graph.items()}}


def with_engine(strategy):
    engine = WorkflowEngine(factory)
    engine.load_strategy(strategy)
    context = engine.run()
    assert len(context.task_history) == len(strategy["tasks"])


def best_times(drivers, repeat, collector=True):
    """The best time of each (function, argument) pair; the drivers take turns so that a
    busy spell of the machine falls on all of them alike. collector=False pauses the
    garbage collector during each timed call."""
    best = [float("inf")] * len(drivers)
    for _ in range(repeat):
        for i, (function, argument) in enumerate(drivers):
            gc.collect()
            if not collector:
                gc.disable()
            try:
                start = time.perf_counter()
                function(argument)
                best[i] = min(best[i], time.perf_counter() - start)
            finally:
                gc.enable()
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15, help="runs per measurement; the best one counts")
    repeat = parser.parse_args().repeat
    print(f"{'strategy':<30}{'tasks only':>12}{'graphlib':>12}{'engine':>12}   overhead per task (us)")
    runs = (("10000 independent tasks", independent(10000), True, repeat),
            ("chain of 2000 tasks", chain(2000), True, repeat),
            ("chain of 20000 tasks", chain(20000), True, max(3, repeat // 5)),
            ("10000 independent, gc paused", independent(10000), False, repeat),
            ("chain of 2000, gc paused", chain(2000), False, repeat),
            ("chain of 20000, gc paused", chain(20000), False, max(3, repeat // 5)))
    engine_per_task = {}
    for name, graph, collector, runs_here in runs:
        count = len(graph)
        tasks, sorter, engine = best_times(
            [(plain_tasks, graph), (with_graphlib, graph), (with_engine, strategy_of(graph))], runs_here, collector)
        sorter_overhead = (sorter - tasks) / count * 1e6
        engine_overhead = engine_per_task[name] = (engine - tasks) / count * 1e6
        print(f"{name:<30}{tasks * 1e3:>10.1f}ms{sorter * 1e3:>10.1f}ms{engine * 1e3:>10.1f}ms"
              f"   graphlib {sorter_overhead:.2f}, engine {engine_overhead:.2f}, "
              f"ratio {engine_overhead / sorter_overhead:.2f}x")
    for suffix in (" tasks", ", gc paused"):
        growth = engine_per_task["chain of 20000" + suffix] / engine_per_task["chain of 2000" + suffix]
        print(f"engine overhead per task, chain of 20000{suffix} over chain of 2000{suffix}: {growth:.2f}x")


if __name__ == "__main__":
    main()
