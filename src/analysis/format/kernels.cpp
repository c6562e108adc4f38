#include "analysis/format/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <numbers>
#include <thread>
#include <type_traits>
#include <utility>

// The hottest loops are compiled for the wider vector units too (VECTOR_CLONES). The
// clones give identical results: the file is compiled without contracting
// multiplications and additions into fused ones.
#include "runtime/vector_clones.hpp"

namespace tervane::analysis::format::kernels {
namespace {

// ---------------------------------------------------------------------------
// Floating-point exceptions: cleared when a kernel starts, tested when it ends.

class FloatStatus {
public:
    FloatStatus() { std::feclearexcept(FE_ALL_EXCEPT); }
    bool clean() const {
        return std::fetestexcept(FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO) == 0;
    }
};

// ---------------------------------------------------------------------------
// Loading elements: unaligned, in either byte order.

template <class U>
U byteswap(U value) {
    if constexpr (sizeof(U) == 1)
        return value;
    else if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(value));
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(value);
    else
        return __builtin_bswap64(value);
}

template <class T, bool Swap>
T load_scalar(const std::byte* p) {
    using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (Swap) bits = byteswap(bits);
    return std::bit_cast<T>(bits);
}

// An element type as the kernels see it: T is the stored type (a complex number
// as std::complex of its part type).
template <class T, bool Swap>
struct Reader {
    using type = T;
    static constexpr bool swapped = Swap;
    static T load(const std::byte* p) {
        if constexpr (std::is_same_v<T, bool>) {
            return std::to_integer<std::uint8_t>(*p) != 0;
        } else if constexpr (requires { typename T::value_type; }) {
            using Part = typename T::value_type;
            return T(load_scalar<Part, Swap>(p), load_scalar<Part, Swap>(p + sizeof(Part)));
        } else {
            return load_scalar<T, Swap>(p);
        }
    }
};

template <class T>
constexpr bool is_complex_v = requires { typename T::value_type; };

// Calls body.template operator()<Reader<...>>() for the view's element type.
template <class Body>
bool visit(Element element, bool swapped, Body&& body) {
    auto with = [&]<class T>() {
        return swapped ? body.template operator()<Reader<T, true>>()
                       : body.template operator()<Reader<T, false>>();
    };
    switch (element) {
        case Element::boolean: return with.template operator()<bool>();
        case Element::int8: return with.template operator()<std::int8_t>();
        case Element::int16: return with.template operator()<std::int16_t>();
        case Element::int32: return with.template operator()<std::int32_t>();
        case Element::int64: return with.template operator()<std::int64_t>();
        case Element::uint8: return with.template operator()<std::uint8_t>();
        case Element::uint16: return with.template operator()<std::uint16_t>();
        case Element::uint32: return with.template operator()<std::uint32_t>();
        case Element::uint64: return with.template operator()<std::uint64_t>();
        case Element::float32: return with.template operator()<float>();
        case Element::float64: return with.template operator()<double>();
        case Element::complex64: return with.template operator()<std::complex<float>>();
        case Element::complex128: return with.template operator()<std::complex<double>>();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Element-wise mathematics.

// numpy's cast to complex64: each part converted to float on its own.
template <class T>
std::complex<float> to_complex64(T value) {
    if constexpr (is_complex_v<T>)
        return {static_cast<float>(value.real()), static_cast<float>(value.imag())};
    else
        return {static_cast<float>(value), 0.0f};
}

// |re + i im| rounded once to float32: the squares of float32 values are exact in
// double, so the sum and the root are the only other roundings.
inline float magnitude32(std::complex<float> z) {
    const double re = z.real(), im = z.imag();
    if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<float>::infinity();
    return static_cast<float>(std::sqrt(re * re + im * im));
}

// atan2(im, re) of float32 parts in double precision, rounded once to float32.
// The octant reduction leaves |a| <= tan(pi/8), where a polynomial of degree 7 in
// a^2 holds atan(a) / a to about 1e-12: far below float32's rounding. A vector of
// lanes at a time, without branches; lanes holding NaN, an infinity or two zeros
// are left to the C library, whose special values are exact.
using v2d = double __attribute__((vector_size(16)));
using v2l = std::int64_t __attribute__((vector_size(16)));
using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
using v4l = std::int64_t __attribute__((vector_size(32)));
using v8f = float __attribute__((vector_size(32)));
using v8i = std::int32_t __attribute__((vector_size(32)));

// Vector lanes chosen by a mask: a where it is set, else b. (Macros, as wide
// vectors passed by value to a function would depend on the vector unit.)
#define PICK(L, mask, a, b) (((L)(a) & (mask)) | ((L)(b) & ~(mask)))

template <class D, class L>
inline void angle_lanes(const D& x, const D& y, D& result) {
    constexpr double pi = std::numbers::pi;
    const L sign = L{} | std::numeric_limits<std::int64_t>::min();
    const D ax = (D)((L)x & ~sign), ay = (D)((L)y & ~sign);
    const L steep = ay > ax;
    const D big = (D)PICK(L, steep, ay, ax), small = (D)PICK(L, steep, ax, ay);
    // atan(a) = pi/4 + atan((a - 1) / (a + 1)) above tan(pi/8); both sums are exact
    // in double for float32 parts within a factor of 2.5.
    const L upper = small > 0.41421356237309504880 * big;
    const D a = (D)PICK(L, upper, small - big, small) / (D)PICK(L, upper, small + big, big);
    const D u = a * a, u2 = u * u, u4 = u2 * u2;
    const D p = (0.99999999999927003 + u * -0.33333333278371347) + u2 * (0.1999999318806408 + u * -0.14285391236820588) +
                u4 * ((0.11103534598168499 + u * -0.089932148868892933) +
                      u2 * (0.069769960709489459 + u * -0.037701597691710026));
    const D quarter = D{} + pi / 4;
    D r = a * p + (D)((L)quarter & upper);
    r = (D)PICK(L, steep, pi / 2 - r, r);
    r = (D)PICK(L, x < 0, pi - r, r);
    result = (D)((L)r | ((L)y & sign));
}
#undef PICK

inline v2d angle2(v2d x, v2d y) {
    v2d r;
    angle_lanes<v2d, v2l>(x, y, r);
    return r;
}

inline float angle32(std::complex<float> z) {
    const v2d r = angle2(v2d{z.real(), z.real()}, v2d{z.imag(), z.imag()});
    return static_cast<float>(r[0]);
}

bool special(float re, float im) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(re) & 0x7fffffffu;
    const std::uint32_t y = std::bit_cast<std::uint32_t>(im) & 0x7fffffffu;
    return x >= 0x7f800000u || y >= 0x7f800000u || (x | y) == 0;
}

inline v2d widen_low(v4f v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), v2d); }
inline v2d widen_high(v4f v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), v2d); }

