// Object handles and the error convention of the native runtime.
//
// Handle is a borrowed view of a Python object; Ref owns one reference. Every
// call into the C API that can fail is checked: on failure a Python exception is
// set and a PythonError is thrown, which the boundary helpers (boundary(),
// boundary_status()) turn back into the C API's "NULL / -1 with an exception set".
// Code above the runtime never touches reference counts by hand.
//
// Order of evaluation: C++ leaves open the order of a call's arguments and of most
// operators' operands (GCC takes arguments last to first), the interpreter goes left
// to right. So each step that can run Python code or raise (a length, an attribute,
// item or global read, str/repr/format, a call, a comparison, a truth test, an
// iteration, a hash, arithmetic on objects) is a statement of its own, or nested only
// in the one step that uses it, in the order of the Python expression (the callee
// before its arguments, arguments and f-string fields left to right), and a call,
// fstr() or an operator receives values already computed. C++17 does fix these,
// which may be relied on: f(x)(y) and obj.attr("m")(y) evaluate the callee first,
// a.method(b) evaluates a before b, and &&, ||, ?:, the comma operator and braced
// lists go left to right. call_method() looks the method up after its arguments;
// where making them can be seen, look the method up first (MethodOf m(obj, name)).
// fstr() formats its pieces left to right, each at its place, as an f-string does;
// a field computed after one whose formatting can run code is made after an fstr()
// of the head. Examples in docs/design-notes.md.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tervane {

// A failed call that set no exception (a C function that returned NULL or -1 and
// forgot to set one, or a deallocator that cleared it meanwhile) gets the
// SystemError the interpreter raises in that case, before anyone looks at it.
inline void ensure_error_set() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
}

// A Python exception is set; the boundary hands it back to the interpreter.
struct PythonError {
    PythonError() noexcept { ensure_error_set(); }
};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}

inline int check_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

class Ref;
struct Kw;

class Handle {
public:
    constexpr Handle() noexcept = default;
    constexpr Handle(PyObject* object) noexcept : p_(object) {}

    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    bool is(Handle other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

    // getattr(obj, name); attr_or_null() answers an empty Ref for AttributeError only.
    Ref attr(const char* name) const;
    Ref attr(Handle name) const;
    Ref attr_or_null(Handle name) const;
    bool has_attr(Handle name) const;
    void set_attr(const char* name, Handle value) const;
    void set_attr(Handle name, Handle value) const;

    // obj[key], obj[key] = value, del obj[key], value in obj, len(obj).
    Ref item(Handle key) const;
    Ref item(const char* key) const;
    template <std::integral I>
    Ref item(I index) const;
    void set_item(Handle key, Handle value) const;
    void set_item(const char* key, Handle value) const;
    void del_item(Handle key) const;
    bool contains(Handle value) const { return check_status(PySequence_Contains(p_, value.p_)); }
    Py_ssize_t len() const;

    bool truthy() const { return check_status(PyObject_IsTrue(p_)); }

    // str(obj), repr(obj), format(obj, spec): the interpreter's own text forms.
    Ref str() const;
    Ref repr() const;
    Ref format(const char* spec = "") const;

    // The comparison operators of the language (no identity shortcut: nan == nan is false).
    bool eq(Handle other) const { return compare(other, Py_EQ); }
    bool ne(Handle other) const { return compare(other, Py_NE); }
    bool lt(Handle other) const { return compare(other, Py_LT); }
    bool le(Handle other) const { return compare(other, Py_LE); }
    bool gt(Handle other) const { return compare(other, Py_GT); }
    bool ge(Handle other) const { return compare(other, Py_GE); }

    bool isinstance(Handle cls) const { return check_status(PyObject_IsInstance(p_, cls.p_)); }
    Handle type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(p_)); }

    // obj(args...): arguments are C++ values or handles; kw("name", value) passes by keyword.
    template <class... A>
    Ref operator()(A&&... args) const;

    // obj.name(args...)
    template <class... A>
    Ref call_method(const char* name, A&&... args) const;

protected:
    bool compare(Handle other, int op) const;
    PyObject* p_ = nullptr;
};

