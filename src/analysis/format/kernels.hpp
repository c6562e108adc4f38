// The numeric kernels of the measurement-record converters: casts, magnitudes,
// phase, unwrapping, linear detrending and trailing-axis averages on raw memory.
//
// Plain C++ with no Python in it. Inputs are typed elements at any strides (in
// bytes, negative and zero included), in either byte order, with no alignment
// assumed; outputs are contiguous, in C order. Every kernel answers whether it ran
// without a floating-point exception (overflow, underflow, invalid operation,
// division by zero): where one was raised, the caller redoes the step with numpy,
// so that numpy's own warnings and errors come out.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace tervane::analysis::format::kernels {

enum class Element {
    boolean,
    int8,
    int16,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
    uint64,
    float32,
    float64,
    complex64,
    complex128,
};

bool is_complex(Element element);
std::size_t itemsize(Element element);

struct View {
    const std::byte* data = nullptr;
    Element element = Element::float64;
    bool byteswapped = false;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;

    std::size_t ndim() const { return shape.size(); }
    std::ptrdiff_t size() const;
    // The view at position `position` of `axis`, which it drops (numpy's integer index).
    View take(std::size_t axis, std::ptrdiff_t position) const;
};

// What an element becomes. The magnitudes are those of the value cast to
// single-precision complex: float32, or float32 widened to float64.
enum class Cast {
    float64,            // not from complex elements
    complex64,
    magnitude_float32,
    magnitude_float64,
    magnitude,          // |x| in the element's own precision: float32 or float64 elements,
                        // complex64 to float32, complex128 to float64
};

// The element type that `cast` writes for `element`; false when the kernel does
// not serve that pair.
bool serves(Cast cast, Element element);

// Writes cast(view) in C order to out.
bool cast(const View& view, Cast cast, void* out);

// Splits the view along its last axis: outputs[c] receives cast(view[..., c]) in C
// order, for c below outputs.size(); one pass over the memory for all of them.
bool cast_columns(const View& view, Cast cast, std::span<void* const> outputs);

// The S21 trace of each column c of a 2-dimensional view (points x columns), the
// points as single-precision complex z: amp[c] = |z| and phi[c] = the angle of z,
// unwrapped as numpy unwraps float32 phases and with its least-squares line over
// the sample positions removed. Columns need one point at least. ok[c] is false
// where a column's phase is not finite (it cannot be detrended) or its own step
// raised a floating-point exception; the answer is false when the shared pass did.
bool s21_trace_columns(const View& view, std::span<float* const> amp, std::span<float* const> phi,
                       std::span<bool> ok);

// 1.0 minus the mean over every axis after the first `kept` axes of a view of
// float64 elements, in C order of the kept axes. Also false, and nothing written,
// where the averaged axes hold no element; and false where a value is not finite
// or large enough that a sum could overflow, so that numpy's own averaging, which
// sums in an order of its own, decides about warnings there.
bool one_minus_mean(const View& view, std::size_t kept, double* out);

}  // namespace tervane::analysis::format::kernels
