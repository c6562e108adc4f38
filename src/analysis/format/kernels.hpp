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

#include <algorithm>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <vector>

namespace tervane::analysis::format::kernels {

// The lengths or strides of a view's axes, held in place rather than on the heap:
// an array has at most 64 axes (the buffer protocol's limit), and the kernels add
// a column axis at most.
class Extents {
public:
    static constexpr std::size_t capacity = 66;

    Extents() = default;
    Extents(std::initializer_list<std::ptrdiff_t> values) { assign(values.begin(), values.end()); }
    template <class Iterator>
    Extents(Iterator first, Iterator last) {
        assign(first, last);
    }
    Extents(const Extents& other) { assign(other.begin(), other.end()); }
    Extents& operator=(const Extents& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }

    template <class Iterator>
    void assign(Iterator first, Iterator last) {
        size_ = 0;
        for (; first != last; ++first) push_back(static_cast<std::ptrdiff_t>(*first));
    }
    void push_back(std::ptrdiff_t value) {
        if (size_ == capacity) throw std::length_error("more axes than an array can have");
        values_[size_++] = value;
    }
    std::ptrdiff_t* erase(const std::ptrdiff_t* first, const std::ptrdiff_t* last) {
        std::ptrdiff_t* at = begin() + (first - begin());
        std::copy(last, static_cast<const std::ptrdiff_t*>(end()), at);
        size_ -= static_cast<std::size_t>(last - first);
        return at;
    }
    std::ptrdiff_t* erase(const std::ptrdiff_t* at) { return erase(at, at + 1); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::ptrdiff_t& operator[](std::size_t i) { return values_[i]; }
    std::ptrdiff_t operator[](std::size_t i) const { return values_[i]; }
    std::ptrdiff_t& back() { return values_[size_ - 1]; }
    std::ptrdiff_t back() const { return values_[size_ - 1]; }
    std::ptrdiff_t* begin() { return values_; }
    std::ptrdiff_t* end() { return values_ + size_; }
    const std::ptrdiff_t* begin() const { return values_; }
    const std::ptrdiff_t* end() const { return values_ + size_; }

    friend bool operator==(const Extents& a, const Extents& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

private:
    std::size_t size_ = 0;
    std::ptrdiff_t values_[capacity];  // the first size_ hold the axes
};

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
    Extents shape;
    Extents strides;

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
