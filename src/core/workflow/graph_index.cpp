#include "core/workflow/graph_index.hpp"

#include <algorithm>

#include "runtime/pristine.hpp"

namespace tervane::core::workflow {
namespace {

// A field of a node as made: its class has no attribute hooks, so the generic
// look-up is what node.<name> does, and no user code runs.
Ref field(Handle node, Handle name) {
    return Ref::steal(PyObject_GenericGetAttr(node.ptr(), name.ptr()));
}

bool same_text(PyObject* a, PyObject* b) {
    return a == b || PyUnicode_Compare(a, b) == 0;
}

// Whether a dependency list is one the index can read without running user code:
// an exact list or tuple of exact texts.
bool plain_ids(Handle dependencies) {
    PyObject* d = dependencies.ptr();
    if (!PyList_CheckExact(d) && !PyTuple_CheckExact(d)) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(d); ++i)
        if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(d, i))) return false;
    return true;
}

}  // namespace

bool GraphIndex::holds(Handle graph) const {
    if (graph.ptr() != graph_.ptr() || changes_ != dag::changes()) return false;
    // The class and the instance dict unchanged since the graph was found to be a DAG
    // as made: the same operations, the same nodes attribute.
    PyTypeObject* type = Py_TYPE(graph.ptr());
    if (type->tp_version_tag != graph_type_version_ ||
        !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    PyObject** dict = _PyObject_GetDictPtr(graph.ptr());
    return dict != nullptr && *dict == graph_dict_ && dict_version(*dict) == graph_dict_version_ &&
           dict_version(nodes_) == nodes_version_ && dag::node_class_as_made();
}

bool GraphIndex::sync(Handle graph) {
    return (graph_ && holds(graph)) || build(graph);
}

void GraphIndex::drop() {
    graph_ = Ref();
    graph_dict_ = nullptr;
    ready_slots_.clear();
    nodes_ = Ref();
    slots_.clear();
    table_.clear();
    waiters_.clear();
    candidates_.clear();
    next_order_ = 0;
    unfinished_ = 0;
    checked_ = false;
}

std::uint32_t GraphIndex::find(Handle id, std::uint32_t hint) const {
    if (hint < slots_.size() && slots_[hint].id.ptr() == id.ptr()) return hint;
    if (table_.empty()) return none;
    const Py_hash_t hash = PyObject_Hash(id.ptr());
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask; table_[i] != 0;
         i = (i + 1) & mask) {
        const Slot& slot = slots_[table_[i] - 1];
        if (slot.hash == hash && same_text(slot.id.ptr(), id.ptr())) return table_[i] - 1;
    }
    return none;
}

