// tervane.analysis.format: the measurement-record converters, one row each in the
// order the module binds them.
#include "analysis/format/converters.hpp"

namespace tervane::analysis::format {
namespace {

// Doc-string pieces: a line break, lines indented by four blanks (the lines under
// "Args:" and "Returns:" by eight), and a last line of four blanks.
#define LINE(text) "    " text "\n"
// The returns line does not go through LINE. It gets its own eight blanks and then "\n" plus four
// blanks, which make the doc's last line.
#define BLOCK(result_line, returns_line) LINE("Args:") LINE("    " result_line) LINE("Returns:") "        " returns_line "\n    "
#define RESULT "result (dict): 原始实验数据字典（需包含meta/data核心字段）"
// Differs from RESULT only in the blanks around meta/data. Each row picks the one it uses.
#define RESULT_SPACED "result (dict): 原始实验数据字典（需包含 meta/data 核心字段）"
#define RETURNS "dict: 符合服务器要求的格式数据"
#define TO_LORVEX "将virelle格式数据转换为lorvex所需格式"

// The doc shared by the rows that have no text of their own.
constexpr const char* to_lorvex_doc = "\n" LINE(TO_LORVEX) BLOCK(RESULT, RETURNS);

// The same message with the keys in different orders. Each row uses the one whose order matches
// its .keys.
#define POPULATION_IQ_AVG_IQ "未检测到有效数据关键词（population/iq_avg/iq），请确认数据中的实际关键词名称。当前可用关键词: "
#define IQ_AVG_IQ "未检测到有效数据关键词（iq_avg/iq），请确认数据中的实际关键词名称。当前可用关键词: "
#define IQ_AVG_POPULATION_IQ "未检测到有效数据关键词（iq_avg/population/iq），请确认数据中的实际关键词名称。当前可用关键词: "
#define IQ_AVG_IQ_POPULATION "未检测到有效数据关键词（iq_avg/iq/population），请确认数据中的实际关键词名称。当前可用关键词: "

using enum Var;
using enum DataKey;

const Row optpipulse{
    .name = "optpipulse_convert",
    .doc = to_lorvex_doc,
    .log_opening = "optpipulse | qubit=",
    .axes = {{"amp", "optpipulse数据缺少AMP轴定义"}},
    .keys = {population, iq_avg, iq},
    .no_key = POPULATION_IQ_AVG_IQ,
    .slice = Slice::three_d,
    .transform = Transform::waveforms_wide,
    .checks = {dimension(out0, 2, "optpipulse数据格式不符合服务器要求：waveforms应为2维数组，实际为"),
               dimension(axis0, 1, "optpipulse数据格式不符合服务器要求：x_array应为1维数组，实际为"),
               length(out0, 1, axis0, "optpipulse数据格式不符合服务器要求：waveforms的第1维长度(",
                      ")需与x_array的第0维长度(")},
    .item = {out0, axis0},
};

// Shares optpipulse's axes and keys but uses Transform::waveforms instead of waveforms_wide.
const Row delta{
    .name = "delta_convert",
    .doc = "\n" LINE("将virelle格式数据转换为delta所需格式") LINE("核心适配：将所有数据转为「幅值取负的实数数组」，让波峰算法识别原波谷")
        BLOCK(RESULT, RETURNS "（值为实数数组，适配波峰算法）"),
    .log_opening = "delta | qubit=",
    .axes = {{"amp", "delta数据缺少AMP轴定义"}},
    .keys = {population, iq_avg, iq},
    .no_key = POPULATION_IQ_AVG_IQ,
    .slice = Slice::three_d,
    .transform = Transform::waveforms,
    .checks = {dimension(out0, 2, "delta数据格式不符合服务器要求：waveforms应为2维数组，实际为"),
               dimension(axis0, 1, "delta数据格式不符合服务器要求：x_array应为1维数组，实际为"),
               length(out0, 1, axis0, "delta数据格式不符合服务器要求：waveforms的第1维长度(", ")需与x_array的第0维长度(")},
    .item = {out0, axis0},
};

// s21_trace makes two outputs, so the item holds axis0, out0 and out1.
const Row s21{
    .name = "s21_convert",
    .doc = to_lorvex_doc,
    .log_opening = "s21 | qubit=",
    .axes = {{"freq", "数据缺少freq定义"}},
    .keys = {iq_avg, iq},
    .no_key = IQ_AVG_IQ,
    .slice = Slice::two_or_three_d,
    .cut = Cut::before_log,
    .transform = Transform::s21_trace,
    .checks = {dimension(axis0, 1, "s21数据格式不符合服务器要求：x_array应为1维数组，实际为"),
               dimension(part, 1, "s21数据格式不符合服务器要求：iq_avg应为1维数组，实际为"),
               length(out0, 0, axis0, "s21数据格式不符合服务器要求：amp的第0维长度(", ")需与x_array的第0维长度(")},
    .item = {axis0, out0, out1},
};

// The same fields as s21, but .run sends the call to s21mulit_convert, which converts only the
// first qubit.
const Row s21mulit{
    .name = "s21mulit_convert",
    .doc = "\n" LINE(TO_LORVEX "（S21多峰，仅取第一个qubit）") BLOCK(RESULT, RETURNS),
    .log_opening = "s21multi | qubit=",
    .axes = {{"freq", "数据缺少freq定义"}},
    .keys = {iq_avg, iq},
    .no_key = IQ_AVG_IQ,
    .slice = Slice::two_or_three_d,
    .cut = Cut::before_log,
    .transform = Transform::s21_trace,
    .checks = {dimension(axis0, 1, "s21multi数据格式不符合服务器要求：x_array应为1维数组，实际为"),
               dimension(part, 1, "s21multi数据格式不符合服务器要求：iq_avg应为1维数组，实际为"),
               length(out0, 0, axis0, "s21multi数据格式不符合服务器要求：amp的第0维长度(", ")需与x_array的第0维长度(")},
    .item = {axis0, out0, out1},
    .run = s21mulit_convert,
};

// The item puts axis0 before out0, the reverse of optpipulse.
const Row drag{
    .name = "drag_convert",
    .doc = to_lorvex_doc,
    .log_opening = "drag | qubit=",
    .axes = {{"lamb", "drag数据缺少LAMB轴定义"}},
    .keys = {population, iq_avg, iq},
    .no_key = POPULATION_IQ_AVG_IQ,
    .slice = Slice::three_d,
    .transform = Transform::waveforms_wide,
    .checks = {dimension(axis0, 1, "drag数据格式不符合服务器要求：x应为1维数组，实际为"),
               dimension(out0, 2, "drag数据格式不符合服务器要求：y0y1应为2维数组，实际为"),
               length(out0, 1, axis0, "drag数据格式不符合服务器要求：y0y1的第1维长度(", ")需与x的第0维长度(")},
    .item = {axis0, out0},
};

// With two axes, out0's axis 0 is checked against axis1 and its axis 1 against axis0.
const Row s21vsflux{
    .name = "s21vsflux_convert",
    .doc = to_lorvex_doc,
    .log_opening = "s21vsflux | qubit=",
    .axes = {{"freq", "s21vsflux数据缺少freq轴定义"}, {"read_bias", "s21vsflux数据缺少read_bias轴定义"}},
    .keys = {iq_avg, iq},
    .no_key = IQ_AVG_IQ,
    .slice = Slice::three_d,
    .transform = Transform::waveforms,  // iq_avg and iq only: magnitudes as float32
    .checks = {dimension(axis0, 1, "s21vsflux数据格式不符合服务器要求：volt应为1维数组，实际为"),
               dimension(axis1, 1, "s21vsflux数据格式不符合服务器要求：freq应为1维数组，实际为"),
               dimension(out0, 2, "s21vsflux数据格式不符合服务器要求：s应为2维数组，实际为"),
               length(out0, 0, axis1, "s21vsflux数据格式不符合服务器要求：s的第0维长度(", ")需与freq的第0维长度("),
               length(out0, 1, axis0, "s21vsflux数据格式不符合服务器要求：s的第1维长度(", ")需与volt的第0维长度(")},
    .item = {axis0, axis1, out0},
};

// No slice or transform is given. rabicos_convert does its own indexing and still applies these
// checks through call.check.
const Row rabicos{
    .name = "rabicos_convert",
    .doc = "\n" LINE("将 virelle 格式的 Rabi 幅度扫描数据转换为 lorvex 所需格式")
        BLOCK(RESULT_SPACED, RETURNS " {\"image\": {qubit_name: (x_array, amp_array)}}"),
    .log_opening = "rabicos | qubit=",
    .axes = {{"amp", "rabicos数据缺少amp轴定义"}},
    .keys = {iq_avg, population, iq},
    .no_key = IQ_AVG_POPULATION_IQ,
    .checks = {dimension(axis0, 1, "rabicos数据格式不符合服务器要求：x_array应为1维数组，实际为"),
               dimension(out0, 1, "rabicos数据格式不符合服务器要求：amp_array应为1维数组，实际为"),
               length(out0, 0, axis0, "rabicos数据格式不符合服务器要求：amp_array的第0维长度(",
                      ")需与x_array的第0维长度(")},
    .item = {axis0, out0},
    .run = rabicos_convert,  // its own steps: the magnitude of the qubit's column
};

// No axes are read. The whole data goes to Transform::shots, and too_few_dimensions holds the
// message pieces for data with too few axes.
const Row singleshot{
    .name = "singleshot_convert",
    .doc = to_lorvex_doc,
    .log_opening = "singleshot | qubit=",
    .keys = {iq_avg, iq, population},
    .no_key = IQ_AVG_IQ_POPULATION,
    .slice = Slice::whole,
    .transform = Transform::shots,
    .too_few_dimensions = {"singleshot数据需要至少3维数组（当前", "数据维度：", "），数据形状：", "，请确认数据格式是否符合要求"},
    .checks = {dimension(out0, 1, "singleshot数据格式不符合服务器要求：s0应为1维数组，实际为"),
               dimension(out1, 1, "singleshot数据格式不符合服务器要求：s1应为1维数组，实际为")},
    .item = {out0, out1},
};

// The two 2-D spectrum converters: the same conversion, each with its own name in
// its texts.
#define SPECTRUM2D_ROW(prefix)                                                                                    \
    Row {                                                                                                         \
        .name = prefix "_convert", .doc = to_lorvex_doc, .log_opening = prefix " | qubit=",                      \
        .axes = {{"freq", prefix "数据缺少freq轴定义"}, {"bias", prefix "数据缺少bias轴定义"}},                   \
        .keys = {iq_avg, population, iq}, .no_key = IQ_AVG_POPULATION_IQ, .slice = Slice::three_d,               \
        .transform = Transform::planes,                                                                           \
        .checks = {dimension(axis0, 1, prefix "数据格式不符合服务器要求：freq应为1维数组，实际为"),                 \
                   dimension(axis1, 1, prefix "数据格式不符合服务器要求：bias应为1维数组，实际为"),                 \
                   dimension(out0, 2, prefix "数据格式不符合服务器要求：s应为2维数组，实际为"),                     \
                   length(out0, 0, axis1, prefix "数据格式不符合服务器要求：s的第0维长度(", ")需与bias的第0维长度("), \
                   length(out0, 1, axis0, prefix "数据格式不符合服务器要求：s的第1维长度(", ")需与freq的第0维长度(")}, \
        .item = {out0_transposed, axis1, axis0},                                                                  \
    }

// Both rows come from one macro and differ only in the texts built from the prefix.
const Row nnspectrum2d = SPECTRUM2D_ROW("nnspectrum2d");
const Row spectrum2d = SPECTRUM2D_ROW("spectrum2d");

// The two delay-axis converters: the same conversion, each with its own name in its
// texts and its own first doc line.
#define DELAY_ROW(prefix, first_doc_line)                                                                         \
    Row {                                                                                                         \
        .name = prefix "_convert",                                                                                \
        .doc = "\n" LINE(first_doc_line)                                                                          \
            BLOCK(RESULT_SPACED, RETURNS " {\"image\": {qubit_name: (delay_array, population_array)}}"),          \
        .log_opening = prefix " | qubit=", .axes = {{"delay", prefix "数据缺少delay轴定义"}},                      \
        .keys = {population, iq_avg, iq}, .no_key = POPULATION_IQ_AVG_IQ, .slice = Slice::two_or_three_d,         \
        .cut = Cut::in_transform, .transform = Transform::waveforms,                                              \
        .checks = {dimension(axis0, 1, prefix "数据格式不符合服务器要求：delay_array应为1维数组，实际为"),          \
                   dimension(out0, 1, prefix "数据格式不符合服务器要求：population应为1维数组，实际为"),            \
                   length(out0, 0, axis0, prefix "数据格式不符合服务器要求：population的第0维长度(",                \
                          ")需与delay_array的第0维长度(")},                                                        \
        .item = {axis0, out0},                                                                                    \
    }

// The same row shape for both, with only the prefix and the first doc line changed.
const Row t1fit = DELAY_ROW("t1fit", "将 virelle 格式的 T1 弛豫数据转换为 lorvex 所需格式");
const Row t2fit = DELAY_ROW("t2fit", "将 virelle 格式的 T2/Ramsey 数据转换为 lorvex 所需格式");

// No axes, checks or item are given. powershift_convert reads amp and freq and stores its items
// itself.
const Row powershift{
    .name = "powershift_convert",
    .doc = "\n" LINE(TO_LORVEX) LINE("适配多比特场景：iq_avg最后一维为比特索引") LINE("Args:") LINE(RESULT) LINE("Returns:")
        "        " RETURNS "\n    ",
    .keys = {iq_avg, iq, population},
    .no_key = IQ_AVG_IQ_POPULATION,
    .run = powershift_convert,  // its own steps: views of one array
};

// The only row with .own_frequency and .item_is_list set.
const Row nnspectrum{
    .name = "nnspectrum_convert",
    .doc = "\n" LINE(TO_LORVEX "（一维频谱专用）") BLOCK(RESULT, "dict: 服务器要求的格式数据"),
    .log_opening = "nnspectrum | qubit=",
    .axes = {{"freq", "nnspectrum数据缺少freq轴定义"}},
    .own_frequency = true,
    .keys = {iq_avg, population, iq},
    .no_key = IQ_AVG_POPULATION_IQ,
    .slice = Slice::two_or_three_d,
    .cut = Cut::in_transform,
    .transform = Transform::waveforms,
    .checks = {dimension(axis0, 1, "nnspectrum数据格式不符合服务器要求：freq应为1维数组，实际为"),
               dimension(out0, 1, "nnspectrum数据格式不符合服务器要求：s应为1维数组，实际为"),
               length(out0, 0, axis0, "nnspectrum数据格式不符合服务器要求：s的第0维长度(", ")需与freq的第0维长度(")},
    .item = {axis0, out0},
    .item_is_list = true,
};

// Only name, doc and run are given, and rb_convert ignores the row it receives.
const Row rb{
    .name = "rb_convert",
    .doc = "\n" LINE("将virelle格式RB数据转换为lorvex所需格式")
        BLOCK(RESULT, RETURNS " {\"image\": {qubit_name: [x_array, [y_main, y_ref]]}}"),
    .run = rb_convert,  // its own steps, texts and checks
};

// The module's converters in binding order; an alias names its target, which it
// looks up in the module's namespace at every call.
struct Binding {
    // Null for an alias entry.
    const Row* row;
    const char* alias;
    // The name the alias calls. It is looked up again at every call, so it follows any rebinding.
    const char* target;
};

// Converters are defined in this order. Each alias comes after its target.
const Binding bindings[] = {
    {&optpipulse, nullptr, nullptr},
    {&delta, nullptr, nullptr},
    {&s21, nullptr, nullptr},
    {nullptr, "nns21_convert", "s21_convert"},
    {&s21mulit, nullptr, nullptr},
    {&drag, nullptr, nullptr},
    {&s21vsflux, nullptr, nullptr},
    {nullptr, "nns21vsflux_convert", "s21vsflux_convert"},
    {&singleshot, nullptr, nullptr},
    {&nnspectrum2d, nullptr, nullptr},
    {&spectrum2d, nullptr, nullptr},
    {&rabicos, nullptr, nullptr},
    {&t1fit, nullptr, nullptr},
    {nullptr, "ramsey_convert", "t1fit_convert"},
    {&t2fit, nullptr, nullptr},
    {&powershift, nullptr, nullptr},
    {&nnspectrum, nullptr, nullptr},
    {nullptr, "spectrum_convert", "nnspectrum_convert"},
    {&rb, nullptr, nullptr},
};

}  // namespace

void body(const Module& m) {
    // These globals are set before any converter is defined. Numpy looks up `np` and `scipy` in
    // the globals at each call.
    m.set("logging", m.import("logging"));
    m.set("np", m.import("numpy"));
    m.set("scipy", m.import("scipy"));
    for (const Binding& binding : bindings) {
        if (binding.row) {
            const Row* row = binding.row;
            // The lambda holds a pointer to the static Row and passes that row and the call's
            // arguments to the row's run function.
            m.def(row->name, {arg("result")}, [row](const Args& a) { return row->run(*row, a); }, row->doc);
        } else {
            const char* target = binding.target;
            // The target is found by name in the module's globals at each call, and the alias
            // passes the call's first argument, result, to it.
            m.def(binding.alias, {arg("result")},
                  [target](const Args& a) { return lookup_global(a.globals(), py_str(target))(a[0]); });
        }
    }
}

}  // namespace tervane::analysis::format
