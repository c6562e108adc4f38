/*
 * Turns one data value of a record into a numpy array (Source) and describes each qubit's slice of
 * it as a Part. A Part does not index anything: it records the basic-index steps and, when the
 * array's memory is readable, a kernels::View. Part::apply tries the kernels first, either as one
 * batch over all qubit columns that is cached on the Source or as a single run on the part's view.
 * When the buffer cannot be read, the element type is not served, or a kernel reports it did not
 * stay clean, apply replays the recorded indexing on the array and lets numpy do the operation.
 * Readable turns the buffer protocol into the View. A Source must outlive its Parts, since they
 * point at it and share its batches.
 */
#include "analysis/format/arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace tervane::analysis::format {

using kernels::Cast;
using kernels::Element;

// The cache is keyed by the pointer and not by the characters. Equal texts at different addresses
// are interned separately, and a given address always returns the name made for it first.
Handle interned(const char* text) {
    // Function-local, so it lives for the whole process together with the interned names it holds.
    static std::unordered_map<const char*, PyObject*> made;
    if (auto at = made.find(text); at != made.end()) return at->second;
    PyObject* name = intern_forever(text);
    made.emplace(text, name);
    return name;
}

Ref shape_tuple(const Shape& shape) {
    // PyTuple_SET_ITEM steals the released int, so each slot owns one reference. For example, {50,
    // 41} gives (50, 41), and an empty shape gives ().
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t i = 0; i < shape.size(); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), py_int(shape[i]).release());
    return tuple;
}

Shape shape_of(Handle array) {
    Ref tuple = array.attr(TERVANE_NAME("shape"));
    Shape shape;
    auto add = [&](Handle length) {
        // A result of -1 counts as an error only when an exception is set, so a real -1 length
        // passes through.
        const Py_ssize_t n = PyLong_AsSsize_t(length.ptr());
        if (n == -1 && PyErr_Occurred()) throw PythonError{};
        shape.push_back(n);
    };
    // Exact tuples, which is what numpy returns, are read directly. Anything else goes through the
    // generic iterator.
    if (PyTuple_CheckExact(tuple.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i) add(PyTuple_GET_ITEM(tuple.ptr(), i));
        return shape;
    }
    for (const Ref& length : iterate(tuple)) add(length);
    return shape;
}

// ---------------------------------------------------------------------------

Numpy::Numpy(Handle globals) : globals_(globals), np_(lookup_global(globals, TERVANE_NAME("np"))) {}

Ref Numpy::scipy_signal() const {
    // The lookup happens at each call, so the `scipy` global is only needed when numpy does the
    // detrending.
    return lookup_global(globals_, TERVANE_NAME("scipy")).attr(TERVANE_NAME("signal"));
}

Ref Numpy::asarray(Handle value) const { return np_.attr(TERVANE_NAME("asarray"))(value); }

Ref Numpy::array(Handle value) const { return np_.attr(TERVANE_NAME("array"))(value); }

// dtype is the second parameter of np.array, by position as by name; np.array is
// looked up before np.<dtype>, as np.array(value, dtype=np.float64) does.
Ref Numpy::array(Handle value, const char* dtype) const {
    Ref array = np_.attr(TERVANE_NAME("array"));
    Ref type = this->dtype(dtype);
    return array(value, type);
}

Ref Numpy::empty(const Shape& shape, Handle dtype, bool fortran) const {
    Ref empty = np_.attr(TERVANE_NAME("empty"));
    // order="F" is passed only for Fortran layout. Otherwise np.empty uses its default C order.
    if (fortran) return empty(shape_tuple(shape), dtype, kw("order", "F"));
    return empty(shape_tuple(shape), dtype);
}

// ---------------------------------------------------------------------------
// Reading an array's memory.