std::uint32_t GraphIndex::find_or_add(Handle id) {
    if (std::uint32_t found = find(id); found != none) return found;
    if ((slots_.size() + 1) * 2 > table_.size()) {
        // Twice the room, every id placed again.
        table_.assign(std::max<std::size_t>(16, table_.size() * 2), 0);
        const std::size_t mask = table_.size() - 1;
        for (std::uint32_t s = 0; s < slots_.size(); ++s) {
            std::size_t i = static_cast<std::size_t>(slots_[s].hash) & mask;
            while (table_[i] != 0) i = (i + 1) & mask;
            table_[i] = s + 1;
        }
    }
    const Py_hash_t hash = PyObject_Hash(id.ptr());
    const std::size_t mask = table_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    Slot& slot = slots_.emplace_back();
    slot.id = Ref(id);
    slot.hash = hash;
    table_[i] = static_cast<std::uint32_t>(slots_.size());
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

bool GraphIndex::build(Handle graph) {
    drop();
    if (!dag::is_own(graph)) return false;
    Ref nodes = dag::nodes_of(graph);
    if (!PyDict_CheckExact(nodes.ptr())) return false;
    slots_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(nodes.ptr())));

    // The nodes in their order, each with what it waits for; nothing here runs user
    // code, so the dict stays as it is. A dependency that is no node yet gets a slot
    // of its own, and counts as not done until the walk finds its node.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (dependency, waiter)
    std::vector<std::size_t> ahead;  // edges whose dependency was not yet a node
    Py_ssize_t position = 0;
    PyObject *id, *node;
    while (PyDict_Next(nodes.ptr(), &position, &id, &node)) {
        if (!PyUnicode_CheckExact(id) || !dag::is_own_node(node)) return drop(), false;
        Status status = dag::kind_of(field(node, TERVANE_NAME("status")));
        if (status == Status::foreign) return drop(), false;
        std::uint32_t s = find_or_add(id);
        slots_[s].node = Ref(Handle(node));
        slots_[s].order = next_order_++;
        slots_[s].status = status;
        if (!dag::is_finished(status)) ++unfinished_;
        if (status != Status::pending) continue;
        Ref dependencies = field(node, TERVANE_NAME("dependencies"));
        if (!plain_ids(dependencies)) return drop(), false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(dependencies.ptr()); ++i) {
            std::uint32_t d = find_or_add(PySequence_Fast_GET_ITEM(dependencies.ptr(), i));
            if (slots_[d].order == not_a_node) ahead.push_back(edges.size());
            edges.emplace_back(d, s);
            if (slots_[d].order == not_a_node || !dag::is_done(slots_[d].status)) ++slots_[s].waiting;
        }
    }
    for (std::size_t e : ahead) {
        const auto [d, s] = edges[e];
        if (slots_[d].order != not_a_node && dag::is_done(slots_[d].status)) --slots_[s].waiting;
    }
    for (const auto& edge : edges) ++slots_[edge.first].waiter_count;
    std::uint32_t next = 0;
    for (Slot& slot : slots_) {
        slot.first_waiter = next;
        next += slot.waiter_count;
        slot.waiter_count = 0;
    }
    waiters_.assign(edges.size(), 0);
    for (const auto& [dependency, waiter] : edges) {
        Slot& slot = slots_[dependency];
        waiters_[slot.first_waiter + slot.waiter_count++] = waiter;
    }
    for (std::uint32_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].order != not_a_node && slots_[s].status == Status::pending && slots_[s].waiting == 0)
            candidates_.push_back(s);
    // What was just read needs no second look before the first pass.
    checked_ = true;

    graph_ = Ref(graph);
    graph_type_version_ = Py_TYPE(graph.ptr())->tp_version_tag;
    graph_dict_ = instance_dict(graph).ptr();
    graph_dict_version_ = graph_dict_ ? dict_version(graph_dict_) : 0;
    nodes_ = nodes;
    nodes_version_ = dict_version(nodes);
    changes_ = dag::changes();
    return graph_dict_ != nullptr;
}

bool GraphIndex::ready_now(const Slot& slot) const {
    if (dag::kind_of(field(slot.node, TERVANE_NAME("status"))) != Status::pending) return false;
    Ref dependencies = field(slot.node, TERVANE_NAME("dependencies"));
    if (!plain_ids(dependencies)) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(dependencies.ptr()); ++i) {
        PyObject* node =
            PyDict_GetItemWithError(nodes_.ptr(), PySequence_Fast_GET_ITEM(dependencies.ptr(), i));
        if (node == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            return false;
        }
        if (!dag::is_own_node(node) ||
            !dag::is_done(dag::kind_of(field(node, TERVANE_NAME("status")))))
            return false;
    }
    return true;
}

