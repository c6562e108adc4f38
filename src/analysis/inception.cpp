// tervane.analysis.inception: the two service templates and the 20 analysis entry
// points. Every name a call uses (client class, settings, converter, template,
// enumeration, logging) is looked up in the module namespace at that call, so a
// name replaced there takes effect at the next call.
#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::inception {
namespace {

// A service template: the client it makes, the threshold it sends, and the
// enumeration whose SPECTRUM2D member is its default task type.
struct Template {
    const char* name;
    const char* client;
    double threshold;
    const char* enumeration;
};

constexpr Template templates[] = {
    {"nnscope_template", "NervaloClient", 0.3, "NNTaskName"},
    {"scope_template", "VelmoraClient", 0.1, "TaskName"},
};

// An entry point: convert the record, then hand it to a template with a fixed task
// type. Wrapped ones sit inside handle_exceptions inside control_api_execution.
struct EntryPoint {
    const char* name;
    const char* converter;
    const char* template_name;
    const char* enumeration;
    const char* member;
    bool wrapped;
};

constexpr EntryPoint entry_points[] = {
    {"nnspectrum2d", "nnspectrum2d_convert", "nnscope_template", "NNTaskName", "SPECTRUM2D", true},
    {"spectrum2d", "spectrum2d_convert", "scope_template", "TaskName", "SPECTRUM2D", false},
    {"nnpowershift", "powershift_convert", "nnscope_template", "NNTaskName", "POWERSHIFT", true},
    {"nnspectrum", "nnspectrum_convert", "nnscope_template", "NNTaskName", "SPECTRUM", true},
    {"nns21", "nns21_convert", "nnscope_template", "NNTaskName", "S21PEAK", true},
    {"s21", "s21_convert", "scope_template", "TaskName", "S21PEAK", true},
    {"s21multi", "s21_convert", "scope_template", "TaskName", "S21PEAKMULTI", true},
    {"rabi", "rabicos_convert", "scope_template", "TaskName", "RABICOS", true},
    {"ramsey", "t2fit_convert", "scope_template", "TaskName", "RAMSEY", true},
    {"t1fit", "t1fit_convert", "scope_template", "TaskName", "T1FIT", true},
    {"t2fit", "t2fit_convert", "scope_template", "TaskName", "T2FIT", true},
    {"optpipulse", "optpipulse_convert", "scope_template", "TaskName", "OPTPIPULSE", true},
    {"spectrum", "spectrum_convert", "scope_template", "TaskName", "SPECTRUM", true},
    {"powershift", "powershift_convert", "scope_template", "TaskName", "POWERSHIFT", true},
    {"s21vsflux", "s21vsflux_convert", "scope_template", "TaskName", "S21VFLUX", true},
    {"nns21vsflux", "nns21vsflux_convert", "nnscope_template", "NNTaskName", "S21VFLUX", false},
    {"allxy_drag", "drag_convert", "scope_template", "TaskName", "DRAG", true},
    {"singleshot", "singleshot_convert", "scope_template", "TaskName", "SINGLESHOT", true},
    {"rb", "rb_convert", "scope_template", "TaskName", "RB", true},
    {"delta", "delta_convert", "scope_template", "TaskName", "DELTA", true},
};

// template(image, task_type): sends the record to the service and answers its
// filtered results unchanged.
Ref scope(const Args& a, Handle client_name, double threshold) {
    Handle globals = a.globals(), image = a[0], task_type = a[1];
    Ref client_class = lookup_global(globals, client_name);
    Ref url = lookup_global(globals, TERVANE_NAME("API_URL"));
    Ref api_key = lookup_global(globals, TERVANE_NAME("API_KEY"));
    Ref client = client_class(kw("url", url), kw("api_key", api_key));
    Ref response =
        call_method(client, TERVANE_NAME("request"), kw("file_list", py_list({image})), kw("task_type", task_type));
    Ref get_filtered_result = client.attr(TERVANE_NAME("get_filtered_result"));
    Ref value = task_type.attr(TERVANE_NAME("value"));
    Ref results = get_filtered_result(response, threshold, kw("task_type", value));
    // The text is built whether or not debug records are wanted.
    Ref debug = lookup_global(globals, TERVANE_NAME("logging")).attr(TERVANE_NAME("debug"));
    debug(fstr("results:", results));
    return results;
}

struct EntryNames {
    Handle converter, template_name, enumeration, member;
};

// entry(image): the converted record goes to the template, never the caller's.
Ref analyse(const Args& a, const EntryNames& names) {
    Handle globals = a.globals();
    Ref image = lookup_global(globals, names.converter)(a[0]);
    Ref template_function = lookup_global(globals, names.template_name);
    Ref member = lookup_global(globals, names.enumeration).attr(names.member);
    return template_function(image, kw("task_type", member));
}

void define_template(const Module& m, const Template& row) {
    Ref default_member = lookup_global(m.ns(), intern_forever(row.enumeration)).attr("SPECTRUM2D");
    Handle client = intern_forever(row.client);
    double threshold = row.threshold;
    m.def(row.name, {arg("image"), arg("task_type", default_member)},
          [client, threshold](const Args& a) { return scope(a, client, threshold); });
}

// As the decorators of a def: the outer decorator is made first (with ENABLE_API as
// it stands now), then the function, then handle_exceptions and the outer one apply.
void define_entry_point(const Module& m, const EntryPoint& row) {
    Ref outer, inner;
    if (row.wrapped) {
        Ref enable_api = lookup_global(m.ns(), TERVANE_NAME("ENABLE_API"));
        outer = lookup_global(m.ns(), TERVANE_NAME("control_api_execution"))(kw("enable_api", enable_api));
        inner = lookup_global(m.ns(), TERVANE_NAME("handle_exceptions"));
    }
    EntryNames names{intern_forever(row.converter), intern_forever(row.template_name),
                     intern_forever(row.enumeration), intern_forever(row.member)};
    Ref function = m.function(row.name, {arg("image")}, [names](const Args& a) { return analyse(a, names); });
    if (row.wrapped) function = outer(inner(function));
    m.set(row.name, function);
}

}  // namespace

void body(const Module& m) {
    from_import(m, "lorvex", {"NervaloClient", "VelmoraClient"});
    from_import(m, "lorvex", {"NNTaskName", "TaskName"});
    // The module keeps its own copies: later changes in config do not reach it.
    from_import(m, "tervane.analysis.config", {"API_URL", "API_KEY", "ENABLE_API"});
    m.set("logging", m.import("logging"));
    from_import(m, "lorvex", {"handle_exceptions", "control_api_execution"});
    from_import(m, "tervane.analysis.format",
                {"optpipulse_convert", "s21_convert", "singleshot_convert", "nnspectrum2d_convert", "drag_convert",
                 "s21vsflux_convert", "nns21vsflux_convert", "spectrum2d_convert", "t1fit_convert", "t2fit_convert",
                 "rabicos_convert", "nnspectrum_convert", "spectrum_convert", "nns21_convert", "powershift_convert",
                 "rb_convert", "delta_convert"});
    for (const Template& row : templates) define_template(m, row);
    for (const EntryPoint& row : entry_points) define_entry_point(m, row);
}

}  // namespace tervane::analysis::inception