class Ref : public Handle {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(Handle h) noexcept : Handle(h) { Py_XINCREF(p_); }
    Ref(const Ref& other) noexcept : Handle(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : Handle(other.p_) { other.p_ = nullptr; }
    // A raw pointer has no stated ownership: say steal() or borrow().
    Ref(PyObject*) = delete;
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference; a null result means a Python exception is set.
    static Ref steal(PyObject* object) {
        Ref r;
        r.p_ = check(object);
        return r;
    }
    // Adds a reference to a borrowed object; null stays an empty Ref.
    static Ref borrow(PyObject* object) noexcept { return Ref(Handle(object)); }

    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    PyObject* new_reference() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { Py_CLEAR(p_); }
};

// ---------------------------------------------------------------------------
// Making objects from C++ values.

inline Handle none() noexcept { return Py_None; }
inline Handle py_bool(bool value) noexcept { return value ? Py_True : Py_False; }
inline Ref py_int(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
inline Ref py_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
inline Ref py_str(std::string_view utf8) {
    return Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
Ref py_tuple(std::initializer_list<Handle> items);
Ref py_list(std::initializer_list<Handle> items = {});
Ref py_dict();

// An interned text kept for the life of the process (names, keys, fixed texts).
PyObject* intern_forever(const char* utf8);

// NAME("x") is a process-lifetime interned str; use it for attribute names and keys
// on hot paths. Never keep a Ref in a static: it would be released after the
// interpreter has gone.
#define TERVANE_NAME(literal)                                                      \
    ([]() -> ::tervane::Handle {                                                   \
        static PyObject* const interned_ = ::tervane::intern_forever(literal);     \
        return interned_;                                                          \
    }())

template <class T>
Ref to_object(T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<Handle, D>) {
        return Ref(Handle(value));
    } else if constexpr (std::is_same_v<D, PyObject*>) {
        static_assert(!std::is_same_v<D, PyObject*>, "wrap raw pointers in Handle or Ref");
    } else if constexpr (std::is_same_v<D, bool>) {
        return Ref(py_bool(value));
    } else if constexpr (std::is_integral_v<D>) {
        return py_int(static_cast<long long>(value));
    } else if constexpr (std::is_floating_point_v<D>) {
        return py_float(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return py_str(std::string_view(value));
    } else {
        static_assert(sizeof(D) == 0, "no Python form for this C++ type");
    }
}

// A keyword argument for Handle::operator().
struct Kw {
    const char* name;
    Ref value;
};
template <class T>
Kw kw(const char* name, T&& value) {
    return Kw{name, to_object(std::forward<T>(value))};
}

namespace detail {
template <class T>
constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

template <class T>
Ref call_value(T&& value) {
    if constexpr (is_kw<T>)
        return value.value;
    else
        return to_object(std::forward<T>(value));
}
template <class T>
const char* call_name(const T& value) {
    if constexpr (is_kw<T>)
        return value.name;
    else
        return nullptr;
}

// Calls callable with args[1..count]; the last keyword_count of them by the given names.
// args[0] is a spare slot in front of the arguments, which the callee may use.
Ref vectorcall(PyObject* callable, PyObject** args, std::size_t count, const char* const* names,
               std::size_t keyword_count);
// The tuple of the last keyword_count of the count names (empty Ref when there are none).
Ref keyword_names(const char* const* names, std::size_t count, std::size_t keyword_count);
}  // namespace detail

namespace detail {
template <class... A>
constexpr bool keywords_last() {
    constexpr bool is_keyword[] = {false, is_kw<A>...};
    for (std::size_t i = 1; i < sizeof...(A); ++i)
        if (is_keyword[i] && !is_keyword[i + 1]) return false;
    return true;
}
}  // namespace detail

template <class... A>
Ref Handle::operator()(A&&... args) const {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after positional ones");
    constexpr std::size_t count = sizeof...(A);
    constexpr std::size_t keyword_count = (std::size_t{0} + ... + (detail::is_kw<A> ? 1 : 0));
    // One extra leading slot lets the callee prepend a bound self without copying.
    std::array<const char*, count + 1> names{nullptr, detail::call_name(args)...};
    std::array<Ref, count> values{detail::call_value(std::forward<A>(args))...};
    std::array<PyObject*, count + 1> raw{};
    for (std::size_t i = 0; i < count; ++i) raw[i + 1] = values[i].ptr();
    return detail::vectorcall(p_, raw.data(), count, names.data() + 1, keyword_count);
}

template <class... A>
Ref Handle::call_method(const char* name, A&&... args) const {
    return attr(name)(std::forward<A>(args)...);
}

template <std::integral I>
Ref Handle::item(I index) const {
    Ref key = py_int(static_cast<long long>(index));
    return item(Handle(key));
}

// ---------------------------------------------------------------------------
// Text helpers. fstr() joins its pieces the way an f-string does: C++ text is
// taken as UTF-8, an object as format(obj, ""), fmt(obj, ".4f") with a spec, and
// repr_of(obj) / str_of(obj) as !r / !s.

struct Fmt {
    Handle value;
    const char* spec;
};
struct ReprOf {
    Handle value;
};
struct StrOf {
    Handle value;
};
inline Fmt fmt(Handle value, const char* spec) { return Fmt{value, spec}; }
inline ReprOf repr_of(Handle value) { return ReprOf{value}; }
inline StrOf str_of(Handle value) { return StrOf{value}; }

namespace detail {
inline Ref text_piece(std::string_view utf8) { return py_str(utf8); }
inline Ref text_piece(const char* utf8) { return py_str(utf8); }
inline Ref text_piece(const std::string& utf8) { return py_str(utf8); }
inline Ref text_piece(Handle value) { return value.format(""); }
inline Ref text_piece(const Fmt& piece) { return piece.value.format(piece.spec); }
inline Ref text_piece(const ReprOf& piece) { return piece.value.repr(); }
inline Ref text_piece(const StrOf& piece) { return piece.value.str(); }
Ref join_text(Ref* pieces, std::size_t count);
}  // namespace detail

template <class... P>
Ref fstr(const P&... pieces) {
    std::array<Ref, sizeof...(P)> parts{detail::text_piece(pieces)...};
    return detail::join_text(parts.data(), parts.size());
}

// The UTF-8 bytes of a str (valid while the str lives).
std::string_view utf8_view(Handle text);

// ---------------------------------------------------------------------------
// Raising and catching.

// Sets exception_type(message) and throws PythonError.
[[noreturn]] void raise_error(PyObject* exception_type, const char* utf8_message);
[[noreturn]] void raise_error(PyObject* exception_type, Handle message);

// Whether the exception currently set is an instance of exception_type. Where
// none is set after all (cleared while the stack unwound), the SystemError of
// ensure_error_set() is the one asked about.
inline bool error_matches(PyObject* exception_type) {
    ensure_error_set();
    return PyErr_ExceptionMatches(exception_type) != 0;
}

// Takes the exception currently set, as an instance with its traceback attached,
// leaving none set (never empty: see error_matches); restore_error() sets it again.
Ref fetch_error();
void restore_error(Ref exception);

// Runs body and answers a new reference, or nullptr with the exception set.
template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        ensure_error_set();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

// Runs body (which returns nothing) and answers 0, or -1 with the exception set.
template <class F>
int boundary_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const PythonError&) {
        ensure_error_set();
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Iteration: for (Ref item : iterate(obj)) { ... }

class Iterate {
public:
    explicit Iterate(Handle iterable) : iterator_(Ref::steal(PyObject_GetIter(iterable.ptr()))) {}

    class iterator {
    public:
        explicit iterator(Handle it) : it_(it) { advance(); }
        iterator() = default;
        const Ref& operator*() const { return current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const { return current_.ptr() == other.current_.ptr(); }

    private:
        void advance() {
            current_ = Ref();
            PyObject* next = PyIter_Next(it_.ptr());
            if (next == nullptr) {
                if (PyErr_Occurred()) throw PythonError{};
                return;
            }
            current_ = Ref::steal(next);
        }
        Handle it_;
        Ref current_;
    };

    iterator begin() { return iterator(iterator_); }
    iterator end() { return iterator(); }

private:
    Ref iterator_;
};
inline Iterate iterate(Handle iterable) { return Iterate(iterable); }

// import name (the named module itself, not its top-level package).
Ref import_module(const char* dotted_name);

}  // namespace tervane
