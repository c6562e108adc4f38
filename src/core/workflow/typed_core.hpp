// The workflow's typed core: what the graph, state machine and context modules
// offer the engine in C++. The engine calls these directly while an object is as
// the package made it (its class unchanged, nothing put on the instance in place
// of a method), and goes through the object's methods otherwise; both give the
// same results. Objects passed in are whatever the caller holds; nothing here
// keeps a reference beyond the call.
#pragma once

#include <cstdint>

#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::core::workflow {

// A node's status as the graph tells it apart: its six texts, another text, or an
// object that is no exact text (compared through the interpreter).
enum class Status : std::uint8_t {
    pending,
    ready,
    running,
    completed,
    failed,
    skipped,
    other_text,
    foreign
};

namespace dag {

// Whether graph is a DAG as made, using every operation of its own.
bool is_own(Handle graph);
// Whether cls is the DAG class, unchanged; then make(cls) is what calling it does.
bool is_own_class(Handle cls);
Ref make(Handle cls);

// The bodies of the graph's operations (the methods call these).
Ref nodes_of(Handle graph);
void add_node(Handle graph, Handle task_id, Handle dependencies);
void add_task(Handle graph, Handle task_id);
Ref get_ready_tasks(Handle graph);
bool is_complete(Handle graph);
// mark_running, mark_skipped and mark_completed: the node's new status, if the id is a node.
void mark(Handle graph, Handle task_id, Status status);
void mark_completed(Handle graph, Handle task_id, Handle success);

// The graph's texts, and how a status reads.
Handle text_of(Status status);
Status kind_of(Handle status);
bool is_done(Status status);      // counts as done for the tasks that wait on it
bool is_finished(Status status);  // counts as finished for is_complete

// Whether node is a DAGNode as made, whose attributes hold what the graph stored.
bool is_own_node(Handle node);
// Whether the DAGNode class is as made.
bool node_class_as_made();
// Sets a node's status; every change to a node moves changes().
void set_status(Handle node, Status status);
// Moves with every change made to the nodes of any graph: each status written, each
// node added, each attribute assigned on a DAGNode.
std::uint64_t changes();

}  // namespace dag

namespace transition {

// Whether evaluator is a ConditionEvaluator as made, whose evaluate is the package's own.
bool is_own_condition_evaluator(Handle evaluator);
// ConditionEvaluator.evaluate's body (it reads nothing of the context).
Ref condition_evaluate(Handle rule, Handle task_result);

}  // namespace transition

namespace state_machine {

bool is_own(Handle machine);
bool is_own_class(Handle cls);
Ref make(Handle cls);
void register_evaluator(Handle machine, Handle transition_type, Handle evaluator);
void add_task(Handle machine, Handle task_id);
void add_transition(Handle machine, Handle rule);
Ref get_next_tasks(Handle machine, Handle current_task_id, Handle task_result, Handle context);

}  // namespace state_machine

namespace context {

bool is_own(Handle context);
void add_task_history(Handle context, Handle task_id, Handle result);

}  // namespace context

}  // namespace tervane::core::workflow
