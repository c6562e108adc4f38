// Log records through the standard logging module and console lines through print.
#pragma once

#include <type_traits>

#include "runtime/object.hpp"

namespace tervane {

// The standard logging module (imported on first use).
Ref logging_module();
// logging.getLogger(name)
Ref get_logger(const char* name);

namespace detail {
// target.<level>(message)
void log_call(Handle target, Handle level, Handle message);
// target.<level>(f"{pieces}"): the method is looked up before any piece is formatted,
// as the interpreter evaluates the callee of a call before its argument.
template <class... P>
void log_pieces(Handle target, Handle level, const P&... pieces) {
    if constexpr (sizeof...(P) == 1 && (std::is_convertible_v<const P&, Handle> && ...)) {
        log_call(target, level, pieces...);
    } else {
        Ref method = target.attr(level);
        Ref message = fstr(pieces...);
        method(message);
    }
}
}  // namespace detail

// target.debug(f"..."), target.info(...), ...: target is a Logger, or the logging
// module itself for the root logger's module-level functions (which also set up a
// default handler when the root logger has none, as logging.info() does). The
// pieces are those of fstr(), values already at hand: the level method is looked
// up, then the pieces are formatted left to right, then the method is called, as
// `logger.info(f"{a} and {b}")` runs. One handle alone is passed as it stands, as
// `logger.info(message)` passes a text made earlier. A line that computes a field
// looks the method up first with log_method(), then computes, then calls.
template <class... P>
void log_debug(Handle target, const P&... pieces) {
    detail::log_pieces(target, TERVANE_NAME("debug"), pieces...);
}
template <class... P>
void log_info(Handle target, const P&... pieces) {
    detail::log_pieces(target, TERVANE_NAME("info"), pieces...);
}
template <class... P>
void log_warning(Handle target, const P&... pieces) {
    detail::log_pieces(target, TERVANE_NAME("warning"), pieces...);
}
template <class... P>
void log_error(Handle target, const P&... pieces) {
    detail::log_pieces(target, TERVANE_NAME("error"), pieces...);
}

// logger.isEnabledFor(level), with the levels of the logging module.
bool log_enabled(Handle logger, int level);
inline constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// target.debug, target.info, ... for level DEBUG..ERROR: the method of a log line
// looked up before the line computes its fields, as `logger.info(f"{len(a)}")` looks
// up logger.info before it takes len(a).
Ref log_method(Handle target, int level);

// Whether target.info(message), for target the logging module (log_info on the
// module), would do nothing at all, known without the message: target is the
// logging module with its own info function, the root logger already has a handler
// (else that function's first use sets one up) and log_dropped answers for the root
// logger. False means "not known": log as usual.
bool module_info_dropped(Handle target);

// print(text): the builtin print of the moment, so sys.stdout redirection applies.
// It is looked up when the text is already made: for texts whose making cannot be seen.
void print_line(Handle text);

}  // namespace tervane
