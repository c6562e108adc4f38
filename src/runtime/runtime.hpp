// The whole native runtime in one include.
#pragma once

#include "runtime/classes.hpp"
#include "runtime/function.hpp"
#include "runtime/module.hpp"
#include "runtime/object.hpp"
#include "runtime/output.hpp"