namespace {

// The element type of a buffer-protocol format such as "d", ">Zf" or "<q".
std::optional<Element> element_of(std::string_view format, Py_ssize_t itemsize, bool& byteswapped) {
    // The leading byte-order character decides swapping. '@' and '=' are native, '<' swaps on a
    // big-endian host, and '>' or '!' swap on a little-endian host. For example, ">d" on a
    // little-endian host gives byteswapped = true and format "d".
    constexpr bool little = std::endian::native == std::endian::little;
    byteswapped = false;
    if (!format.empty() && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
        byteswapped = (format[0] == '<' && !little) || ((format[0] == '>' || format[0] == '!') && little);
        format.remove_prefix(1);
    }
    if (format == "?" && itemsize == 1) return Element::boolean;
    // The width comes from itemsize and not from the letter, because 'l' can be 4 or 8 bytes. For
    // example, "l" with itemsize 8 gives int64. Sizes other than 1, 2, 4 and 8 fall through to
    // nullopt.
    if (format.size() == 1 && std::string_view("bhilq").find(format[0]) != std::string_view::npos) {
        switch (itemsize) {
            case 1: return Element::int8;
            case 2: return Element::int16;
            case 4: return Element::int32;
            case 8: return Element::int64;
        }
    }
    if (format.size() == 1 && std::string_view("BHILQ").find(format[0]) != std::string_view::npos) {
        switch (itemsize) {
            case 1: return Element::uint8;
            case 2: return Element::uint16;
            case 4: return Element::uint32;
            case 8: return Element::uint64;
        }
    }
    // Floats and complexes need the exact itemsize. Any other code ends in nullopt, which sends
    // the work to numpy.
    if (format == "f" && itemsize == 4) return Element::float32;
    if (format == "d" && itemsize == 8) return Element::float64;
    if (format == "Zf" && itemsize == 8) return Element::complex64;
    if (format == "Zd" && itemsize == 16) return Element::complex128;
    return std::nullopt;
}

}  // namespace

Readable::Readable(Handle array) {
    try {
        // RECORDS_RO asks for the format, shape and strides read-only, so any strided layout is
        // accepted.
        buffer_.emplace(array, PyBUF_RECORDS_RO);
    } catch (const PythonError&) {
        // Element types that numpy does not export (date-times, among others).
        if (!error_matches(PyExc_BufferError) && !error_matches(PyExc_ValueError) && !error_matches(PyExc_TypeError))
            throw;
        // The error is cleared so it does not stay pending. view_ stays empty and view() returns
        // null.
        PyErr_Clear();
        return;
    }
    const Py_buffer& b = buffer_->view();
    bool byteswapped = false;
    // A buffer with no format is read as unsigned bytes, as the buffer protocol defines.
    const auto element = element_of(b.format ? b.format : "B", b.itemsize, byteswapped);
    if (!element) {
        // The buffer is released at once, because no view will use it.
        buffer_.reset();
        return;
    }
    kernels::View view;
    // The data pointer is valid only while buffer_ holds the export. That is why Readable keeps
    // both.
    view.data = static_cast<const std::byte*>(b.buf);
    view.element = *element;
    view.byteswapped = byteswapped;
    view.shape.assign(b.shape, b.shape + b.ndim);
    view.strides.assign(b.strides, b.strides + b.ndim);
    view_ = std::move(view);
}

// ---------------------------------------------------------------------------
// Operations: what the kernels write, and what numpy does where they cannot.

namespace {

Cast cast_of(Operation operation) {
    switch (operation) {
        case Operation::float64: return Cast::float64;
        case Operation::magnitude_float32: return Cast::magnitude_float32;
        case Operation::magnitude_float64: return Cast::magnitude_float64;
        case Operation::magnitude: return Cast::magnitude;
        case Operation::complex64:
        // s21_trace reads its data as complex64 first, so it shares that cast.
        case Operation::s21_trace: return Cast::complex64;
    }
    // Reached only for a value outside the listed enumerators.
    return Cast::complex64;
}

const char* output_dtype(Operation operation, Element element) {
    switch (operation) {
        case Operation::float64:
        case Operation::magnitude_float64: return "float64";
        case Operation::complex64: return "complex64";
        case Operation::magnitude_float32:
        case Operation::s21_trace: return "float32";
        case Operation::magnitude:
            // magnitude keeps single precision for float32 and complex64 elements and gives
            // float64 for all other elements.
            return element == Element::float32 || element == Element::complex64 ? "float32" : "float64";
    }
    return "float64";
}

// s21_trace makes an amplitude array and a phase array. Every other operation makes one array.
std::size_t output_count(Operation operation) { return operation == Operation::s21_trace ? 2 : 1; }

}  // namespace

