// The arithmetic operators of the language on Python objects (a + b, a - b, a * b,
// a / b, float(a)), with the interpreter's own dispatch: numpy scalars stay numpy scalars,
// integers stay exact, and a failing operation raises the interpreter's TypeError.
#pragma once

#include "runtime/object.hpp"

namespace tervane {

inline Ref add(Handle a, Handle b) { return Ref::steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline Ref sub(Handle a, Handle b) { return Ref::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline Ref mul(Handle a, Handle b) { return Ref::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline Ref truediv(Handle a, Handle b) { return Ref::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// float(value)
inline Ref as_float(Handle value) { return Ref::steal(PyNumber_Float(value.ptr())); }

}  // namespace tervane
