// Class builders: real Python classes made at module load the way a class
// statement makes them (metaclass, __prepare__, then the metaclass called with the
// filled namespace), with native functions as methods. Data classes go through
// dataclasses.dataclass, enumerations through enum's own metaclass, abstract base
// classes through abc.ABCMeta, so their semantics are the interpreter's own.
#pragma once

#include <utility>
#include <vector>

#include "runtime/module.hpp"

namespace tervane {

class ClassBuilder {
public:
    // A class of module m; doc nullptr means no doc string.
    ClassBuilder(const Module& m, const char* name, const char* doc = nullptr);

    ClassBuilder& base(Handle cls);
    ClassBuilder& metaclass(Handle meta);

    // A class attribute, in namespace order.
    ClassBuilder& attr(const char* name, Handle value);
    // A method; params name self (or cls) first, as a def does.
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                         Ref returns = {});
    // A method marked with abc.abstractmethod.
    ClassBuilder& abstract_method(const char* name, std::vector<Param> params, Impl impl,
                                  const char* doc = nullptr, Ref returns = {});
    ClassBuilder& class_method(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                               Ref returns = {});
    ClassBuilder& static_method(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                                Ref returns = {});
    // A read-only property whose getter takes self.
    ClassBuilder& property(const char* name, Impl getter, const char* doc = nullptr, Ref returns = {});

    // Annotated class attributes: the fields of a data class, in declaration order.
    ClassBuilder& field(const char* name, Handle annotation);
    ClassBuilder& field(const char* name, Handle annotation, Handle default_value);
    // A field whose default is made afresh for each record: dataclasses.field(default_factory=factory).
    ClassBuilder& field_factory(const char* name, Handle annotation, Handle factory);

    // A native function with this class's qualified name, not bound in the namespace.
    Ref function(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                 Ref returns = {}) const;

    // Makes the class.
    Ref build();
    // Makes the class and applies dataclasses.dataclass to it.
    Ref build_dataclass();

private:
    const Module& module_;
    Ref name_;
    Ref qualname_;
    Ref doc_;
    Ref meta_;
    std::vector<Ref> bases_;
    std::vector<std::pair<Ref, Ref>> entries_;  // namespace entries in order
    Ref annotations_;
};

// An enumeration class (enum.Enum subclass) with the members in order.
Ref make_enum(const Module& m, const char* name, const char* doc,
              std::initializer_list<std::pair<const char*, Handle>> members);

}  // namespace tervane