// Walks the axes from the fastest one, which is the last axis for C order and the first for
// Fortran order. Each stride must equal the item size times the extents already passed. Example:
// float64, shape (3, 4), strides (32, 8), C order: 8 == 8 gives expected 32, then 32 == 32, so the
// result is true.
bool contiguous(const kernels::View& view, bool c_order) {
    const std::size_t n = view.ndim();
    std::ptrdiff_t expected = static_cast<std::ptrdiff_t>(kernels::itemsize(view.element));
    // Any zero extent counts as contiguous in both orders.
    if (std::find(view.shape.begin(), view.shape.end(), 0) != view.shape.end()) return true;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t axis = c_order ? n - 1 - k : k;
        // Length-1 axes are skipped, because their stride is never used.
        if (view.shape[axis] == 1) continue;
        if (view.strides[axis] != expected) return false;
        expected *= view.shape[axis];
    }
    return true;
}

namespace {

// The transpose of a 2-dimensional view: written in C order, it fills an array
// laid out in Fortran order.
kernels::View transposed(kernels::View view) {
    // Swapping both extents and strides gives the transpose without moving any data.
    std::swap(view.shape[0], view.shape[1]);
    std::swap(view.strides[0], view.strides[1]);
    return view;
}

// One column axis of length 1 after the view's own axes.
kernels::View as_one_column(kernels::View view) {
    view.shape.push_back(1);
    // A stride of 0 is harmless on a length-1 axis. It lets a column kernel treat the view as one
    // column.
    view.strides.push_back(0);
    return view;
}

void* writable(std::vector<std::unique_ptr<Buffer>>& held, Handle array) {
    // Each Buffer is boxed so the pointers stay put when `held` grows. The write pointer stays
    // valid until the caller's `held` is destroyed. ANY_CONTIGUOUS accepts np.empty's C or Fortran
    // layout.
    held.push_back(std::make_unique<Buffer>(array, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS));
    return held.back()->data();
}

}  // namespace

// ---------------------------------------------------------------------------

Part::Part(Source& source) : source_(&source), shape_(source.shape()) {
    // The part starts as the whole source, so part axis k is source axis k.
    for (std::size_t axis = 0; axis < shape_.size(); ++axis) source_axes_.push_back(static_cast<std::ptrdiff_t>(axis));
    // The part has no view when the source's memory cannot be read.
    if (const kernels::View* view = source.view()) view_ = *view;
}

void Part::add_step(std::initializer_list<Py_ssize_t> index) {
    // Appends the positions and records where this step ends. Example: steps {all, 0, all} then
    // {all, 2} give positions [-1, 0, -1, -1, 2] and ends [3, 5].
    for (Py_ssize_t position : index) step_positions_.push_back(position);
    step_ends_.push_back(static_cast<std::ptrdiff_t>(step_positions_.size()));
}

Part Part::select(std::initializer_list<Py_ssize_t> index, int qubit) const {
    const Py_ssize_t* positions = index.begin();
    for (std::size_t i = 0; i < index.size(); ++i) {
        // Only the upper bound is tested here. For a position too large, numpy is made to index,
        // so it raises its own IndexError. SystemError is raised only if numpy accepted the index.
        if (positions[i] == all || positions[i] < shape_[i]) continue;
        // Out of range: numpy raises its own IndexError for the same indexing.
        Part failing = *this;
        failing.add_step(index);
        failing.numpy();
        raise_error(PyExc_SystemError, "index out of range was not refused");
    }
    Part part = *this;
    part.add_step(index);
    // Entries are handled last to first, so erasing axis k leaves the indexes of the earlier
    // entries unchanged.
    for (std::size_t k = index.size(); k-- > 0;) {
        if (positions[k] == all) continue;
        const auto source_axis = static_cast<std::size_t>(part.source_axes_[k]);
        // The qubit entry becomes column_ only when it fixes the source's last axis, which is the
        // axis a batch splits into columns. Any other fixed entry goes into fixed_.
        if (static_cast<int>(k) == qubit && source_axis + 1 == source_->shape().size())
            part.column_ = positions[k];
        else
            part.fixed_.emplace_back(source_axis, positions[k]);
        part.source_axes_.erase(part.source_axes_.begin() + static_cast<std::ptrdiff_t>(k));
        part.shape_.erase(part.shape_.begin() + static_cast<std::ptrdiff_t>(k));
        // take drops axis k at that position, keeping the view in step with shape_.
        if (part.view_) part.view_ = part.view_->take(k, positions[k]);
    }
    return part;
}

