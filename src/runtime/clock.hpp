// The local time as datetime.datetime.now() gives it.
#pragma once

#include "runtime/object.hpp"
// After Python.h, which object.hpp brings.
#include <datetime.h>

namespace tervane {

// The datetime module's C interface, imported at the first call.
PyDateTime_CAPI* datetime_api();

// datetime.datetime.now(): the same value, made without the interpreter's second
// local-time probe (the one that detects a repeated hour) while the second and the
// time zone are the ones of the last value it got from the interpreter itself.
Ref local_now();

}  // namespace tervane
