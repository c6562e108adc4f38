// tervane.analysis.utils: result files, the parameter service, and the result
// utilities that the update functions share.
#include "analysis/utils.hpp"

#include <sys/stat.h>

#include "analysis/result_file/result_file.hpp"
#include "runtime/idioms.hpp"

namespace tervane::analysis::utils {

namespace {

// The module's `logging` global, looked up as the function body would.
Ref logging_of(const Args& a) { return lookup_global(a.globals(), TERVANE_NAME("logging")); }

// ---------------------------------------------------------------------------
// Result files: read by the package's own reader (result_file/), which runs the
// file's opcodes under checks instead of handing them to pickle.

// The file's length in bytes from its status; -1 for what is no regular file (a pipe),
// whose status tells no length.
long long size_of(Handle os, Handle file) {
    // os.fstat(file.fileno())
    Ref fstat = os.attr("fstat");
    // fstat on the descriptor describes the opened file itself, not whatever the path names
    // afterwards.
    Ref descriptor = file.call_method("fileno");
    Ref status = fstat(descriptor);
    Ref mode = status.attr("st_mode");
    // A -1 with an error set means st_mode could not be converted; the pending Python error is
    // raised as PythonError.
    const long long mode_bits = PyLong_AsLongLong(mode.ptr());
    if (mode_bits == -1 && PyErr_Occurred()) throw PythonError{};
    // Only regular files report a usable size; a pipe or device reads as length -1, unknown.
    if ((mode_bits & S_IFMT) != S_IFREG) return -1;
    Ref size = status.attr("st_size");
    const long long bytes = PyLong_AsLongLong(size.ptr());
    if (bytes == -1 && PyErr_Occurred()) throw PythonError{};
    // Files of the system's own (/proc) show a size of 0 and hold more: read as a pipe.
    return bytes == 0 ? -1 : bytes;
}

// Reads one object from the open file and closes the file, also when reading fails.
Ref load_and_close(Handle tools, Handle os, Handle file) {
    Ref result;
    try {
        // size_of runs inside the try, so an fstat failure also closes the file.
        result = result_file::read(tools, file, size_of(os, file));
    } catch (const PythonError&) {
        // The pending exception is taken out while close runs and put back afterwards, so close is
        // not called with an error set and the read error is the one rethrown.
        Ref error = fetch_error();
        file.call_method("close");
        restore_error(std::move(error));
        throw;
    }
    file.call_method("close");
    return result;
}

// Each print finds print before it makes its text, as print(f"...") does.
Ref get_pkl_content(const Args& a, Handle tools) {
    Ref path = lookup_global(a.globals(), TERVANE_NAME("os")).attr(TERVANE_NAME("path"));
    Ref abs_path = path.call_method("abspath", a[0]);
    // A missing path prints a message and answers empty without raising.
    if (!path.call_method("exists", abs_path).truthy()) {
        Ref print = lookup_builtin(TERVANE_NAME("print"));
        print(fstr("❌ PKL文件不存在：", abs_path));
        return {};
    }
    Ref print = lookup_builtin(TERVANE_NAME("print"));
    Ref name = path.call_method("basename", abs_path);
    print(fstr("📌 读取PKL文件：", name));
    try {
        // Open, read and the key listing share one try, so a non-dict result, whose missing keys
        // method raises AttributeError, is reported as a read failure too.
        Ref file = lookup_builtin(TERVANE_NAME("open"))(abs_path, "rb");
        Ref result = load_and_close(tools, lookup_global(a.globals(), TERVANE_NAME("os")), file);
        print = lookup_builtin(TERVANE_NAME("print"));
        Ref keys = Ref::steal(PySequence_List(result.call_method("keys").ptr()));
        print("✅ PKL文件读取成功，数据结构包含：", keys);
        return result;
    } catch (const PythonError&) {
        // Only Exception subclasses are printed and swallowed; KeyboardInterrupt and SystemExit
        // propagate.
        if (!error_matches(PyExc_Exception)) throw;
        Ref error = fetch_error();
        print = lookup_builtin(TERVANE_NAME("print"));
        print(fstr("❌ 读取失败：", error));
        return {};
    }
}

// ---------------------------------------------------------------------------
// The parameter service: `s` of virelle.app, imported at every call so that a
// replaced `s` takes effect at once and the package works without the service.

Ref update_param(const Args& a) {
    // The service's answer to update is dropped; the function returns an empty Ref.
    import_from(a.globals(), "virelle.app", "s").call_method("update", a[0], a[1]);
    return {};
}

Ref query_param(const Args& a) {
    return import_from(a.globals(), "virelle.app", "s").call_method("query", a[0]);
}

// ---------------------------------------------------------------------------
// Result utilities.

Ref get_results_list(Handle logging, Handle result, Handle exp_name, Handle keys) {
    if (!result.isinstance(type_object(PyDict_Type))) {
        log_error(logging, exp_name, "结果格式错误，result类型：", result.type(), "，期望dict");
        return {};
    }
    Ref results_list, found_key;
    // Keys are tried in the tuple's order and the first one present wins, even if its value is
    // None.
    for (const Ref& key : iterate(keys)) {
        if (result.contains(key)) {
            results_list = result.call_method("get", key);
            found_key = key;
            break;
        }
    }
    // Example: {"results": None, "result": [...]} stops at "results", finds None and is refused
    // here without trying "result".
    if (!results_list || results_list.is_none()) {
        // f"{exp_name}结果格式错误，无有效{'/'.join(keys)}字段": the keys are joined after
        // the name is formatted.
        Ref error = log_method(logging, ERROR);
        Ref head = fstr(exp_name, "结果格式错误，无有效");
        Ref joined = py_str("/").call_method("join", keys);
        error(fstr(head, joined, "字段"));
        return {};
    }
    // The message names the key actually found, e.g. result when results was absent.
    if (!results_list.isinstance(type_object(PyList_Type))) {
        log_error(logging, exp_name, "结果格式错误，", found_key, "字段类型：", results_list.type(), "，期望list");
        return {};
    }
    return results_list;
}

// Shared by validate_list_bounds and within_bounds, so both warn with the same text.
void warn_out_of_bounds(Handle logging, Handle qubit, Handle context, Handle name) {
    log_warning(logging, qubit, " 无匹配的", context, "结果（", name, "索引越界）");
}

Ref validate_list_bounds(const Args& a) {
    Handle idx = a[0], lists = a[1], qubit = a[2], context = a[3];
    Ref logging = logging_of(a);
    // Lists are checked in the mapping's order and the first one that is too short stops the check
    // with a single warning: idx 3 against a list of length 3 warns and answers False.
    for (const Ref& item : iterate(lists.call_method("items"))) {
        auto [name, list] = unpack_pair(item);
        if (idx.ge(py_int(list.len()))) {
            warn_out_of_bounds(logging, qubit, context, name);
            return Ref(py_bool(false));
        }
    }
    return Ref(py_bool(true));
}

// Doc strings laid out as the summary, "Args:" and "Returns:" lines under a line break.
constexpr const char* validate_list_bounds_doc = R"(
    检查索引是否在所有列表范围内
    Args:
        idx: 索引值
        lists: 字典 {列表名: 列表对象}
        qubit: 比特名称
        context: 上下文描述（用于日志）
    Returns:
        bool: True=有效, False=越界
    )";

constexpr const char* validate_numeric_range_doc = R"(
    校验数值是否在指定范围内
    Args:
        value: 待校验值
        min_val: 最小值
        max_val: 最大值
        param_name: 参数名称
        allow_none: 是否允许None
    Returns:
        bool: True=有效, False=无效
    )";

}  // namespace

