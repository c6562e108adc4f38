// tervane.analysis.visualization: plot_template and the 20 plot functions. Every
// name a call uses (converter, template, managers, enumeration, numpy, logging) is
// looked up in the module namespace at that call.
#include "runtime/idioms.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::visualization {
namespace {

// A plot function: convert the record, then plot_template with a fixed task type.
struct PlotFunction {
    const char* name;
    const char* converter;
    const char* enumeration;
    const char* member;
};

constexpr PlotFunction plot_functions[] = {
    {"plot_optpipulse", "optpipulse_convert", "TaskName", "OPTPIPULSE"},
    {"plot_s21", "s21_convert", "TaskName", "S21PEAK"},
    {"plot_s21multi", "s21_convert", "TaskName", "S21PEAKMULTI"},
    {"plot_nns21", "nns21_convert", "NNTaskName", "S21PEAK"},
    {"plot_s21vsflux", "s21vsflux_convert", "TaskName", "S21VFLUX"},
    {"plot_nns21vsflux", "nns21vsflux_convert", "NNTaskName", "S21VFLUX"},
    {"plot_drag", "drag_convert", "TaskName", "DRAG"},
    {"plot_singleshot", "singleshot_convert", "TaskName", "SINGLESHOT"},
    {"plot_nnspectrum2d", "nnspectrum2d_convert", "NNTaskName", "SPECTRUM2D"},
    {"plot_spectrum2d", "spectrum2d_convert", "TaskName", "SPECTRUM2D"},
    {"plot_t1fit", "t1fit_convert", "TaskName", "T1FIT"},
    {"plot_t2fit", "t2fit_convert", "TaskName", "T2FIT"},
    {"plot_rabicos", "rabicos_convert", "TaskName", "RABICOS"},
    {"plot_nnspectrum", "nnspectrum_convert", "NNTaskName", "SPECTRUM"},
    // Unlike its twin `spectrum`, plotted with the neural-network member.
    {"plot_spectrum", "spectrum_convert", "NNTaskName", "SPECTRUM"},
    {"plot_ramsey", "t2fit_convert", "TaskName", "RAMSEY"},
    {"plot_powershift", "powershift_convert", "TaskName", "POWERSHIFT"},
    {"plot_nnpowershift", "powershift_convert", "NNTaskName", "POWERSHIFT"},
    {"plot_rb", "rb_convert", "TaskName", "RB"},
    {"plot_delta", "delta_convert", "TaskName", "DELTA"},
};

// The interactive figure's path: "png" replaced by "html" anywhere in the text. When
// that changes nothing (run.PNG, run.jpg), the last suffix becomes ".html" instead, so
// that the page never overwrites the static picture; a path that already ends in
// ".html" (in any case) gains a second ".html" for the same reason.
Ref interactive_path(Handle png_path) {
    Ref html_path = png_path.call_method("replace", "png", "html");
    if (!html_path.eq(png_path)) return html_path;
    Ref stem = import_module("os.path").attr(TERVANE_NAME("splitext"))(png_path).item(0);
    html_path = fstr(stem, ".html");
    if (html_path.call_method("lower").eq(png_path.call_method("lower"))) html_path = fstr(png_path, ".html");
    return html_path;
}

// manager.plot_quantum_data(...) for one file result; the task type's value is read
// afresh for each manager.
Ref plot_with(Handle manager, Handle task_type, Handle save_path, Handle result, Handle record) {
    Ref plot_quantum_data = manager.attr(TERVANE_NAME("plot_quantum_data"));
    Ref value = task_type.attr(TERVANE_NAME("value"));
    return plot_quantum_data(kw("data_type", TERVANE_NAME("npy")), kw("task_type", value),
                             kw("save_path", save_path), kw("result", result), kw("dict_param", record));
}

// plot_template(data, results, save_path, task_type): the first file result with the
// record through both plot managers; answers [static figure] (or [] without results).
Ref plot_template(const Args& a) {
    Handle globals = a.globals(), data = a[0], save_path = a[2], task_type = a[3];
    Ref results(a[1]);
    // Only an exact dict is unwrapped; a mapping of a derived type is used as it stands.
    if (PyDict_CheckExact(results.ptr())) {
        if (results.contains(TERVANE_NAME("results")))
            results = results.item(TERVANE_NAME("results"));
        else if (results.contains(TERVANE_NAME("result")))
            results = results.item(TERVANE_NAME("result"));
    }
    // The managers take the record inside a 0-d object array.
    Ref record = lookup_global(globals, TERVANE_NAME("np")).attr(TERVANE_NAME("array"))(data);
    Ref dict_list = py_list({record});
    Ref interactive = lookup_global(globals, TERVANE_NAME("QuantumPlotPlyManager"))();
    Ref static_manager = lookup_global(globals, TERVANE_NAME("QuantumPlotPltManager"))();
    print_line(TERVANE_NAME("plotting ai image..."));
    print_line(save_path);
    Ref fig_list = py_list();
    // zip stops at the one wrapped record: only the first file result is plotted.
    for (const Ref& pair : iterate(lookup_global(globals, TERVANE_NAME("zip"))(results, dict_list))) {
        auto [result, wrapped] = unpack_pair(pair);
        Ref save_path_png = save_path.str();
        Ref save_path_html = interactive_path(save_path_png);
        Ref figure = plot_with(static_manager, task_type, save_path_png, result, wrapped);
        append(fig_list, figure);
        plot_with(interactive, task_type, save_path_html, result, wrapped);
    }
    Ref info = lookup_global(globals, TERVANE_NAME("logging")).attr(TERVANE_NAME("info"));
    info(fstr("Saving ai image to:", save_path));
    return fig_list;
}

struct PlotNames {
    Handle converter, enumeration, member;
};

// plot_x(data, results, save_path): converts, then plot_template with the row's member.
Ref plot(const Args& a, const PlotNames& names) {
    Handle globals = a.globals();
    Ref data = lookup_global(globals, names.converter)(a[0]);
    Ref template_function = lookup_global(globals, TERVANE_NAME("plot_template"));
    Ref member = lookup_global(globals, names.enumeration).attr(names.member);
    return template_function(data, a[1], a[2], kw("task_type", member));
}

// As the decorator of a def: handle_exceptions is looked up, the function made, then wrapped.
void define_plot_function(const Module& m, const PlotFunction& row) {
    Ref wrap = lookup_global(m.ns(), TERVANE_NAME("handle_exceptions"));
    PlotNames names{intern_forever(row.converter), intern_forever(row.enumeration), intern_forever(row.member)};
    Ref function = m.function(row.name, {arg("data"), arg("results"), arg("save_path")},
                              [names](const Args& a) { return plot(a, names); });
    m.set(row.name, wrap(function));
}

}  // namespace

