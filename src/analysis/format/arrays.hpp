// The array side of the converters: the record's data made into a numpy array once
// per call, each qubit's part of it, and the transforms of a part, done by the
// kernels where they can read the memory and by numpy where they cannot.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/format/kernels.hpp"
#include "runtime/buffer.hpp"
#include "runtime/gil.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::format {

using Shape = kernels::Extents;
static_assert(sizeof(Py_ssize_t) == sizeof(std::ptrdiff_t));

// A process-lifetime interned str of a fixed text of the converter tables (axis
// names, element-type names), made once per text: texts of static storage only,
// as it remembers them by address.
Handle interned(const char* text);

// The shape in the interpreter's tuple notation: (50, 41), (41,), ().
Ref shape_tuple(const Shape& shape);
// The shape of anything with a numpy `shape` (arrays and numpy scalars).
Shape shape_of(Handle array);

// Whether the view is laid out contiguously in C order (or Fortran order), as numpy
// judges it: axes of length 1 do not count, and an empty view is both.
bool contiguous(const kernels::View& view, bool c_order);

// numpy as the module's global `np` names it, looked up once per call (and scipy's
// signal module, reached through the global `scipy` when numpy does the detrending).
class Numpy {
public:
    explicit Numpy(Handle globals);
    Handle module() const { return np_; }
    Ref dtype(const char* name) const { return np_.attr(interned(name)); }
    Ref scipy_signal() const;
    // np.asarray(value), np.array(value), np.array(value, np.<dtype>)
    Ref asarray(Handle value) const;
    Ref array(Handle value) const;
    Ref array(Handle value, const char* dtype) const;
    // np.empty(shape, dtype, order="F" or "C")
    Ref empty(const Shape& shape, Handle dtype, bool fortran = false) const;

private:
    Handle globals_;
    Ref np_;
};

// Runs kernel() (which answers whether it stayed clean) on the view, without the
// GIL when the view is large: taking the GIL back may wait for the end of another
// thread's turn, which small views are not worth. The caller holds the memory of
// the view and of every output through references and buffers for the whole run,
// and the kernel touches no Python object.
template <class Kernel>
bool run_kernel(const kernels::View& view, Kernel&& kernel) {
    constexpr std::ptrdiff_t gil_free_elements = std::ptrdiff_t{1} << 14;
    GilReleased released(view.size() >= gil_free_elements);
    return kernel();
}

// What the kernels need of an array they may read: its view, or nothing when numpy
// must do the work (object, text, half- or extended-precision elements).
class Readable {
public:
    explicit Readable(Handle array);
    const kernels::View* view() const { return view_ ? &*view_ : nullptr; }

private:
    std::optional<Buffer> buffer_;
    std::optional<kernels::View> view_;
};

// What a part becomes.
enum class Operation {
    float64,            // astype(float64)
    complex64,          // astype(complex64)
    magnitude_float32,  // abs(astype(complex64))
    magnitude_float64,  // abs(astype(complex64)).astype(float64)
    magnitude,          // abs(part)
    s21_trace,          // abs and detrend(unwrap(angle)) of astype(complex64)
};

// One or two new arrays made from a part.
using Outputs = std::array<Ref, 2>;

class Source;

// numpy's basic index: a position on an axis, or `all` for the whole axis.
inline constexpr Py_ssize_t all = -1;

// A qubit's part of the data: the source array after basic indexing, not made
// until numpy needs it.
class Part {
public:
    explicit Part(Source& source);

    // The part indexed by `index` (one entry per leading axis), as part[index] in
    // numpy; a position out of range raises numpy's own IndexError. `qubit` names
    // the entry that holds the qubit's position, if any.
    Part select(std::initializer_list<Py_ssize_t> index, int qubit = -1) const;

    const Shape& shape() const { return shape_; }
    std::size_t ndim() const { return shape_.size(); }
    Ref shape_tuple() const { return format::shape_tuple(shape_); }
    // The part as numpy makes it: the same indexing applied to the source array.
    Ref numpy() const;

    // The part made into new arrays by `operation`.
    Outputs apply(const Numpy& np, Operation operation) const;

private:
    Outputs apply_with_numpy(const Numpy& np, Operation operation) const;
    std::optional<Outputs> apply_alone(const Numpy& np, Operation operation, const kernels::View& view) const;
    std::optional<Outputs> apply_in_batch(const Numpy& np, Operation operation) const;
    bool fortran_like() const;
    void add_step(std::initializer_list<Py_ssize_t> index);

    Source* source_;
    // The basic indexes applied, in order: step k holds positions
    // [step_ends_[k - 1], step_ends_[k]) of step_positions_.
    kernels::Extents step_positions_, step_ends_;
    kernels::Extents source_axes_;  // source axis of each axis of the part
    std::vector<std::pair<std::size_t, Py_ssize_t>> fixed_;  // (source axis, position) taken so far
    std::optional<Py_ssize_t> column_;  // the qubit's position on the source's last axis
    Shape shape_;
    std::optional<kernels::View> view_;
};

// The array made from one data value of the record, with the parts of every qubit
// made from it in one pass (a batch) where the kernels serve.
class Source {
public:
    // np.asarray(value); `columns` is how many qubit positions the call will use.
    Source(const Numpy& np, Handle value, Py_ssize_t columns);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    Handle value() const { return value_; }
    Handle array() const { return array_; }
    const Shape& shape() const { return shape_; }
    const kernels::View* view() const { return readable_.view(); }

private:
    friend class Part;
    struct Batch {
        Operation operation;
        std::vector<std::pair<std::size_t, Py_ssize_t>> fixed;
        std::vector<Outputs> outputs;  // per qubit position
        std::vector<bool> ok;
    };
    Batch& batch(const Numpy& np, Operation operation, const std::vector<std::pair<std::size_t, Py_ssize_t>>& fixed,
                 const Shape& part_shape);

    Ref value_;
    Ref array_;
    Shape shape_;
    Readable readable_;
    Py_ssize_t columns_;
    std::vector<std::unique_ptr<Batch>> batches_;
};

}  // namespace tervane::analysis::format