Ref validate_result(Handle logging, Handle result, Handle file_idx, Handle exp_name) {
    // results is preferred over result when both are present.
    Ref keys = py_tuple({TERVANE_NAME("results"), TERVANE_NAME("result")});
    Ref results_list = get_results_list(logging, result, exp_name, keys);
    if (!results_list) return {};
    // file_idx < 0 or file_idx >= len(results_list), and the length taken again for the message.
    bool out_of_range = file_idx.lt(py_int(0));
    if (!out_of_range) {
        Ref length = py_int(results_list.len());
        out_of_range = file_idx.ge(length);
    }
    if (out_of_range) {
        Ref error = log_method(logging, ERROR);
        Ref head = fstr(exp_name, " file_idx=", file_idx, " 越界，有效范围0~");
        // Example: two entries and file_idx 2 log a range of 0~1; with an empty list the bound
        // shown is -1.
        const Py_ssize_t last = results_list.len() - 1;
        error(fstr(head, py_int(last)));
        return {};
    }
    // The entry may be None; Call::read_file_result treats that as no result.
    return results_list.item(file_idx);
}

Ref position_of_highest(Handle confs) {
    // For confs [0.6, 0.9, 0.9], max is 0.9 and index answers 1, the first of the tie.
    Ref index = confs.attr(TERVANE_NAME("index"));
    return index(lookup_builtin(TERVANE_NAME("max"))(confs));
}

Best select_best_by_conf(Handle params, Handle confs) {
    // An empty params or confs gives three Nones before max is called, which would raise on an
    // empty list.
    if (!params.truthy() || !confs.truthy()) return {Ref(none()), Ref(none()), Ref(none())};
    Ref idx = position_of_highest(confs);
    Ref param = params.item(idx);
    // The confidence position indexes both lists, so params and confs are read as parallel lists.
    return {std::move(param), confs.item(idx), idx};
}