void body(const Module& m) {
    m.set("np", m.import("numpy"));
    // Loaded for its effect only; nothing of pyplot is called.
    m.set("plt", m.import("matplotlib.pyplot"));
    from_import(m, "lorvex.draw.pltmanager", {"QuantumPlotPltManager"});
    from_import(m, "lorvex.draw.plymanager", {"QuantumPlotPlyManager"});
    from_import(m, "lorvex", {"TaskName", "NNTaskName"});
    m.set("logging", m.import("logging"));
    from_import(m, "lorvex", {"handle_exceptions"});
    from_import(m, "tervane.analysis.format",
                {"optpipulse_convert", "s21_convert", "s21vsflux_convert", "drag_convert", "singleshot_convert",
                 "nnspectrum2d_convert", "nns21vsflux_convert", "spectrum2d_convert", "t1fit_convert",
                 "t2fit_convert", "rabicos_convert", "nnspectrum_convert", "spectrum_convert", "nns21_convert",
                 "powershift_convert", "rb_convert", "delta_convert"});
    Ref default_member = lookup_global(m.ns(), TERVANE_NAME("TaskName")).attr("S21PEAK");
    m.def("plot_template", {arg("data"), arg("results"), arg("save_path"), arg("task_type", default_member)},
          plot_template);
    for (const PlotFunction& row : plot_functions) define_plot_function(m, row);
}

}  // namespace tervane::analysis::visualization
