// A buffer-protocol view of an object's memory, held for the life of the Buffer.
#pragma once

#include "runtime/object.hpp"

namespace tervane {

class Buffer {
public:
    // PyObject_GetBuffer(object, flags); throws PythonError when the object refuses.
    Buffer(Handle object, int flags) { check_status(PyObject_GetBuffer(object.ptr(), &view_, flags)); }
    ~Buffer() { PyBuffer_Release(&view_); }
    // Py_buffer may point into itself (shape at &len), so a Buffer stays where it was made.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const Py_buffer& view() const noexcept { return view_; }
    void* data() const noexcept { return view_.buf; }

private:
    Py_buffer view_{};
};

}  // namespace tervane