bool within_bounds(Handle logging, Py_ssize_t idx, Handle list, Handle qubit, Handle context,
                   Handle name) {
    // A C++ comparison: run_skeleton passes positions from 0 upward, so only the upper bound is
    // tested.
    if (idx < list.len()) return true;
    warn_out_of_bounds(logging, qubit, context, name);
    return false;
}

bool is_number(Handle value) {
    return value.isinstance(type_object(PyLong_Type)) || value.isinstance(type_object(PyFloat_Type));
}

bool validate_numeric_range(Handle logging, Handle value, Handle min_val, Handle max_val,
                            Handle param_name, bool allow_none) {
    // None passes only with allow_none; otherwise it falls to the type check and is logged as a
    // type error.
    if (value.is_none() && allow_none) return true;
    if (!is_number(value)) {
        log_error(logging, param_name, "类型错误：", value.type(), "，期望数值");
        return false;
    }
    // Written as a negated chain so that a NaN, which fails every comparison, is logged as out of
    // range: with bounds 0 and 1, both 1.2 and NaN are refused.
    if (!(min_val.le(value) && value.le(max_val))) {
        log_error(logging, param_name, "超出范围[", min_val, ", ", max_val, "]：", value);
        return false;
    }
    return true;
}

void body(const Module& m) {
    // The functions read these globals at call time through logging_of and lookup_global.
    m.set("os", m.import("os"));
    Ref numpy = m.import("numpy");
    m.set("np", numpy);
    Ref pickle = m.import("pickle");
    m.set("pickle", pickle);
    m.set("logging", m.import("logging"));

    Handle dict_type = type_object(PyDict_Type), str_type = type_object(PyUnicode_Type);
    Handle int_type = type_object(PyLong_Type), list_type = type_object(PyList_Type);
    Handle bool_type = type_object(PyBool_Type);

    // The reader's tools are gathered once at import from pickle and numpy and captured by the
    // get_pkl_content closure, so every call reuses them.
    Ref tools = result_file::gather_tools(pickle, numpy);
    m.def("get_pkl_content", {arg("pkl_file_path")},
          capturing({tools},
                    [](const Args& a) {
                        auto [tools] = a.captured<1>();
                        return get_pkl_content(a, tools);
                    }),
          "\n    读取你的PKL文件（包含上述复杂结构）\n    ");
    m.def("update_param", {arg("key").annotate(str_type), arg("value")}, update_param, "更新指定key的参数值");
    m.def("query_param", {arg("key").annotate(str_type)}, query_param, "查询指定key的参数");

    // keys: tuple[str, ...]
    Ref str_and_ellipsis = py_tuple({str_type, Handle(Py_Ellipsis)});
    // Builds the annotation tuple[str, ...] as a generic alias, as a Python signature would show
    // it.
    Ref tuple_of_str = Ref::steal(Py_GenericAlias(type_object(PyTuple_Type).ptr(), str_and_ellipsis.ptr()));
    m.def("_get_results_list",
          {arg("result").annotate(dict_type), arg("exp_name").annotate(str_type),
           arg("keys").annotate(tuple_of_str)},
          [](const Args& a) { return get_results_list(logging_of(a), a[0], a[1], a[2]); });
    m.def("validate_result",
          {arg("result").annotate(dict_type), arg("file_idx").annotate(int_type),
           arg("exp_name").annotate(str_type)},
          [](const Args& a) { return validate_result(logging_of(a), a[0], a[1], a[2]); },
          "验证result格式并返回指定索引的结果");
    m.def("select_best_by_conf", {arg("params").annotate(list_type), arg("confs").annotate(list_type)},
          [](const Args& a) {
              Best best = select_best_by_conf(a[0], a[1]);
              // Best becomes the Python (best_param, best_conf, best_idx) tuple, all None when a
              // list is empty.
              return py_tuple({best.param, best.conf, best.idx});
          },
          "选择置信度最高的参数，返回(best_param, best_conf, best_idx)");
    m.def("validate_list_bounds",
          {arg("idx").annotate(int_type), arg("lists").annotate(dict_type), arg("qubit").annotate(str_type),
           arg("context").annotate(str_type)},
          validate_list_bounds, validate_list_bounds_doc);
    m.def("validate_numeric_range",
          {arg("value"), arg("min_val"), arg("max_val"), arg("param_name").annotate(str_type),
           arg("allow_none", false).annotate(bool_type)},
          [](const Args& a) {
              // allow_none is read by truthiness, so any truthy value enables it.
              return Ref(py_bool(validate_numeric_range(logging_of(a), a[0], a[1], a[2], a[3], a[4].truthy())));
          },
          validate_numeric_range_doc);
}

}  // namespace tervane::analysis::utils
