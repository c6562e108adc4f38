// Small pieces of the language that module code uses on hot paths: each does what
// the Python expression in its comment does, with a fast path for the built-in
// types that gives the same result as the general one.
#pragma once

#include <initializer_list>
#include <utility>

#include "runtime/module.hpp"
#include "runtime/object.hpp"

namespace tervane {

// A built-in type as an object: type_object(PyUnicode_Type) is str.
inline Handle type_object(PyTypeObject& type) noexcept { return reinterpret_cast<PyObject*>(&type); }

// `a is b or a == b`: how `in` tests the items of a list or tuple.
inline bool same_or_equal(Handle a, Handle b) {
    return check_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

// mapping.get(key, default)
Ref get_or(Handle mapping, Handle key, Handle default_value);

// mapping.get(<key>, *default_value), the key made by make_key() after mapping.get is
// found, as `mapping.get(rule.key)` runs (a dict's own get runs nothing of the caller's).
template <class MakeKey, class... Default>
Ref get_with_key(Handle mapping, MakeKey&& make_key, const Default&... default_value);

// mapping[key] if key in mapping, else an empty Ref (one look-up for a dict).
Ref item_if_present(Handle mapping, Handle key);

// for item in iterable: body(item), which answers false to stop. A list is
// indexed in place (no iterator object), its length read at every step as
// its iterator reads it.
template <class F>
void for_each(Handle iterable, F&& body);

// for key, value in mapping.items(): body(key, value), which answers false to
// stop. A dict is walked in place (no item tuples), with the interpreter's
// RuntimeError when its size changes meanwhile.
template <class F>
void for_each_item(Handle mapping, F&& body);

// for value in mapping.values(): body(value), which answers false to stop.
template <class F>
void for_each_value(Handle mapping, F&& body);

// sequence.append(item)
void append(Handle sequence, Handle item);

// first, second = pair  (with the interpreter's unpacking errors)
std::pair<Ref, Ref> unpack_pair(Handle pair);

// `from module import name, ...` in the body of m: binds each name in its namespace.
void from_import(const Module& m, const char* module, std::initializer_list<const char*> names);

// A new list of texts, such as a module's __all__.
Ref text_list(std::initializer_list<const char*> texts);

// obj.name(args...) without making a bound method; keyword arguments as for
// Handle::operator().
template <class... A>
Ref call_method(Handle obj, Handle name, A&&... args);

// obj.name, looked up as the interpreter looks up a method it is about to call: the
// look-up happens here, before the call's arguments are made, and a function of the
// class that the instance does not shadow stays unbound and gets obj in front when
// called, so that no bound method is made (what LOAD_METHOD and
// PyObject_VectorcallMethod do).
class MethodOf {
public:
    MethodOf(Handle obj, Handle name);

    // method(args...): arguments are C++ values or handles, as for Handle::operator().
    template <class... A>
    Ref operator()(A&&... args) const;

private:
    Ref method_;
    Handle self_;  // obj, when method_ is the class's function that wants it in front
};

// While it lives, `exception` is the exception being handled, as inside an
// `except` block: sys.exc_info() shows it, and an exception raised meanwhile
// gets it as its __context__.
class Handling {
public:
    explicit Handling(Handle exception);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_traceback_ = nullptr;
};

namespace detail {
[[noreturn]] void raise_dict_changed_size();

// Walks a dict with PyDict_Next, holding each key and value for the body.
template <class F>
void walk_dict(Handle dict, F&& body) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        bool more = body(held_key, held_value);
        if (PyDict_GET_SIZE(dict.ptr()) != size) raise_dict_changed_size();
        if (!more) return;
    }
}

Ref vectorcall_method(Handle name, PyObject** args, std::size_t count, const char* const* names,
                      std::size_t keyword_count);

// call(raw, count, names, keyword_count) with raw = {spare slot, self, arguments...}
// and names those of the count arguments (self has none, at names[-1]); keyword
// arguments as for Handle::operator().
template <class Call, class... A>
Ref with_self(Handle self, Call&& call, A&&... args) {
    static_assert(keywords_last<A...>(), "keyword arguments come after positional ones");
    constexpr std::size_t count = sizeof...(A);
    constexpr std::size_t keyword_count = (std::size_t{0} + ... + (is_kw<A> ? 1 : 0));
    std::array<const char*, count + 1> names{nullptr, call_name(args)...};
    std::array<Ref, count> values{call_value(std::forward<A>(args))...};
    std::array<PyObject*, count + 2> raw{};
    raw[1] = self.ptr();
    for (std::size_t i = 0; i < count; ++i) raw[i + 2] = values[i].ptr();
    return call(raw.data(), count, names.data() + 1, keyword_count);
}
}

template <class MakeKey, class... Default>
Ref get_with_key(Handle mapping, MakeKey&& make_key, const Default&... default_value) {
    static_assert(sizeof...(Default) <= 1, "get takes one default");
    if (PyDict_CheckExact(mapping.ptr())) {
        Ref key = make_key();
        if constexpr (sizeof...(Default) == 0)
            return get_or(mapping, key, none());
        else
            return get_or(mapping, key, default_value...);
    }
    Ref get = mapping.attr(TERVANE_NAME("get"));
    Ref key = make_key();
    return get(key, default_value...);
}

template <class... A>
Ref MethodOf::operator()(A&&... args) const {
    return detail::with_self(self_, [&](PyObject** raw, std::size_t count, const char* const* names,
                                        std::size_t keyword_count) {
        if (self_) return detail::vectorcall(method_.ptr(), raw, count + 1, names - 1, keyword_count);
        // Without self, its slot is the spare one in front of the arguments.
        return detail::vectorcall(method_.ptr(), raw + 1, count, names, keyword_count);
    }, std::forward<A>(args)...);
}

template <class F>
void for_each(Handle iterable, F&& body) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i)
            if (!body(Ref::borrow(PyList_GET_ITEM(iterable.ptr(), i)))) return;
        return;
    }
    for (const Ref& item : iterate(iterable))
        if (!body(item)) return;
}

template <class F>
void for_each_item(Handle mapping, F&& body) {
    if (PyDict_CheckExact(mapping.ptr())) return detail::walk_dict(mapping, body);
    for (const Ref& item : iterate(call_method(mapping, TERVANE_NAME("items")))) {
        auto [key, value] = unpack_pair(item);
        if (!body(key, value)) return;
    }
}

template <class F>
void for_each_value(Handle mapping, F&& body) {
    if (PyDict_CheckExact(mapping.ptr()))
        return detail::walk_dict(mapping, [&](const Ref&, const Ref& value) { return body(value); });
    for (const Ref& value : iterate(call_method(mapping, TERVANE_NAME("values"))))
        if (!body(value)) return;
}

template <class... A>
Ref call_method(Handle obj, Handle name, A&&... args) {
    return detail::with_self(obj, [&](PyObject** raw, std::size_t count, const char* const* names,
                                      std::size_t keyword_count) {
        return detail::vectorcall_method(name, raw, count, names, keyword_count);
    }, std::forward<A>(args)...);
}

}  // namespace tervane
