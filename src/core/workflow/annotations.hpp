// The annotations that the workflow modules put on record fields and method
// parameters: built-in types and the typing module's forms of them.
#pragma once

#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::core::workflow {

class Annotations {
public:
    explicit Annotations(const Module& m) : typing_(m.import("typing")) {}

    const Handle str = type_object(PyUnicode_Type), boolean = type_object(PyBool_Type),
                 integer = type_object(PyLong_Type), floating = type_object(PyFloat_Type),
                 dict = type_object(PyDict_Type), list = type_object(PyList_Type);
    // `-> None`
    const Ref none = Ref(tervane::none());

    Ref any() const { return typing_.attr("Any"); }
    Ref list_of(Handle item) const { return typing_.attr("List").item(item); }
    Ref dict_of(Handle key, Handle value) const { return typing_.attr("Dict").item(py_tuple({key, value})); }
    Ref optional(Handle item) const { return typing_.attr("Optional").item(item); }
    Ref type_of(Handle cls) const { return typing_.attr("Type").item(cls); }
    Ref callable(Handle argument, Handle result) const {
        return typing_.attr("Callable").item(py_tuple({py_list({argument}), result}));
    }

private:
    Ref typing_;
};

}  // namespace tervane::core::workflow
