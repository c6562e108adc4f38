#include "runtime/output.hpp"

#include "runtime/module.hpp"

namespace tervane {

Ref logging_module() { return import_module("logging"); }

Ref get_logger(const char* name) { return logging_module().attr("getLogger")(name); }

// target.level(message), without making a bound method.
static void log_call(Handle target, Handle level, Handle message) {
    Ref::steal(PyObject_CallMethodOneArg(target.ptr(), level.ptr(), message.ptr()));
}

void log_debug(Handle target, Handle message) { log_call(target, TERVANE_NAME("debug"), message); }
void log_info(Handle target, Handle message) { log_call(target, TERVANE_NAME("info"), message); }
void log_warning(Handle target, Handle message) { log_call(target, TERVANE_NAME("warning"), message); }
void log_error(Handle target, Handle message) { log_call(target, TERVANE_NAME("error"), message); }

bool log_enabled(Handle logger, int level) { return logger.attr(TERVANE_NAME("isEnabledFor"))(level).truthy(); }

void print_line(Handle text) { lookup_builtin(TERVANE_NAME("print"))(text); }

}  // namespace tervane
