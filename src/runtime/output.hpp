// Log records through the standard logging module and console lines through print.
#pragma once

#include "runtime/object.hpp"

namespace tervane {

// The standard logging module (imported on first use).
Ref logging_module();
// logging.getLogger(name)
Ref get_logger(const char* name);

// target.debug(message), target.info(...), ...: target is a Logger, or the logging
// module itself for the root logger's module-level functions (which also set up a
// default handler when the root logger has none, as logging.info() does).
void log_debug(Handle target, Handle message);
void log_info(Handle target, Handle message);
void log_warning(Handle target, Handle message);
void log_error(Handle target, Handle message);

// logger.isEnabledFor(level), with the levels of the logging module.
bool log_enabled(Handle logger, int level);
inline constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// Whether target.info(message), for target the logging module (log_info on the
// module), would do nothing at all, known without the message: target is the
// logging module with its own info function, the root logger already has a handler
// (else that function's first use sets one up) and log_dropped answers for the root
// logger. False means "not known": log as usual.
bool module_info_dropped(Handle target);

// print(text): the builtin print of the moment, so sys.stdout redirection applies.
void print_line(Handle text);

}  // namespace tervane