constexpr v4i exponent_bits = {0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000};
constexpr v4i magnitude_bits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};

// amp[i] = magnitude32 of n values given as parts, within one unit in the last
// place. Where the larger part's size lies in [2^-63, 2^63), or both parts are
// zero, the squares (exact in double) sum to a value inside float32's normal
// range: rounded to float32 there, its single-precision root differs from the
// exact one by less than a unit in the last place, and the loop runs as vector
// code at float32's width. Other values (tiny, huge, infinite, NaN) are masked to
// zero in that loop, so that it raises no floating-point exception, and take the
// exact double-precision root afterwards.
inline bool float_root_serves(float re, float im) {
    constexpr std::int32_t smallest = (127 - 63) << 23, beyond = (127 + 63) << 23;  // float32 bits of 2^-63, 2^63
    const std::int32_t larger = std::max(std::bit_cast<std::int32_t>(re) & 0x7fffffff, std::bit_cast<std::int32_t>(im) & 0x7fffffff);
    return (larger >= smallest && larger < beyond) | (larger == 0);
}

// parts(i) gives the i-th value's parts as float32; amp[i] receives its magnitude
// widened to Out.
template <class Out, class Parts>
[[gnu::always_inline]] inline void magnitudes_of(Parts parts, Out* __restrict amp, std::ptrdiff_t n) {
    std::int32_t outside = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const auto [re, im] = parts(i);
        const std::int32_t inside = -static_cast<std::int32_t>(float_root_serves(re, im));
        outside |= ~inside;
        const double x = std::bit_cast<float>(std::bit_cast<std::int32_t>(re) & inside);
        const double y = std::bit_cast<float>(std::bit_cast<std::int32_t>(im) & inside);
        amp[i] = static_cast<Out>(std::sqrt(static_cast<float>(x * x + y * y)));
    }
    if (outside == 0) return;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const auto [re, im] = parts(i);
        if (!float_root_serves(re, im)) amp[i] = static_cast<Out>(magnitude32({re, im}));
    }
}

VECTOR_CLONES void magnitudes(const float* __restrict re, const float* __restrict im, float* __restrict amp,
                              std::ptrdiff_t n) {
    magnitudes_of([&](std::ptrdiff_t i) { return std::pair{re[i], im[i]}; }, amp, n);
}
VECTOR_CLONES void magnitudes(const float* __restrict re, const float* __restrict im, double* __restrict amp,
                              std::ptrdiff_t n) {
    magnitudes_of([&](std::ptrdiff_t i) { return std::pair{re[i], im[i]}; }, amp, n);
}

// The magnitudes of n complex elements side by side, their parts of type Part made
// float32 on the way (numpy's cast to complex64): one pass from the elements to
// the output.
template <class Part, class Out>
[[gnu::always_inline]] inline void run_magnitudes(const std::byte* p, std::ptrdiff_t n, Out* amp) {
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(Part));
    auto part = [&](std::ptrdiff_t k) { return static_cast<float>(load_scalar<Part, false>(p + k * size)); };
    magnitudes_of([&](std::ptrdiff_t i) { return std::pair{part(2 * i), part(2 * i + 1)}; }, amp, n);
}
VECTOR_CLONES void run_magnitudes64(const std::byte* p, std::ptrdiff_t n, float* amp) { run_magnitudes<float>(p, n, amp); }
VECTOR_CLONES void run_magnitudes64(const std::byte* p, std::ptrdiff_t n, double* amp) { run_magnitudes<float>(p, n, amp); }
VECTOR_CLONES void run_magnitudes128(const std::byte* p, std::ptrdiff_t n, float* amp) { run_magnitudes<double>(p, n, amp); }
VECTOR_CLONES void run_magnitudes128(const std::byte* p, std::ptrdiff_t n, double* amp) { run_magnitudes<double>(p, n, amp); }

