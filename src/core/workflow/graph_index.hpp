// The engine's index of one graph, which makes a pass cost what changed since the
// last one instead of a walk over every node: for each node, how many of its
// dependencies are not done yet and which nodes wait for it; the nodes that may
// have become ready since the last pass; and how many nodes are not finished.
//
// The index answers only while the graph is exactly as the engine left it: the
// same graph object, the same nodes dict at the same version, and no change to any
// node (dag::changes()) other than those the engine made through the index. Any
// other change (a status set by a task, a node added by hand, a replaced nodes
// mapping) makes the next sync() build the index anew; a graph the index does not
// model (nodes or ids of other types, statuses that are no exact text) is left to
// the graph's own scans. Every id the index offers as ready is checked against the
// nodes as they stand before it is used, so a change it cannot see, such as a
// dependency list changed in place, is found by the graph's own scan later in the
// run at the latest.
#pragma once

#include <cstdint>
#include <vector>

#include "core/workflow/typed_core.hpp"

namespace tervane::core::workflow {

class GraphIndex {
  public:
    // Whether the index describes graph as it stands, building it anew when it does
    // not; false when graph is not a DAG as made or holds what the index does not model.
    bool sync(Handle graph);

    // After a true sync():
    // whether every node is completed, failed or skipped;
    bool complete() const { return unfinished_ == 0; }
    // the ids ready now, in node order, each checked against its node and marked
    // "ready" as get_ready_tasks marks it; an empty Ref when a check disagrees (the
    // index is dropped and the caller scans the graph).
    Ref take_ready();

    // The slot of the i-th id of the list take_ready() gave last, a hint for the calls below.
    std::uint32_t ready_slot(std::size_t i) const {
        return i < ready_slots_.size() ? ready_slots_[i] : none;
    }

    // The engine's writes to graph, made as the graph's own operations make them and
    // followed by the index, while it describes graph; false (and nothing done) when
    // it does not. hint is the id's slot when the caller knows it.
    bool mark(Handle graph, Handle task_id, Status status, std::uint32_t hint = none);
    bool mark_completed(Handle graph, Handle task_id, Handle success, std::uint32_t hint = none);
    // dag::add_task, followed by the index when it described graph just before.
    void add_task(Handle graph, Handle task_id);

    static constexpr std::uint32_t none = UINT32_MAX;

  private:
    static constexpr std::uint64_t not_a_node = UINT64_MAX;

    struct Slot {
        Ref id;  // an exact str
        Py_hash_t hash = 0;
        Ref node;  // the node stored under id; empty while id only names a missing dependency
        std::uint64_t order = not_a_node;  // position in nodes
        Status status = Status::pending;
        std::uint32_t waiting = 0;  // dependencies not done (a missing one is not done)
        std::uint32_t first_waiter = 0, waiter_count = 0;  // into waiters_
    };

    bool build(Handle graph);
    void drop();
    bool holds(Handle graph) const;
    // The slot of an id, or none; hint is tried first.
    std::uint32_t find(Handle id, std::uint32_t hint = none) const;
    std::uint32_t find_or_add(Handle id);
    // Follows one status write of the engine's to the node in slot.
    void follow(std::uint32_t slot, Status status);
    // Whether a node's dependencies are all done, read from the nodes as they stand.
    bool ready_now(const Slot& slot) const;

    // What the index describes, as it stood when last seen: the graph (its class and
    // instance dict, by version), its nodes dict and the count of node changes.
    Ref graph_;
    unsigned int graph_type_version_ = 0;
    PyObject* graph_dict_ = nullptr;
    std::uint64_t graph_dict_version_ = 0;
    Ref nodes_;
    std::uint64_t nodes_version_ = 0;
    std::uint64_t changes_ = 0;
    std::vector<std::uint32_t> ready_slots_;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> table_;  // open addressing: slot + 1, 0 for empty
    std::vector<std::uint32_t> waiters_;
    std::vector<std::uint32_t> candidates_;  // slots whose waiting fell to 0
    bool checked_ = false;  // the candidates were read from the nodes just now
    std::uint64_t next_order_ = 0;
    std::size_t unfinished_ = 0;
};

}  // namespace tervane::core::workflow
