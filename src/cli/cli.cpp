// tervane.cli.cli: the command-line application on typer.
#include "runtime/runtime.hpp"

namespace tervane::cli::cli {
namespace {

// typer.echo(f"{pieces}"), with typer looked up as the module sees it at this call,
// and typer.echo found before the pieces are formatted.
template <class... P>
void echo(const Args& a, const P&... pieces) {
    Ref typer_echo = lookup_global(a.globals(), TERVANE_NAME("typer")).attr(TERVANE_NAME("echo"));
    typer_echo(fstr(pieces...));
}

// hello(content, user): greets, or ends the run with status 1 for the user "exit".
Ref hello(const Args& a) {
    Handle content = a[0], user = a[1];
    if (user.is_none()) {
        echo(a, "Hello ", content, "!");
    } else if (user.eq(TERVANE_NAME("exit"))) {
        echo(a, TERVANE_NAME("Will exit now!"));
        Ref exit = lookup_global(a.globals(), TERVANE_NAME("typer")).attr(TERVANE_NAME("Exit"))(kw("code", 1));
        raise_error(reinterpret_cast<PyObject*>(Py_TYPE(exit.ptr())), exit);
    } else {
        echo(a, "Hello ", user, "!");
    }
    return {};
}

// The callback: the welcome line when no sub-command was given.
Ref callback(const Args& a) {
    if (a[0].attr(TERVANE_NAME("invoked_subcommand")).is_none()) echo(a, TERVANE_NAME("Welcome to Tervane!"));
    return {};
}

// main(): runs the application on the process's arguments.
Ref entry(const Args& a) {
    lookup_global(a.globals(), TERVANE_NAME("app"))();
    return {};
}

}  // namespace

void body(const Module& m) {
    Ref typer = m.import("typer");
    m.set("typer", typer);

    Ref app = typer.attr("Typer")(kw("help", "Tervane - Quantum Bit Control Command Line Interface"));
    m.set("app", app);

    Ref text = Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Ref hello_function = m.function(
        "hello",
        {arg("content", typer.attr("Argument")("World", kw("help", ""))).annotate(text),
         arg("user", typer.attr("Option")("Tervane", kw("help", "User name"))).annotate(text)},
        hello, "Start MCP service with HTTP transport");
    m.set("hello", app.attr("command")()(hello_function));

    Ref callback_function = m.function("main", {arg("ctx").annotate(typer.attr("Context"))}, callback,
                                       "Main entry point for Kestrin CLI");
    m.set("main", app.attr("callback")(kw("invoke_without_command", true))(callback_function));

    m.def("main", {}, entry, "Entry point function for the application");
}

}  // namespace tervane::cli::cli