// phase[i] = atan2(im[i], re[i]) of n values, eight at a time.
VECTOR_CLONES void angles(const float* re, const float* im, float* phase, std::ptrdiff_t n) {
    constexpr v8i exponent = v8i{} | 0x7f800000, magnitude = v8i{} | 0x7fffffff;
    const v8f one = v8f{} + 1.0f;
    v8i any_special = {};
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8f x, y;
        std::memcpy(&x, re + i, sizeof x);
        std::memcpy(&y, im + i, sizeof y);
        const v8i bx = (v8i)x & magnitude, by = (v8i)y & magnitude;
        const v8i odd = (bx >= exponent) | (by >= exponent) | ((bx | by) == 0);
        any_special |= odd;
        x = (v8f)(((v8i)x & ~odd) | ((v8i)one & odd));  // (1, 0) in place of the special lanes
        y = (v8f)((v8i)y & ~odd);
        const v4d x_low = __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3), v4d);
        const v4d y_low = __builtin_convertvector(__builtin_shufflevector(y, y, 0, 1, 2, 3), v4d);
        const v4d x_high = __builtin_convertvector(__builtin_shufflevector(x, x, 4, 5, 6, 7), v4d);
        const v4d y_high = __builtin_convertvector(__builtin_shufflevector(y, y, 4, 5, 6, 7), v4d);
        v4d low, high;
        angle_lanes<v4d, v4l>(x_low, y_low, low);
        angle_lanes<v4d, v4l>(x_high, y_high, high);
        const v8f r = __builtin_shufflevector(__builtin_convertvector(low, v4f), __builtin_convertvector(high, v4f), 0, 1, 2,
                                              3, 4, 5, 6, 7);
        std::memcpy(phase + i, &r, sizeof r);
    }
    bool fix = false;
    for (int lane = 0; lane < 8; ++lane) fix = fix || any_special[lane] != 0;
    for (std::ptrdiff_t k = fix ? 0 : i; k < n; ++k) {
        if (special(re[k], im[k]))
            phase[k] = std::atan2(im[k], re[k]);
        else if (k >= i)
            phase[k] = angle32({re[k], im[k]});
    }
}

// numpy.unwrap of float32 phases at its defaults (period 2 pi, discontinuity pi),
// computed in float32 step by step as numpy computes it:
//   dd = p[k] - p[k-1]; ddmod = mod(dd + pi, 2 pi) - pi, with pi for -pi when dd > 0;
//   correction[k] = ddmod - dd, or 0 where |dd| < pi; p[k] += cumsum(correction)[k].
constexpr float high = static_cast<float>(std::numbers::pi);
constexpr float low = -high;
constexpr float period = static_cast<float>(2.0 * std::numbers::pi);

// numpy's float32 remainder by the period: the sign of the divisor, +0 for an
// exact multiple.
inline float remainder32(float value) {
    const float mod = std::fmod(value, period);
    return mod < 0.0f ? mod + period : mod + 0.0f;
}

inline float correction32(float step) {
    float wrapped = remainder32(step - low) + low;
    if (wrapped == low && step > 0.0f) wrapped = high;
    return std::fabs(step) < high ? 0.0f : wrapped - step;
}

inline v4f pick(v4i mask, v4f a, v4f b) { return (v4f)(((v4i)a & mask) | ((v4i)b & ~mask)); }

// correction[k] for k in [1, n), four at a time without branches: phases in
// [-pi, pi] make dd + pi lie in [-period, 2 period), where the remainder is exact
// by one subtraction. Lanes outside that range take the scalar way.
void corrections(const float* phase, float* correction, std::ptrdiff_t n) {
    constexpr v4f highs = {high, high, high, high}, lows = {low, low, low, low}, zero = {};
    constexpr v4f periods = {period, period, period, period};
    std::ptrdiff_t k = 1;
    for (; k + 4 <= n; k += 4) {
        v4f previous, current;
        std::memcpy(&previous, phase + k - 1, sizeof previous);
        std::memcpy(&current, phase + k, sizeof current);
        const v4f step = current - previous;
        const v4f shifted = step - lows;
        const v4i in_range = (shifted >= -periods) & (shifted < periods + periods);
        const v4f mod = pick(shifted >= periods, shifted - periods, pick(shifted < zero, shifted + periods, shifted)) + zero;
        const v4f modded = mod + lows;
        const v4f wrapped = pick((modded == lows) & (step > zero), highs, modded);
        const v4f magnitude = (v4f)((v4i)step & magnitude_bits);
        v4f result = pick(magnitude < highs, zero, wrapped - step);
        if ((in_range[0] & in_range[1] & in_range[2] & in_range[3]) == 0) [[unlikely]]
            for (int lane = 0; lane < 4; ++lane) result[lane] = correction32(step[lane]);
        std::memcpy(correction + k, &result, sizeof result);
    }
    for (; k < n; ++k) correction[k] = correction32(phase[k] - phase[k - 1]);
}

// Unwraps the phases in place; answers the sums of y and of k y over the unwrapped
// values, for the straight-line fit. `scratch` holds n floats.
struct LineSums {
    double y = 0.0;
    double ky = 0.0;
};

LineSums unwrap32(float* phase, std::ptrdiff_t n, float* scratch) {
    corrections(phase, scratch, n);
    LineSums sums;
    sums.y = phase[0];
    float correction = 0.0f;
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        correction += scratch[k];
        const float unwrapped = phase[k] + correction;
        phase[k] = unwrapped;
        sums.y += unwrapped;
        sums.ky += static_cast<double>(k) * unwrapped;
    }
    return sums;
}