Ref Part::numpy() const {
    Ref array = Ref(source_->array());
    std::size_t start = 0;
    // Each recorded step becomes one tuple index, with `all` as slice(None). For example, ends [3,
    // 5] give array[:, 0, :][:, 2].
    for (const std::ptrdiff_t end : step_ends_) {
        const auto count = static_cast<std::size_t>(end) - start;
        Ref index = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            const Py_ssize_t position = step_positions_[start + i];
            Ref entry = position == all ? Ref::steal(PySlice_New(nullptr, nullptr, nullptr)) : py_int(position);
            PyTuple_SET_ITEM(index.ptr(), static_cast<Py_ssize_t>(i), entry.release());
        }
        array = array.item(Handle(index));
        start = static_cast<std::size_t>(end);
    }
    return array;
}

// numpy lays a copy of a 2-dimensional view out in Fortran order ("K" order) when
// it is not C-contiguous and is Fortran-contiguous or has its first axis the faster.
bool Part::fortran_like() const {
    // Only 2-D parts can be Fortran-like. A C-contiguous part always keeps C order.
    if (!view_ || ndim() != 2 || contiguous(*view_, true)) return false;
    return contiguous(*view_, false) || std::abs(view_->strides[0]) < std::abs(view_->strides[1]);
}

Outputs Part::apply(const Numpy& np, Operation operation) const {
    // The kernels run only when memory is readable and the cast supports the element type.
    // s21_trace also needs a non-empty 1-D part.
    const bool served = view_ && kernels::serves(cast_of(operation), view_->element) &&
                        (operation != Operation::s21_trace || (ndim() == 1 && shape_[0] > 0));
    if (served) {
        // A batch serves qubit-column parts when more than one column is used. Fortran-like parts
        // are excluded because batch outputs are always C order. A failed batch goes straight to
        // numpy and does not try apply_alone.
        if (column_ && source_->columns_ > 1 && !fortran_like()) {
            if (auto outputs = apply_in_batch(np, operation)) return *outputs;
        } else if (auto outputs = apply_alone(np, operation, *view_)) {
            return *outputs;
        }
    }
    return apply_with_numpy(np, operation);
}

std::optional<Outputs> Part::apply_alone(const Numpy& np, Operation operation, const kernels::View& view) const {
    // The outputs are given the layout numpy's own copy would have.
    const bool fortran = fortran_like();
    Ref dtype = np.dtype(output_dtype(operation, view.element));
    Outputs outputs;
    std::vector<std::unique_ptr<Buffer>> held;
    std::vector<void*> memory;
    for (std::size_t i = 0; i < output_count(operation); ++i) {
        outputs[i] = np.empty(shape_, dtype, fortran);
        memory.push_back(writable(held, outputs[i]));
    }
    // For Fortran layout, the transposed view written in C order fills the Fortran-ordered output.
    const kernels::View in = fortran ? transposed(view) : view;
    if (operation == Operation::s21_trace) {
        // One-element arrays feed the column kernel a single column. ok[0] reports that column.
        float* amp[] = {static_cast<float*>(memory[0])};
        float* phi[] = {static_cast<float*>(memory[1])};
        bool ok[] = {false};
        const kernels::View column = as_one_column(in);
        if (!run_kernel(column, [&] { return kernels::s21_trace_columns(column, amp, phi, ok); }) || !ok[0])
            return std::nullopt;
    } else if (!run_kernel(in, [&] { return kernels::cast(in, cast_of(operation), memory[0]); })) {
        return std::nullopt;
    }
    return outputs;
}

std::optional<Outputs> Part::apply_in_batch(const Numpy& np, Operation operation) const {
    // The batch is computed once per (operation, fixed positions) and reused by the other qubits'
    // parts.
    Source::Batch& batch = source_->batch(np, operation, fixed_, shape_);
    const auto column = static_cast<std::size_t>(*column_);
    // A position past the batched columns, because columns_ was smaller, is computed alone.
    if (column >= batch.outputs.size()) return apply_alone(np, operation, *view_);
    if (!batch.ok[column]) return std::nullopt;
    return batch.outputs[column];
}