Ref GraphIndex::take_ready() {
    auto in_node_order = [&](std::uint32_t a, std::uint32_t b) { return slots_[a].order < slots_[b].order; };
    if (!std::is_sorted(candidates_.begin(), candidates_.end(), in_node_order))
        std::sort(candidates_.begin(), candidates_.end(), in_node_order);
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t c : candidates_) {
        const Slot& slot = slots_[c];
        if (slot.order == not_a_node || slot.status != Status::pending || slot.waiting != 0)
            continue;
        if (!checked_ && !ready_now(slot)) return drop(), Ref();
        chosen.push_back(c);
    }
    candidates_.clear();
    checked_ = false;
    ready_slots_ = chosen;
    Ref ready = Ref::steal(PyList_New(static_cast<Py_ssize_t>(chosen.size())));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        Slot& slot = slots_[chosen[i]];
        PyList_SET_ITEM(ready.ptr(), static_cast<Py_ssize_t>(i), slot.id.new_reference());
        dag::set_status(slot.node, Status::ready);
        slot.status = Status::ready;
    }
    changes_ = dag::changes();
    return ready;
}

void GraphIndex::follow(std::uint32_t s, Status status) {
    Slot& slot = slots_[s];
    const Status old = slot.status;
    slot.status = status;
    if (dag::is_finished(old) != dag::is_finished(status))
        dag::is_finished(old) ? ++unfinished_ : --unfinished_;
    if (dag::is_done(old) == dag::is_done(status)) return;
    const bool done = dag::is_done(status);
    for (std::uint32_t i = 0; i < slot.waiter_count; ++i) {
        Slot& waiter = slots_[waiters_[slot.first_waiter + i]];
        if (!done) {
            ++waiter.waiting;
        } else if (waiter.waiting > 0 && --waiter.waiting == 0) {
            candidates_.push_back(waiters_[slot.first_waiter + i]);
        }
    }
}

bool GraphIndex::mark(Handle graph, Handle task_id, Status status, std::uint32_t hint) {
    if (!PyUnicode_CheckExact(task_id.ptr()) || !graph_ || !holds(graph)) return false;
    // The index holds, so the node under the id is the one in its slot.
    std::uint32_t s = find(task_id, hint);
    if (s == none || slots_[s].order == not_a_node)
        return true;  // no node under the id: nothing to write
    dag::set_status(slots_[s].node, status);
    follow(s, status);
    changes_ = dag::changes();
    return true;
}

bool GraphIndex::mark_completed(Handle graph, Handle task_id, Handle success, std::uint32_t hint) {
    if (!PyUnicode_CheckExact(task_id.ptr()) || !graph_ || !holds(graph)) return false;
    std::uint32_t s = find(task_id, hint);
    if (s == none || slots_[s].order == not_a_node)
        return true;  // no node: nothing is written, success is not read
    // The truth test may run user code; the index is asked again after it, and the
    // graph's own operation writes when it no longer holds.
    const Status status = success.truthy() ? Status::completed : Status::failed;
    if (!mark(graph, task_id, status, s)) dag::mark(graph, task_id, status);
    return true;
}

void GraphIndex::add_task(Handle graph, Handle task_id) {
    const bool held = PyUnicode_CheckExact(task_id.ptr()) && graph_ && holds(graph);
    const Py_ssize_t before = held ? PyDict_GET_SIZE(nodes_.ptr()) : 0;
    dag::add_task(graph, task_id);
    // Followed when the addition was the one change: a new bare pending node.
    if (!held || dag::changes() != changes_ + 1 || PyDict_GET_SIZE(nodes_.ptr()) != before + 1)
        return;
    PyObject* node = PyDict_GetItemWithError(nodes_.ptr(), task_id.ptr());
    if (node == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        return;
    }
    if (!dag::is_own_node(node)) return;
    std::uint32_t s = find_or_add(task_id);
    Slot& slot = slots_[s];
    if (slot.order != not_a_node) return;
    slot.node = Ref(Handle(node));
    slot.order = next_order_++;
    slot.status = dag::kind_of(field(node, TERVANE_NAME("status")));
    if (!dag::is_finished(slot.status)) ++unfinished_;
    if (slot.status == Status::pending) candidates_.push_back(s);
    nodes_version_ = dict_version(nodes_);
    changes_ = dag::changes();
}

}  // namespace tervane::core::workflow