// Subtracts the least-squares line over the sample positions 0 .. n-1, in double,
// rounding each result once to float32.
VECTOR_CLONES void detrend_linear(float* values, std::ptrdiff_t n, LineSums sums) {
    const double count = static_cast<double>(n);
    const double mean_k = (count - 1.0) / 2.0;
    const double mean_y = sums.y / count;
    double slope = 0.0;
    if (n > 1) {
        const double spread = count * (count * count - 1.0) / 12.0;  // sum of (k - mean_k)^2
        slope = (sums.ky - mean_k * sums.y) / spread;
    }
    auto subtract = [&]<class Index>(Index end) {
        for (Index k = 0; k < end; ++k)
            values[k] = static_cast<float>(values[k] - (mean_y + slope * (static_cast<double>(k) - mean_k)));
    };
    // 32-bit positions convert to double in vector code.
    if (n <= std::numeric_limits<std::int32_t>::max())
        subtract(static_cast<std::int32_t>(n));
    else
        subtract(n);
}

// ---------------------------------------------------------------------------
// Iteration in C order over every axis but the last (the columns).

// Calls body(element pointer, flat index) for every position of axes [0, outer)
// of the view, in C order, starting at flat index `flat`.
template <class Body>
std::ptrdiff_t for_each_outer(const View& view, std::size_t axis, std::size_t outer, const std::byte* p,
                              std::ptrdiff_t flat, Body& body) {
    if (axis == outer) {
        body(p, flat);
        return flat + 1;
    }
    const std::ptrdiff_t n = view.shape[axis], stride = view.strides[axis];
    if (axis + 1 == outer) {
        for (std::ptrdiff_t i = 0; i < n; ++i) body(p + i * stride, flat + i);
        return flat + n;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) flat = for_each_outer(view, axis + 1, outer, p + i * stride, flat, body);
    return flat;
}

template <class Body>
void for_each_row(const View& view, Body&& body) {
    for_each_outer(view, 0, view.ndim() - 1, view.data, 0, body);
}

// Calls body(p, flat) for every position of axes [axis, outer) of the view, in
// reverse C order; flat is the C-order index of the position.
template <class Body>
void for_each_outer_reversed(const View& view, std::size_t axis, std::size_t outer, const std::byte* p,
                             std::ptrdiff_t flat, Body& body) {
    if (axis == outer) {
        body(p, flat);
        return;
    }
    std::ptrdiff_t inner = 1;
    for (std::size_t a = axis + 1; a < outer; ++a) inner *= view.shape[a];
    for (std::ptrdiff_t i = view.shape[axis]; i-- > 0;)
        for_each_outer_reversed(view, axis + 1, outer, p + i * view.strides[axis], flat + i * inner, body);
}

// Calls body(p, rows, row_stride, flat) for every slab of the view along its last
// two axes (rows x columns), the last slab first; flat is the C-order index of its
// first row.
template <class Body>
void for_each_slab(const View& view, Body&& body) {
    if (view.ndim() == 1) {
        body(view.data, std::ptrdiff_t{1}, std::ptrdiff_t{0}, std::ptrdiff_t{0});
        return;
    }
    const std::size_t row_axis = view.ndim() - 2;
    const std::ptrdiff_t rows = view.shape[row_axis], row_stride = view.strides[row_axis];
    auto slab = [&](const std::byte* p, std::ptrdiff_t flat) { body(p, rows, row_stride, flat * rows); };
    for_each_outer_reversed(view, 0, row_axis, view.data, 0, slab);
}

// Blocks of rows: the elements of a block of rows (every column) are loaded in
// row-major order into buffers that stay in the first-level cache, one long loop
// over a buffer does an element-wise step, and each column's share of the results
// goes to that column's output. The memory is read once, in its own order,
// however many columns there are.
constexpr std::ptrdiff_t block_elements = 2048;

// No more rows than a slab of the view holds, so that the buffers of a short
// record stay small.
std::ptrdiff_t rows_per_block(const View& view, std::size_t columns) {
    const std::ptrdiff_t slab_rows = view.ndim() >= 2 ? view.shape[view.ndim() - 2] : 1;
    return std::max<std::ptrdiff_t>(1, std::min(slab_rows, block_elements / static_cast<std::ptrdiff_t>(columns)));
}

// Calls body(first, row_stride, n, at) for every block of at most `rows` rows of
// the view's slabs: n rows from `first`, the first of them at C-order row index at.
// The blocks go from the end of the view to its start: a record that was written
// just before, front to back, still has its last lines in cache, and reading those
// first keeps them from being pushed out by the lines read before them.
template <class Body>
void for_each_block(const View& view, std::ptrdiff_t rows, Body&& body) {
    for_each_slab(view, [&](const std::byte* p, std::ptrdiff_t length, std::ptrdiff_t row_stride, std::ptrdiff_t flat) {
        if (length <= 0) return;
        for (std::ptrdiff_t k0 = (length - 1) / rows * rows; k0 >= 0; k0 -= rows)
            body(p + k0 * row_stride, row_stride, std::min(rows, length - k0), flat + k0);
    });
}

// Calls put(k, element) for the n x columns elements of a block, k = i * columns + c
// for the element at first + i * row_stride + c * column_stride. Where the columns
// lie side by side (and the rows too), the loop's stride is a constant, so that the
// compiler makes vector code of it.
template <class R, class Put>
void load_block(const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t column_stride, std::ptrdiff_t n,
                std::ptrdiff_t columns, Put put) {
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(typename R::type));
    if (columns == 1) column_stride = size;
    if (column_stride == size && row_stride == size * columns) {
        for (std::ptrdiff_t k = 0; k < n * columns; ++k) put(k, R::load(first + k * size));
    } else if (column_stride == size) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::byte* row = first + i * row_stride;
            for (std::ptrdiff_t c = 0; c < columns; ++c) put(i * columns + c, R::load(row + c * size));
        }
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::byte* row = first + i * row_stride;
            for (std::ptrdiff_t c = 0; c < columns; ++c) put(i * columns + c, R::load(row + c * column_stride));
        }
    }
}