Outputs Part::apply_with_numpy(const Numpy& np, Operation operation) const {
    // The numpy route has no conditions, so every case that the kernels refuse ends here.
    Ref part = numpy();
    Handle numpy = np.module();
    auto astype = [&](Handle array, const char* dtype) {
        return array.attr(TERVANE_NAME("astype"))(np.dtype(dtype));
    };
    // np.abs(part.astype(np.complex64)): np.abs is found before its argument is made.
    auto abs_of_complex = [&] {
        Ref abs = numpy.attr(TERVANE_NAME("abs"));
        return abs(astype(part, "complex64"));
    };
    switch (operation) {
        case Operation::float64: return {astype(part, "float64"), {}};
        case Operation::complex64: return {astype(part, "complex64"), {}};
        case Operation::magnitude_float32: return {abs_of_complex(), {}};
        case Operation::magnitude_float64: return {astype(abs_of_complex(), "float64"), {}};
        case Operation::magnitude: return {numpy.attr(TERVANE_NAME("abs"))(part), {}};
        case Operation::s21_trace: {
            Ref iq = astype(part, "complex64");
            Ref amp = numpy.attr(TERVANE_NAME("abs"))(iq);
            Ref phase = numpy.attr(TERVANE_NAME("unwrap"))(numpy.attr(TERVANE_NAME("angle"))(iq));
            // The angle is unwrapped and then detrended linearly through scipy.signal. The
            // amplitude is np.abs of the complex64 data.
            Ref phi = np.scipy_signal().attr(TERVANE_NAME("detrend"))(phase, kw("type", "linear"));
            return {amp, phi};
        }
    }
    // Reached only for an unlisted operation, and returns two empty references.
    return {};
}

// ---------------------------------------------------------------------------

Source::Source(const Numpy& np, Handle value, Py_ssize_t columns)
    : value_(value), array_(np.asarray(value)), shape_(shape_of(array_)), readable_(array_), columns_(columns) {}

Source::Batch& Source::batch(const Numpy& np, Operation operation,
                             const std::vector<std::pair<std::size_t, Py_ssize_t>>& fixed, const Shape& part_shape) {
    // `fixed` is compared in order. Parts made with the same indexing list their pairs in the same
    // order, so they share a batch.
    for (const auto& batch : batches_)
        if (batch->operation == operation && batch->fixed == fixed) return *batch;

    auto batch = std::make_unique<Batch>(Batch{operation, fixed, {}, {}});
    // The view whose last axis holds the qubits: the fixed positions taken, highest axis first.
    kernels::View view = *readable_.view();
    auto taken = fixed;
    // Axes are taken highest first, so each take leaves the lower axis numbers valid. For example,
    // fixed {(0, 2), (1, 0)} on shape (A, B, Q) takes axis 1 and then axis 0, leaving (Q).
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [axis, position] : taken) view = view.take(axis, position);

    // The number of columns is the smaller of the columns in use and the length of the last axis.
    const auto count = static_cast<std::size_t>(std::min(columns_, view.shape.back()));
    Ref dtype = np.dtype(output_dtype(operation, view.element));
    std::vector<std::unique_ptr<Buffer>> held;
    std::vector<void*> first, second;
    for (std::size_t c = 0; c < count; ++c) {
        Outputs outputs;
        outputs[0] = np.empty(part_shape, dtype);
        first.push_back(writable(held, outputs[0]));
        if (output_count(operation) == 2) {
            outputs[1] = np.empty(part_shape, dtype);
            second.push_back(writable(held, outputs[1]));
        }
        batch->outputs.push_back(std::move(outputs));
    }
    if (operation == Operation::s21_trace) {
        std::vector<float*> amp, phi;
        for (std::size_t c = 0; c < count; ++c) {
            amp.push_back(static_cast<float*>(first[c]));
            phi.push_back(static_cast<float*>(second[c]));
        }
        // A plain bool array is used because std::vector<bool> cannot give a std::span<bool>.
        auto ok = std::make_unique<bool[]>(count);
        const std::span<bool> column_ok(ok.get(), count);
        const bool clean = run_kernel(view, [&] { return kernels::s21_trace_columns(view, amp, phi, column_ok); });
        // A column is ok only if the whole run was clean and its own flag is set.
        for (std::size_t c = 0; c < count; ++c) batch->ok.push_back(clean && ok[c]);
    } else {
        const bool clean = run_kernel(view, [&] { return kernels::cast_columns(view, cast_of(operation), first); });
        // cast_columns reports one result for all columns.
        batch->ok.assign(count, clean);
    }
    // The batches are boxed, so the returned reference stays valid as batches_ grows.
    batches_.push_back(std::move(batch));
    return *batches_.back();
}

}  // namespace tervane::analysis::format
