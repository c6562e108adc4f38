// Native work without the GIL, so that other Python threads run meanwhile.
#pragma once

#include "runtime/object.hpp"

namespace tervane {

// Releases the GIL for the life of the object (when `release` holds) and takes it
// back at its end, also when an exception leaves the scope. Only for work that
// touches no Python object, on memory that the caller keeps alive and unresized by
// holding references and buffers to it, as numpy does around its own loops.
class GilReleased {
public:
    explicit GilReleased(bool release = true) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~GilReleased() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tervane