// The common layout: non-swapped complex elements side by side, the columns of a
// row (and often the rows too) one run of memory. The loops over such runs are
// built for every vector width.
template <class R>
constexpr bool complex_runs = !R::swapped && is_complex_v<typename R::type>;

template <class Part>
void split_run(const std::byte* p, std::ptrdiff_t n, float* __restrict re, float* __restrict im) {
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(Part));
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        re[k] = static_cast<float>(load_scalar<Part, false>(p + 2 * k * size));
        im[k] = static_cast<float>(load_scalar<Part, false>(p + (2 * k + 1) * size));
    }
}
VECTOR_CLONES void split_run64(const std::byte* p, std::ptrdiff_t n, float* re, float* im) {
    split_run<float>(p, n, re, im);
}
VECTOR_CLONES void split_run128(const std::byte* p, std::ptrdiff_t n, float* re, float* im) {
    split_run<double>(p, n, re, im);
}

// numpy's cast to complex64 of a run of n complex128 elements.
VECTOR_CLONES void narrow_run128(const std::byte* p, std::ptrdiff_t n, std::complex<float>* out) {
    float* __restrict parts = reinterpret_cast<float*>(out);
    for (std::ptrdiff_t k = 0; k < 2 * n; ++k) parts[k] = static_cast<float>(load_scalar<double, false>(p + k * 8));
}

// Calls run(p, k, count) for runs of side-by-side elements that cover a block
// (count elements from p, the first at block index k) when the block is one run or
// its rows are long runs; answers false otherwise.
template <class Run>
bool for_each_run(const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t column_stride, std::ptrdiff_t n,
                  std::ptrdiff_t columns, std::ptrdiff_t size, Run run) {
    constexpr std::ptrdiff_t long_run = 8;
    if (columns == 1) column_stride = size;
    if (column_stride != size) return false;
    if (row_stride == size * columns) {
        run(first, 0, n * columns);
        return true;
    }
    if (columns < long_run) return false;
    for (std::ptrdiff_t i = 0; i < n; ++i) run(first + i * row_stride, i * columns, columns);
    return true;
}

// Four rows of four lanes made into the four columns, in place.
template <class V>
inline void transpose4(V (&rows)[4]) {
    const V a = __builtin_shufflevector(rows[0], rows[1], 0, 4, 1, 5);
    const V b = __builtin_shufflevector(rows[0], rows[1], 2, 6, 3, 7);
    const V d = __builtin_shufflevector(rows[2], rows[3], 0, 4, 1, 5);
    const V e = __builtin_shufflevector(rows[2], rows[3], 2, 6, 3, 7);
    rows[0] = __builtin_shufflevector(a, d, 0, 1, 4, 5);
    rows[1] = __builtin_shufflevector(a, d, 2, 3, 6, 7);
    rows[2] = __builtin_shufflevector(b, e, 0, 1, 4, 5);
    rows[3] = __builtin_shufflevector(b, e, 2, 3, 6, 7);
}

// The 8-byte elements of a block (n rows of `columns`) into their columns' outputs,
// outputs[c] + at, four rows by four columns at a time as a transpose of vectors;
// answers how many columns it wrote, a multiple of four.
VECTOR_CLONES std::ptrdiff_t store_block8(const std::byte* block, std::ptrdiff_t n, std::ptrdiff_t columns,
                                          void* const* outputs, std::ptrdiff_t at) {
    using v4l = std::int64_t __attribute__((vector_size(32)));
    constexpr std::ptrdiff_t size = 8;
    std::ptrdiff_t c = 0;
    for (; c + 4 <= columns; c += 4) {
        std::byte* out[4];
        for (int j = 0; j < 4; ++j) out[j] = static_cast<std::byte*>(outputs[c + j]) + at * size;
        std::ptrdiff_t i = 0;
        for (; i + 4 <= n; i += 4) {
            v4l t[4];
            for (int j = 0; j < 4; ++j) std::memcpy(&t[j], block + ((i + j) * columns + c) * size, sizeof(v4l));
            transpose4(t);
            for (int j = 0; j < 4; ++j) std::memcpy(out[j] + i * size, &t[j], sizeof(v4l));
        }
        for (; i < n; ++i)
            for (int j = 0; j < 4; ++j) std::memcpy(out[j] + i * size, block + (i * columns + c + j) * size, size);
    }
    return c;
}

