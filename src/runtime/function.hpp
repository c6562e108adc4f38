// The native function type: the callable behind every public function and method
// of the package.
//
// A native function binds positional and keyword arguments against its parameter
// table exactly as the interpreter binds them for a Python function (same error
// texts), then calls its C++ implementation with one value per parameter. To
// every tool it looks like a Python function: __name__, __qualname__, __module__,
// __doc__, __defaults__, __kwdefaults__, __annotations__, __dict__, __globals__,
// __signature__ (so inspect.signature() works), __get__ (so it binds as a method),
// weak references and pickling by qualified name.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/object.hpp"

namespace tervane {

enum class ParamKind { positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter of a native function. Build with arg(), kwonly(), varargs(), varkw().
struct Param {
    const char* name;
    ParamKind kind = ParamKind::positional_or_keyword;
    Ref default_value;  // empty: required
    Ref annotation;     // empty: none

    // Annotates the parameter: arg("ctx").annotate(typer_context).
    Param&& annotate(Handle value) && {
        annotation = Ref(value);
        return std::move(*this);
    }
};

inline Param arg(const char* name) { return Param{name, ParamKind::positional_or_keyword, {}, {}}; }
template <class T>
Param arg(const char* name, T&& default_value) {
    return Param{name, ParamKind::positional_or_keyword, to_object(std::forward<T>(default_value)), {}};
}
inline Param kwonly(const char* name) { return Param{name, ParamKind::keyword_only, {}, {}}; }
template <class T>
Param kwonly(const char* name, T&& default_value) {
    return Param{name, ParamKind::keyword_only, to_object(std::forward<T>(default_value)), {}};
}
inline Param varargs(const char* name) { return Param{name, ParamKind::var_positional, {}, {}}; }
inline Param varkw(const char* name) { return Param{name, ParamKind::var_keyword, {}, {}}; }

// What an implementation receives: one borrowed value per parameter, in the order
// of the parameter table (a tuple for *args, a dict for **kwargs), defaults filled in.
class Args {
public:
    Args(PyObject* const* values, Py_ssize_t count, PyObject* function)
        : values_(values), count_(count), function_(function) {}
    Handle operator[](Py_ssize_t i) const { return values_[i]; }
    Py_ssize_t size() const { return count_; }
    // The function being called.
    Handle function() const { return function_; }
    // The namespace of the module that defined the function (its __globals__).
    Handle globals() const;
    // The objects the function captured (see capturing()), in their order:
    //   auto [unpickler, error] = a.captured<2>();
    template <std::size_t N>
    std::array<Handle, N> captured() const {
        std::array<Handle, N> objects;
        for (std::size_t i = 0; i < N; ++i) objects[i] = captured(i, N);
        return objects;
    }

private:
    Handle captured(std::size_t index, std::size_t count) const;

    PyObject* const* values_;
    Py_ssize_t count_;
    PyObject* function_;
};

// What a native function runs: a C++ body, and the Python objects that body reads
// (its captures). The function object holds the captures itself, where the garbage
// collector sees them, and the body reads them back through Args::captured(); so a
// lambda never keeps a Python reference of its own, and a reference cycle through a
// captured object can be collected. A plain lambda or function converts to an Impl
// without captures.
struct Impl {
    template <class F>
        requires std::is_invocable_r_v<Ref, F&, const Args&>
    Impl(F&& body) : body(std::forward<F>(body)) {}

    std::function<Ref(const Args&)> body;
    std::vector<Ref> captures;
};

// An Impl whose body reads the given objects through Args::captured().
template <class F>
Impl capturing(std::initializer_list<Handle> captures, F&& body) {
    Impl impl(std::forward<F>(body));
    impl.captures.assign(captures.begin(), captures.end());
    return impl;
}

struct FunctionSpec {
    std::string name;
    std::string qualname;  // empty: the name
    std::vector<Param> params;
    Impl impl;
    const char* doc = nullptr;  // nullptr: no doc string (None)
    Ref returns;                // return annotation; empty: none
};

// Makes a native function whose __module__ is globals["__name__"].
Ref make_function(FunctionSpec spec, Handle globals);

// Whether obj is a native function.
bool is_native_function(Handle obj);

// Readies the type; called once by every module initialisation that uses the runtime.
void init_function_type();

}  // namespace tervane
