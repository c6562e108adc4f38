/*
 * Builds real Python classes from native parts by collecting bases, an optional metaclass, ordered
 * namespace entries and field annotations, then running the steps a class statement runs. Every
 * method-adding call wraps an Impl in a native function named "Class.member", decorates it where
 * needed (abstractmethod, classmethod, staticmethod, property), and stores it as an ordinary
 * namespace entry. build() resolves the most derived metaclass, asks it for a namespace through
 * __prepare__, fills it in insertion order and calls the metaclass. build_dataclass and make_enum
 * add dataclasses.dataclass or an enum.Enum base on top of that same path.
 */
#include "runtime/classes.hpp"

#include <string>

namespace tervane {

ClassBuilder::ClassBuilder(const Module& m, const char* name, const char* doc)
    : module_(m), name_(py_str(name)), qualname_(name_), doc_(doc ? py_str(doc) : Ref()) {}

ClassBuilder& ClassBuilder::base(Handle cls) {
    // Bases keep call order; it becomes the bases tuple and the order in which build() weighs
    // their metaclasses.
    bases_.emplace_back(cls);
    return *this;
}

ClassBuilder& ClassBuilder::metaclass(Handle meta) {
    meta_ = Ref(meta);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, Handle value) {
    // Entries are appended, never merged: a name added twice is set twice in build(), and in a
    // plain dict namespace the later value wins.
    entries_.emplace_back(py_str(name), Ref(value));
    return *this;
}

Ref ClassBuilder::function(const char* name, std::vector<Param> params, Impl impl, const char* doc,
                           Ref returns) const {
    // For class "Point" and member "x" this gives "Point.x". The module namespace is passed as
    // globals, so the function's __module__ comes from the module's __name__.
    std::string qualname = std::string(utf8_view(qualname_)) + "." + name;
    return make_function(FunctionSpec{name, qualname, std::move(params), std::move(impl), doc, std::move(returns)},
                         module_.ns());
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Impl impl, const char* doc,
                                   Ref returns) {
    return attr(name, function(name, std::move(params), std::move(impl), doc, std::move(returns)));
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, std::vector<Param> params, Impl impl,
                                            const char* doc, Ref returns) {
    Ref f = function(name, std::move(params), std::move(impl), doc, std::move(returns));
    // abstractmethod only marks the function; it takes effect only if the resolved metaclass is
    // abc.ABCMeta or derives from it.
    return attr(name, import_module("abc").attr("abstractmethod")(f));
}

ClassBuilder& ClassBuilder::class_method(const char* name, std::vector<Param> params, Impl impl, const char* doc,
                                         Ref returns) {
    Ref f = function(name, std::move(params), std::move(impl), doc, std::move(returns));
    // PyClassMethod_New returns a new reference, which steal takes over.
    return attr(name, Ref::steal(PyClassMethod_New(f.ptr())));
}

ClassBuilder& ClassBuilder::static_method(const char* name, std::vector<Param> params, Impl impl,
                                          const char* doc, Ref returns) {
    Ref f = function(name, std::move(params), std::move(impl), doc, std::move(returns));
    return attr(name, Ref::steal(PyStaticMethod_New(f.ptr())));
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, const char* doc, Ref returns) {
    // The getter gets exactly one parameter, self. With no setter given, assigning the attribute
    // on an instance raises AttributeError.
    Ref f = function(name, {arg("self")}, std::move(getter), doc, std::move(returns));
    Ref property_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    return attr(name, property_type(f));
}

ClassBuilder& ClassBuilder::field(const char* name, Handle annotation) {
    // The dict is made on the first field, so a class without fields gets no __annotations__ entry
    // from the builder.
    if (!annotations_) annotations_ = py_dict();
    annotations_.set_item(name, annotation);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, Handle annotation, Handle default_value) {
    field(name, annotation);
    // The default goes into the namespace as a class attribute, which is where dataclasses looks
    // for a field's default.
    return attr(name, default_value);
}

ClassBuilder& ClassBuilder::field_factory(const char* name, Handle annotation, Handle factory) {
    field(name, annotation);
    // The dataclasses.field object sits in the namespace until dataclasses.dataclass replaces it
    // with a call of factory per instance.
    return attr(name, import_module("dataclasses").attr("field")(kw("default_factory", factory)));
}

Ref ClassBuilder::build() {
    Ref bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(bases_.size())));
    // PyTuple_SET_ITEM steals a reference, so each base is handed over as a fresh one.
    for (std::size_t i = 0; i < bases_.size(); ++i) PyTuple_SET_ITEM(bases.ptr(), i, Ref(bases_[i]).release());

    // The most derived metaclass of the explicit one and the bases', as a class statement picks it.
    Ref meta = meta_ ? meta_ : Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    for (const Ref& b : bases_) {
        Handle base_meta = b.type();
        // The current candidate already derives from this base's metaclass, so it stays.
        if (check_status(PyObject_IsSubclass(meta.ptr(), base_meta.ptr()))) continue;
        // The base's metaclass is more derived, so it takes over. For example, type plus a base
        // made by abc.ABCMeta resolves to abc.ABCMeta.
        if (check_status(PyObject_IsSubclass(base_meta.ptr(), meta.ptr()))) {
            meta = Ref(base_meta);
            continue;
        }
        // Neither metaclass derives from the other, so no single metaclass fits all bases.
        raise_error(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                    "of the metaclasses of all its bases");
    }

    Ref ns;
    // For enum's metaclass this yields its own mapping, which records members as they are set. The
    // plain dict is used only when the metaclass has no __prepare__.
    if (Ref prepare = meta.attr_or_null(TERVANE_NAME("__prepare__")))
        ns = prepare(name_, bases);
    else
        ns = py_dict();
    // __module__ and __qualname__ go in before any entry, as a class statement sets them before
    // running the body.
    ns.set_item("__module__", module_.name());
    ns.set_item("__qualname__", qualname_);
    if (doc_) ns.set_item("__doc__", doc_);
    if (annotations_) ns.set_item("__annotations__", annotations_);
    // Insertion order here is the order of enum members and of dataclass defaults.
    for (const auto& [key, value] : entries_) ns.set_item(key, value);
    return meta(name_, bases, ns);
}

// The dataclass fields are taken from __annotations__, i.e. in the order of the field() calls.
Ref ClassBuilder::build_dataclass() { return import_module("dataclasses").attr("dataclass")(build()); }

Ref make_enum(const Module& m, const char* name, const char* doc,
              std::initializer_list<std::pair<const char*, Handle>> members) {
    ClassBuilder builder(m, name, doc);
    // The Enum base makes build() resolve enum's metaclass and use its __prepare__, so each attr
    // below becomes a member in order.
    builder.base(import_module("enum").attr("Enum"));
    for (const auto& [member, value] : members) builder.attr(member, value);
    return builder.build();
}

}  // namespace tervane