// outputs[c][at + i] = Out(block[i * columns + c]) for the n rows of a block. Four
// columns of float32 (or of 8-byte elements) go at a time, as small transposes
// of vectors; the rest one element at a time.
template <class Out, class In, class Outputs>
void store_block(const In* __restrict block, std::ptrdiff_t n, const Outputs& outputs, std::ptrdiff_t at) {
    const auto columns = static_cast<std::ptrdiff_t>(outputs.size());
    auto out = [&](std::ptrdiff_t c) { return static_cast<Out*>(outputs[static_cast<std::size_t>(c)]) + at; };
    auto row = [&](std::ptrdiff_t i, std::ptrdiff_t c) { return block + i * columns + c; };
    std::ptrdiff_t c = 0;
    if constexpr (std::is_same_v<In, float> && (std::is_same_v<Out, float> || std::is_same_v<Out, double>)) {
        for (; c + 4 <= columns; c += 4) {
            std::ptrdiff_t i = 0;
            for (; i + 4 <= n; i += 4) {
                v4i t[4];
                for (int j = 0; j < 4; ++j) std::memcpy(&t[j], row(i + j, c), sizeof(v4i));
                transpose4(t);
                for (int j = 0; j < 4; ++j) {
                    if constexpr (std::is_same_v<Out, float>) {
                        std::memcpy(out(c + j) + i, &t[j], sizeof(v4i));
                    } else {
                        const v2d wide[2] = {widen_low((v4f)t[j]), widen_high((v4f)t[j])};
                        std::memcpy(out(c + j) + i, wide, sizeof wide);
                    }
                }
            }
            for (; i < n; ++i)
                for (std::ptrdiff_t j = 0; j < 4; ++j) out(c + j)[i] = static_cast<Out>(*row(i, c + j));
        }
    } else if constexpr (sizeof(In) == 8 && std::is_same_v<In, Out>) {
        c = store_block8(reinterpret_cast<const std::byte*>(block), n, columns, outputs.data(), at);
    }
    for (; c < columns; ++c) {
        Out* __restrict o = out(c);
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = static_cast<Out>(*row(i, c));
    }
}

// Writes outputs[c][flat] = op(element) for every row and column of the view;
// run(p, count, out), where given, does the same for a run of side-by-side elements.
// A single column, and real elements in fewer columns than the transposes take,
// are written straight into their outputs, one column after the other, a block of
// rows at a time (the block's rows stay in cache from one column to the next);
// more go through a row-major block and its transposes.
template <class Out, class R, class Op, class Run = std::nullptr_t>
void scatter_columns(const View& view, std::span<void* const> outputs, Op op, Run run = nullptr) {
    using T = typename R::type;
    const std::ptrdiff_t few_columns = is_complex_v<T> ? 1 : 3;
    const auto columns = static_cast<std::ptrdiff_t>(outputs.size());
    const std::ptrdiff_t rows = rows_per_block(view, outputs.size());
    auto fill = [&](const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t column_stride, std::ptrdiff_t n,
                    std::ptrdiff_t width, Out* block) {
        if constexpr (!std::is_same_v<Run, std::nullptr_t>)
            if (for_each_run(first, row_stride, column_stride, n, width, sizeof(T),
                             [&](const std::byte* p, std::ptrdiff_t k, std::ptrdiff_t count) { run(p, count, block + k); }))
                return;
        load_block<R>(first, row_stride, column_stride, n, width, [&](std::ptrdiff_t k, T v) { block[k] = op(v); });
    };
    if (columns <= few_columns) {
        for_each_block(view, rows, [&](const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t n, std::ptrdiff_t at) {
            for (std::ptrdiff_t c = 0; c < columns; ++c)
                fill(first + c * view.strides.back(), row_stride, 0, n, 1, static_cast<Out*>(outputs[static_cast<std::size_t>(c)]) + at);
        });
        return;
    }
    std::vector<Out> buffer(static_cast<std::size_t>(rows * columns));
    for_each_block(view, rows, [&](const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t n, std::ptrdiff_t at) {
        fill(first, row_stride, view.strides.back(), n, columns, buffer.data());
        store_block<Out>(buffer.data(), n, outputs, at);
    });
}

// Calls write(re, im, n, at) with the parts, as complex64, of every block of n rows
// (every column, in row-major order) whose first row has the C-order index `at`.
template <class R, class Write>
void complex64_blocks(const View& view, std::size_t columns, Write write) {
    using T = typename R::type;
    const std::ptrdiff_t rows = rows_per_block(view, columns);
    const auto width = static_cast<std::ptrdiff_t>(columns);
    std::vector<float> parts(static_cast<std::size_t>(2 * rows * width));
    float* re = parts.data();
    float* im = re + rows * width;
    auto split = [&](const std::byte* p, std::ptrdiff_t k, std::ptrdiff_t count) {
        if constexpr (std::is_same_v<T, std::complex<double>>)
            split_run128(p, count, re + k, im + k);
        else
            split_run64(p, count, re + k, im + k);
    };
    for_each_block(view, rows, [&](const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t n, std::ptrdiff_t at) {
        bool done = false;
        if constexpr (complex_runs<R>) done = for_each_run(first, row_stride, view.strides.back(), n, width, sizeof(T), split);
        if (!done)
            load_block<R>(first, row_stride, view.strides.back(), n, width, [&](std::ptrdiff_t k, T v) {
                const std::complex<float> z = to_complex64(v);
                re[k] = z.real();
                im[k] = z.imag();
            });
        write(re, im, n, at);
    });
}

