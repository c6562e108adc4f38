// The local time as datetime.datetime.now() gives it.
#pragma once

#include "runtime/object.hpp"

namespace tervane {

// datetime.datetime.now(): the same value, made without the interpreter's second
// local-time probe (the one that detects a repeated hour) while the second and the
// time zone are the ones of the last value it got from the interpreter itself.
Ref local_now();

}  // namespace tervane