// outputs[c] receives the magnitudes, as complex64, of column c, widened to Out.
// Elements side by side in memory go straight from the record to the magnitudes;
// others are split into their parts first. A single column is written straight
// into its output; more go through a block of float32 magnitudes.
template <class Out, class R>
void magnitude_columns(const View& view, std::span<void* const> outputs) {
    using T = typename R::type;
    const auto columns = static_cast<std::ptrdiff_t>(outputs.size());
    const std::ptrdiff_t rows = rows_per_block(view, outputs.size());
    const bool direct = columns == 1;
    std::vector<float> amp(direct ? 0 : static_cast<std::size_t>(rows * columns)), parts;
    for_each_block(view, rows, [&](const std::byte* first, std::ptrdiff_t row_stride, std::ptrdiff_t n, std::ptrdiff_t at) {
        auto fill = [&](auto* block) {
            if constexpr (complex_runs<R>) {
                auto run = [&](const std::byte* p, std::ptrdiff_t k, std::ptrdiff_t count) {
                    if constexpr (std::is_same_v<T, std::complex<double>>)
                        run_magnitudes128(p, count, block + k);
                    else
                        run_magnitudes64(p, count, block + k);
                };
                if (for_each_run(first, row_stride, view.strides.back(), n, columns, sizeof(T), run)) return;
            }
            parts.resize(static_cast<std::size_t>(2 * n * columns));
            float* re = parts.data();
            float* im = re + n * columns;
            load_block<R>(first, row_stride, view.strides.back(), n, columns, [&](std::ptrdiff_t k, T v) {
                const std::complex<float> z = to_complex64(v);
                re[k] = z.real();
                im[k] = z.imag();
            });
            magnitudes(re, im, block, n * columns);
        };
        if (direct) {
            fill(static_cast<Out*>(outputs[0]) + at);
            return;
        }
        fill(amp.data());
        store_block<Out>(amp.data(), n, outputs, at);
    });
}

template <class R>
bool cast_columns_of(const View& view, Cast cast, std::span<void* const> outputs) {
    using T = typename R::type;
    constexpr bool complex = is_complex_v<T>;
    switch (cast) {
        case Cast::float64:
            if constexpr (!complex)
                scatter_columns<double, R>(view, outputs, [](T v) { return static_cast<double>(v); });
            break;
        case Cast::complex64:
            if constexpr (complex_runs<R> && std::is_same_v<T, std::complex<double>>)
                scatter_columns<std::complex<float>, R>(view, outputs, to_complex64<T>, narrow_run128);
            else
                scatter_columns<std::complex<float>, R>(view, outputs, to_complex64<T>);
            break;
        case Cast::magnitude_float32: magnitude_columns<float, R>(view, outputs); break;
        case Cast::magnitude_float64: magnitude_columns<double, R>(view, outputs); break;
        case Cast::magnitude:
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
                scatter_columns<T, R>(view, outputs, [](T v) { return std::fabs(v); });
            else if constexpr (std::is_same_v<T, std::complex<float>>)
                scatter_columns<float, R>(view, outputs, [](T v) { return magnitude32(v); });
            else if constexpr (std::is_same_v<T, std::complex<double>>)
                scatter_columns<double, R>(view, outputs, [](T v) { return std::hypot(v.real(), v.imag()); });
            break;
    }
    return true;
}

bool s21_traces(const View& view, std::span<float* const> amp, std::span<float* const> phi, std::span<bool> ok) {
    // Columns go in groups that read whole cache lines of the rows, and each group's
    // phases are unwrapped and detrended while they are still in cache.
    constexpr std::size_t group = 8;
    const std::ptrdiff_t points = view.shape[0];
    std::vector<float> scratch(static_cast<std::size_t>(points));
    // A block of at most `group` columns holds at most block_elements values, and
    // no more than the columns' points.
    const auto block = static_cast<std::size_t>(
        std::min(block_elements, points * static_cast<std::ptrdiff_t>(std::min(group, amp.size()))));
    std::vector<float> block_amp(block), block_phase(block);
    bool shared_clean = true;
    for (std::size_t first = 0; first < amp.size(); first += group) {
        const std::size_t count = std::min(group, amp.size() - first);
        View columns = view;
        columns.data += static_cast<std::ptrdiff_t>(first) * view.strides[1];
        columns.shape[1] = static_cast<std::ptrdiff_t>(count);
        {
            FloatStatus status;
            const auto amp_outputs = amp.subspan(first, count), phi_outputs = phi.subspan(first, count);
            visit(view.element, view.byteswapped, [&]<class R>() {
                complex64_blocks<R>(columns, count, [&](const float* re, const float* im, std::ptrdiff_t n,
                                                         std::ptrdiff_t at) {
                    const std::ptrdiff_t size = n * static_cast<std::ptrdiff_t>(count);
                    magnitudes(re, im, block_amp.data(), size);
                    angles(re, im, block_phase.data(), size);
                    store_block<float>(block_amp.data(), n, amp_outputs, at);
                    store_block<float>(block_phase.data(), n, phi_outputs, at);
                });
                return true;
            });
            shared_clean = shared_clean && status.clean();
        }
        for (std::size_t c = first; c < first + count; ++c) {
            FloatStatus status;
            const LineSums sums = unwrap32(phi[c], points, scratch.data());
            ok[c] = std::isfinite(sums.y) && std::isfinite(sums.ky);
            if (ok[c]) detrend_linear(phi[c], points, sums);
            ok[c] = ok[c] && status.clean();
        }
    }
    return shared_clean;
}

// Large batches are shared among a few threads, each writing the outputs of its own
// columns, so that the pages of the new arrays are taken and the rows read in
// parallel. work(first, count) does columns [first, first + count) and answers
// whether it stayed clean; shares hold whole groups of eight columns (whole cache
// lines of the rows) and at least `share_elements` elements each, enough work to
// outweigh starting a thread. A share whose thread cannot be started runs on the
// calling thread.
template <class Work>
bool share_columns(std::size_t columns, std::ptrdiff_t elements_per_column, std::size_t share_elements, Work work) {
    constexpr std::size_t group = 8, max_threads = 4;
    const std::size_t groups = (columns + group - 1) / group;
    const auto elements = static_cast<std::size_t>(std::max<std::ptrdiff_t>(elements_per_column, 0)) * columns;
    std::size_t shares = std::min({max_threads, groups, elements / share_elements});
    if (shares <= 1) return work(0, columns);
    // Asked once: the C library reads it from the system's files at every call.
    static const unsigned cores = std::thread::hardware_concurrency();
    if (cores > 0) shares = std::min<std::size_t>(shares, cores);
    if (shares <= 1) return work(0, columns);

    std::vector<char> clean(shares, 0);
    std::vector<std::exception_ptr> errors(shares);
    auto run = [&](std::size_t k) noexcept {
        const std::size_t first = std::min(columns, k * groups / shares * group);
        const std::size_t last = std::min(columns, (k + 1) * groups / shares * group);
        try {
            clean[k] = work(first, last - first);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(shares - 1);
    for (std::size_t k = 1; k < shares; ++k) {
        try {
            threads.emplace_back(run, k);
        } catch (...) {  // no thread to be had (std::system_error, std::bad_alloc)
            run(k);
        }
    }
    run(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    return std::all_of(clean.begin(), clean.end(), [](char c) { return c != 0; });
}

// The view's columns [first, first + count).
View columns_of(const View& view, std::size_t first, std::size_t count) {
    View part = view;
    part.data += static_cast<std::ptrdiff_t>(first) * view.strides.back();
    part.shape.back() = static_cast<std::ptrdiff_t>(count);
    return part;
}

}  // namespace

bool is_complex(Element element) { return element == Element::complex64 || element == Element::complex128; }

std::size_t itemsize(Element element) {
    std::size_t size = 0;
    visit(element, false, [&]<class R>() {
        size = sizeof(typename R::type);
        return true;
    });
    return size;
}

std::ptrdiff_t View::size() const {
    std::ptrdiff_t n = 1;
    for (std::ptrdiff_t length : shape) n *= length;
    return n;
}

View View::take(std::size_t axis, std::ptrdiff_t position) const {
    View v = *this;
    v.data += position * strides[axis];
    v.shape.erase(v.shape.begin() + static_cast<std::ptrdiff_t>(axis));
    v.strides.erase(v.strides.begin() + static_cast<std::ptrdiff_t>(axis));
    return v;
}

bool serves(Cast cast, Element element) {
    switch (cast) {
        case Cast::float64: return !is_complex(element);
        case Cast::complex64:
        case Cast::magnitude_float32:
        case Cast::magnitude_float64: return true;
        case Cast::magnitude:
            return element == Element::float32 || element == Element::float64 || is_complex(element);
    }
    return false;
}

bool cast_columns(const View& view, Cast cast, std::span<void* const> outputs) {
    if (view.ndim() == 0 || outputs.empty()) return true;
    constexpr std::size_t share_elements = std::size_t{1} << 17;
    return share_columns(outputs.size(), view.size() / std::max<std::ptrdiff_t>(view.shape.back(), 1), share_elements,
                         [&](std::size_t first, std::size_t count) {
                             const View part = columns_of(view, first, count);
                             FloatStatus status;
                             visit(view.element, view.byteswapped, [&]<class R>() {
                                 return cast_columns_of<R>(part, cast, outputs.subspan(first, count));
                             });
                             return status.clean();
                         });
}

bool cast(const View& view, Cast kind, void* out) {
    View columns = view;
    columns.shape.push_back(1);
    columns.strides.push_back(0);
    void* const outputs[] = {out};
    return cast_columns(columns, kind, outputs);
}

bool s21_trace_columns(const View& view, std::span<float* const> amp, std::span<float* const> phi,
                       std::span<bool> ok) {
    // A trace costs some ten times a cast per point.
    constexpr std::size_t share_elements = std::size_t{1} << 14;
    return share_columns(amp.size(), view.shape[0], share_elements, [&](std::size_t first, std::size_t count) {
        return s21_traces(columns_of(view, first, count), amp.subspan(first, count), phi.subspan(first, count),
                          ok.subspan(first, count));
    });
}

bool one_minus_mean(const View& view, std::size_t kept, double* out) {
    FloatStatus status;
    const auto kept_end = static_cast<std::ptrdiff_t>(kept);
    // rows: the kept axes, with one column; block: the averaged axes, with one column.
    View rows = view, block = view;
    rows.shape.erase(rows.shape.begin() + kept_end, rows.shape.end());
    rows.strides.erase(rows.strides.begin() + kept_end, rows.strides.end());
    block.shape.erase(block.shape.begin(), block.shape.begin() + kept_end);
    block.strides.erase(block.strides.begin(), block.strides.begin() + kept_end);
    // An empty average is numpy's to report ("Mean of empty slice"), even when no
    // row is kept.
    if (block.size() == 0) return false;
    const double count = static_cast<double>(block.size());
    for (View* v : {&rows, &block}) {
        v->shape.push_back(1);
        v->strides.push_back(0);
    }
    // numpy sums in an order of its own: leave it the values that could make some
    // order of summing overflow or meet inf - inf.
    double largest = 0.0;
    auto row = [&](const std::byte* p, std::ptrdiff_t flat) {
        double sum = 0.0;
        block.data = p;
        auto add = [&](const std::byte* q, std::ptrdiff_t) {
            const double value = Reader<double, false>::load(q);
            largest = std::max(largest, std::fabs(value));
            sum += value;
        };
        for_each_row(block, add);
        out[flat] = 1.0 - sum / count;
    };
    for_each_row(rows, row);
    return status.clean() && largest <= std::numeric_limits<double>::max() / (2.0 * count);
}

}  // namespace tervane::analysis::format::kernels
