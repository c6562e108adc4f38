// _tervane_runtime_test: a module built only for the tests, which exercises the
// native runtime on its own (functions, classes, texts, logging, errors), and the
// vector loops that need no interpreter in every form the processor runs.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/result_file/result_file.hpp"
#include "analysis/result_file/text_check.hpp"
#include "runtime/buffer.hpp"
#include "runtime/clock.hpp"
#include "runtime/idioms.hpp"
#include "runtime/number.hpp"
#include "runtime/pristine.hpp"
#include "runtime/runtime.hpp"

namespace tervane {
namespace {

// all_kinds(a, b=2, *args, c, d=4, **kwargs) -> (a, b, args, c, d, kwargs)
Ref all_kinds(const Args& a) { return py_tuple({a[0], a[1], a[2], a[3], a[4], a[5]}); }

// pair(a, b) -> (a, b)
Ref pair(const Args& a) { return py_tuple({a[0], a[1]}); }

// remember(value, seen=[]): appends to the default list made once at load.
Ref remember(const Args& a) {
    check_status(PyList_Append(a[1].ptr(), a[0].ptr()));
    return Ref(a[1]);
}

// raise_value_error(message): raises ValueError(message).
Ref raise_value_error(const Args& a) { raise_error(PyExc_ValueError, a[0]); }

// call_keyword(function, value, key): function(value, key=key)
Ref call_keyword(const Args& a) { return a[0](a[1], kw("key", a[2])); }

// formatted(value, spec) -> format(value, spec)
Ref formatted(const Args& a) { return a[0].format(utf8_view(a[1].str()).data()); }

// fstring(a, b) -> f"a={a} b={b!r} s={b!s} f={a:.4f}"
Ref fstring(const Args& a) { return fstr("a=", a[0], " b=", repr_of(a[1]), " s=", str_of(a[1]), " f=", fmt(a[0], ".4f")); }

// log(name, level, message): name None logs through the logging module's functions.
Ref log(const Args& a) {
    Ref target = a[0].is_none() ? logging_module() : get_logger(utf8_view(a[0]).data());
    std::string_view level = utf8_view(a[1]);
    if (level == "debug") log_debug(target, a[2]);
    else if (level == "info") log_info(target, a[2]);
    else if (level == "warning") log_warning(target, a[2]);
    else log_error(target, a[2]);
    return {};
}

// log_fields(target, first, second): target.info(f"first={first} second={second}")
Ref log_fields(const Args& a) {
    log_info(a[0], "first=", a[1], " second=", a[2]);
    return {};
}

// echo(text): print(text)
Ref echo(const Args& a) {
    print_line(a[0]);
    return {};
}

// exception_of(function): calls it; answers the Exception it raised, or its result.
Ref exception_of(const Args& a) {
    try {
        return a[0]();
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception)) throw;
        return fetch_error();
    }
}

// Silent(): an object whose attribute look-up fails without setting an exception,
// as the slot of a faulty extension type may.
PyObject* silent_getattro(PyObject*, PyObject*) { return nullptr; }

// Clobbering(): an object whose deallocator clears the exception being raised, as
// the deallocator of a faulty extension type may.
void clobbering_dealloc(PyObject* self) {
    PyErr_Clear();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot silent_slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(silent_getattro)}, {0, nullptr}};
PyType_Slot clobbering_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(clobbering_dealloc)}, {0, nullptr}};
PyType_Spec silent_spec = {"_tervane_runtime_test.Silent", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, silent_slots};
PyType_Spec clobbering_spec = {"_tervane_runtime_test.Clobbering", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                               clobbering_slots};

// The Exception that body raised inside this native frame, caught as the package's
// catch sites catch it; None when it raised nothing.
template <class F>
Ref caught_here(F&& body) {
    try {
        body();
        return {};
    } catch (const PythonError&) {
        if (!error_matches(PyExc_Exception)) throw;
        return fetch_error();
    }
}

// attribute_failure(obj, name): the Exception that getattr(obj, name) raised.
Ref attribute_failure(const Args& a) {
    return caught_here([&] { a[0].attr(a[1]); });
}

// attribute_failure_passed_on(obj, name): getattr(obj, name), its exception taken
// and set again on the way out, as a clean-up that must not lose it does.
Ref attribute_failure_passed_on(const Args& a) {
    try {
        return a[0].attr(a[1]);
    } catch (const PythonError&) {
        Ref error = fetch_error();
        restore_error(std::move(error));
        throw;
    }
}

// failure_under_clobbering(): the Exception caught after a ValueError whose
// unwinding released a Clobbering.
Ref failure_under_clobbering(const Args& a) {
    return caught_here([&] {
        Ref clobbering = lookup_global(a.globals(), py_str("Clobbering"))();
        raise_error(PyExc_ValueError, "lost while unwinding");
    });
}

// closure_over(value) -> held: a new native function that answers value, which it captures.
Ref closure_over(const Args& a) {
    return Module(import_module("_tervane_runtime_test")).function("held", {}, capturing({a[0]}, [](const Args& b) {
        auto [value] = b.captured<1>();
        return Ref(value);
    }));
}

// global_reader() -> module_name: a new native function that answers the global __name__.
Ref global_reader(const Args&) {
    return Module(import_module("_tervane_runtime_test")).function("module_name", {}, [](const Args& b) {
        return lookup_global(b.globals(), TERVANE_NAME("__name__"));
    });
}

// clear_function(function): what the collector does to a native function to break
// a cycle through it.
Ref clear_function(const Args& a) {
    check_status(Py_TYPE(a[0].ptr())->tp_clear(a[0].ptr()));
    return {};
}

// items_of(iterable) -> list(iterable), through the iteration helper.
Ref items_of(const Args& a) {
    Ref out = py_list();
    for (const Ref& item : iterate(a[0])) check_status(PyList_Append(out.ptr(), item.ptr()));
    return out;
}

// The records made by make_record, of the class given to record_maker.
RecordMaker test_records;
// The methods recorded by own_methods.
OwnMethods test_methods;

// snapshot_holds(cls, change): records cls, calls change(), answers whether the
// snapshot holds for what change answers (cls when it answers None).
Ref snapshot_holds(const Args& a) {
    ClassSnapshot snapshot;
    snapshot.record(a[0]);
    Ref other = a[1]();
    return Ref(py_bool(snapshot.holds(other.is_none() ? a[0] : Handle(other))));
}

// text_bits(data) -> {form: [bits of each whole block of 64 words]} for each form of the
// result reader's loop that marks words beyond U+10FFFF which this processor runs, and
// under "beyond_bits" what its entry point gives for every word, a last partial block
// included.
Ref text_bits(const Args& a) {
    using namespace analysis::result_file;
    if (!PyBytes_Check(a[0].ptr())) raise_error(PyExc_TypeError, "text_bits() takes bytes");
    const char* data = PyBytes_AS_STRING(a[0].ptr());
    const std::uint64_t words = static_cast<std::uint64_t>(PyBytes_GET_SIZE(a[0].ptr())) / 4;
    std::vector<std::uint64_t> bits(blocks_of(words));
    Ref forms = py_dict();
    const auto keep = [&](const char* name, std::uint64_t blocks) {
        Ref listed = py_list();
        for (std::uint64_t k = 0; k < blocks; ++k)
            check_status(PyList_Append(listed.ptr(), Ref::steal(PyLong_FromUnsignedLongLong(bits[k])).ptr()));
        check_status(PyDict_SetItemString(forms.ptr(), name, listed.ptr()));
    };
    for (std::size_t i = 0; i < bits_form_count; ++i)
        if (bits_forms[i].usable) {
            std::fill(bits.begin(), bits.end(), 0xA5A5A5A5A5A5A5A5);
            bits_forms[i].run(data, words / block_words, bits.data());
            keep(bits_forms[i].name, words / block_words);
        }
    std::fill(bits.begin(), bits.end(), 0xA5A5A5A5A5A5A5A5);
    beyond_bits(data, words, bits.data());
    keep("beyond_bits", blocks_of(words));
    return forms;
}

// buffer_view(obj, writable) -> (format, itemsize, shape, strides, readonly) of its buffer.
Ref buffer_view(const Args& a) {
    const int flags = PyBUF_RECORDS_RO | (a[1].truthy() ? PyBUF_WRITABLE : 0);
    Buffer buffer(a[0], flags);
    const Py_buffer& v = buffer.view();
    Ref shape = Ref::steal(PyTuple_New(v.ndim)), strides = Ref::steal(PyTuple_New(v.ndim));
    for (int i = 0; i < v.ndim; ++i) {
        PyTuple_SET_ITEM(shape.ptr(), i, py_int(v.shape[i]).release());
        PyTuple_SET_ITEM(strides.ptr(), i, py_int(v.strides[i]).release());
    }
    return py_tuple({py_str(v.format), py_int(v.itemsize), shape, strides, py_bool(v.readonly)});
}

// counted_read(file, size) -> (value, count): the result reader's load of file, an open
// binary file of size bytes (-1: unknown, as for a pipe), with what it counted of the
// value, as a dict: "units", the units of work of any later use of it; "reach", of which
// its walks at every reach; "bytes", the bytes it charged. The package itself never gives
// these out.
Ref counted_read(const Args& a) {
    using namespace analysis::result_file;
    const long long size = PyLong_AsLongLong(a[1].ptr());
    if (size == -1 && PyErr_Occurred()) throw PythonError{};
    Ref tools = gather_tools(import_module("pickle"), import_module("numpy"));
    Count count;
    Ref value = read(tools, a[0], size, &count);
    Ref counted = py_dict();
    for (const auto& [name, figure] : {std::pair{"units", count.units}, {"reach", count.reach}, {"bytes", count.bytes}})
        counted.set_item(name, Ref::steal(PyLong_FromUnsignedLongLong(figure)));
    return py_tuple({value, counted});
}

void body(const Module& m) {
    Ref int_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    Ref str_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Ref list_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyList_Type));

    m.def("all_kinds", {arg("a"), arg("b", 2), varargs("args"), kwonly("c"), kwonly("d", 4), varkw("kwargs")},
          all_kinds, "Every kind of parameter.");
    m.def("pair", {arg("a"), arg("b")}, pair);
    m.def("keyword_only", {arg("a"), kwonly("k")}, pair);
    m.def("triple", {arg("a"), arg("b"), arg("c")}, [](const Args& a) { return py_tuple({a[0], a[1], a[2]}); });
    m.def("remember", {arg("value"), arg("seen", py_list())}, remember, "Remember a value.");
    m.def("annotated", {arg("x").annotate(int_type), arg("y", "s").annotate(str_type)}, pair, nullptr, list_type);
    m.def("raise_value_error", {arg("message")}, raise_value_error);
    m.def("call_keyword", {arg("function"), arg("value"), arg("key")}, call_keyword);
    m.def("formatted", {arg("value"), arg("spec")}, formatted);
    m.def("fstring", {arg("a"), arg("b")}, fstring);
    m.def("log", {arg("name"), arg("level"), arg("message")}, log);
    m.def("log_fields", {arg("target"), arg("first"), arg("second")}, log_fields);
    m.def("echo", {arg("text")}, echo);
    m.def("exception_of", {arg("function")}, exception_of);
    m.def("items_of", {arg("iterable")}, items_of);
    m.def("closure_over", {arg("value")}, closure_over);
    m.def("global_reader", {}, global_reader);
    m.def("clear_function", {arg("function")}, clear_function);
    m.set("Silent", Ref::steal(PyType_FromSpec(&silent_spec)));
    m.set("Clobbering", Ref::steal(PyType_FromSpec(&clobbering_spec)));
    m.def("attribute_failure", {arg("obj"), arg("name")}, attribute_failure);
    m.def("attribute_failure_passed_on", {arg("obj"), arg("name")}, attribute_failure_passed_on);
    m.def("failure_under_clobbering", {}, failure_under_clobbering);
    m.def("buffer_view", {arg("obj"), arg("writable")}, buffer_view);
    m.def("text_bits", {arg("data")}, text_bits);
    m.def("counted_read", {arg("file"), arg("size")}, counted_read);
    m.def("arithmetic", {arg("a"), arg("b")},
          [](const Args& a) {
              return py_tuple({add(a[0], a[1]), sub(a[0], a[1]), mul(a[0], a[1]), truediv(a[0], a[1])});
          });
    m.def("as_float", {arg("value")}, [](const Args& a) { return as_float(a[0]); });
    m.def("import_from", {arg("module"), arg("name")}, [](const Args& a) {
        return Module(import_module("_tervane_runtime_test")).import_from(utf8_view(a[0]).data(),
                                                                         utf8_view(a[1]).data());
    });
    // from os.path import join, splitext; then from os import sep, nothing_here (fails after sep).
    m.def("from_import_path_names", {}, [](const Args&) -> Ref {
        from_import(Module(import_module("_tervane_runtime_test")), "os.path", {"join", "splitext"});
        return {};
    });
    m.def("from_import_missing_name", {}, [](const Args&) -> Ref {
        from_import(Module(import_module("_tervane_runtime_test")), "os", {"sep", "nothing_here"});
        return {};
    });

    // A data class: Record(x: int, items: list = <new list>, label: str = "r").
    ClassBuilder record(m, "Record", "A record.");
    record.field("x", int_type)
        .field_factory("items", list_type, list_type)
        .field("label", str_type, py_str("r"))
        .method("__post_init__", {arg("self")}, [](const Args& a) -> Ref {
            // A negative x becomes its absolute value.
            Ref x = a[0].attr("x");
            if (PyLong_Check(x.ptr()) && x.lt(py_int(0))) a[0].set_attr("x", Ref::steal(PyNumber_Negative(x.ptr())));
            return {};
        });
    m.set("Record", record.build_dataclass());

    m.set("Color", make_enum(m, "Color", "Colours.", {{"RED", py_str("red")}, {"BLUE", py_str("blue")}}));

    // An abstract base class with an abstract method, a property and a method that
    // dispatches through the instance.
    ClassBuilder shape(m, "Shape", "A shape.");
    shape.metaclass(import_module("abc").attr("ABCMeta"))
        .attr("sides", py_int(0))
        .method("__init__", {arg("self"), arg("name", none())},
                [](const Args& a) -> Ref {
                    a[0].set_attr("name", a[1].truthy() ? Ref(a[1]) : py_str("shape"));
                    return {};
                })
        .abstract_method("area", {arg("self")}, [](const Args&) { return Ref(none()); }, "The area.")
        .property("label",
                  [](const Args& a) {
                      Ref name = a[0].attr("name");
                      Ref sides = a[0].attr("sides");
                      return fstr(name, "/", sides);
                  },
                  "Name and sides.")
        .method("describe", {arg("self")}, [](const Args& a) {
            Ref label = a[0].attr("label");
            Ref area = a[0].call_method("area");
            return fstr(label, ": ", area);
        });
    m.set("Shape", shape.build());

    // The idioms of runtime/idioms.hpp, each answering what its Python form answers.
    m.def("get_or", {arg("mapping"), arg("key"), arg("default")},
          [](const Args& a) { return get_or(a[0], a[1], a[2]); });
    m.def("item_if_present", {arg("mapping"), arg("key")}, [](const Args& a) { return item_if_present(a[0], a[1]); });
    // call_method_of(obj, name, holder): obj.name(holder.value, flag=True), the method
    // found before holder.value is read
    m.def("call_method_of", {arg("obj"), arg("name"), arg("holder")}, [](const Args& a) {
        MethodOf method(a[0], a[1]);
        Ref value = a[2].attr("value");
        return method(value, kw("flag", true));
    });
    // get_with_key(mapping, holder): mapping.get(holder.key, None)
    m.def("get_with_key", {arg("mapping"), arg("holder")}, [](const Args& a) {
        return get_with_key(a[0], [&] { return a[1].attr("key"); }, none());
    });
    m.def("append", {arg("sequence"), arg("item")}, [](const Args& a) {
        append(a[0], a[1]);
        return Ref();
    });
    m.def("unpack_pair", {arg("pair")}, [](const Args& a) {
        auto [first, second] = unpack_pair(a[0]);
        return py_tuple({first, second});
    });
    // walk(mapping, values, stop): the items (or values) up to and including the key or value stop.
    m.def("walk", {arg("mapping"), arg("values"), arg("stop", none())}, [](const Args& a) {
        Ref seen = py_list();
        auto visit = [&](Handle shown, Handle compared) {
            append(seen, shown);
            return !same_or_equal(compared, a[2]);
        };
        if (a[1].truthy())
            for_each_value(a[0], [&](const Ref& value) { return visit(value, value); });
        else
            for_each_item(a[0], [&](const Ref& key, const Ref& value) { return visit(py_tuple({key, value}), key); });
        return seen;
    });
    m.def("call_method", {arg("obj"), arg("name"), arg("value"), arg("key")},
          [](const Args& a) { return call_method(a[0], a[1], a[2], kw("key", a[3])); });
    m.def("while_handling", {arg("exception"), arg("function")}, [](const Args& a) {
        Handling handling(a[0]);
        return a[1]();
    });
    m.def("text_list", {}, [](const Args&) { return text_list({"a", "b"}); });

    // The fast paths of runtime/pristine.hpp.
    m.def("record_maker", {arg("cls")}, [](const Args& a) {
        test_records.record(a[0]);
        return Ref();
    });
    // make_record(cls, *args): cls(*args), made by the maker of record_maker.
    m.def("make_record", {arg("cls"), varargs("args")}, [](const Args& a) {
        std::vector<Handle> args;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[1].ptr()); ++i)
            args.emplace_back(PyTuple_GET_ITEM(a[1].ptr(), i));
        return test_records.make(a[0], args.data(), args.size());
    });
    m.def("snapshot_holds", {arg("cls"), arg("change")}, snapshot_holds);
    m.def("log_dropped", {arg("logger"), arg("level")},
          [](const Args& a) { return Ref(py_bool(log_dropped(a[0], static_cast<int>(PyLong_AsLong(a[1].ptr()))))); });
    // gate_dropped(logger, level): one remembering gate's answer.
    m.def("gate_dropped", {arg("logger"), arg("level")}, [](const Args& a) {
        static LogGate gate;
        return Ref(py_bool(gate.dropped(a[0], static_cast<int>(PyLong_AsLong(a[1].ptr())))));
    });
    // read_x_y(obj) -> (obj.x, obj.y), through one remembering reader.
    m.def("read_x_y", {arg("obj")}, [](const Args& a) {
        static AttributeReader<2> reader({"x", "y"});
        return py_tuple({reader.get(a[0], 0), reader.get(a[0], 1)});
    });
    // read_globals(namespace) -> (a, len) as a function with that namespace reads them.
    m.def("read_globals", {arg("namespace")}, [](const Args& a) {
        static GlobalReader<2> reader({"a", "len"});
        return py_tuple({reader.get(a[0], 0), reader.get(a[0], 1)});
    });
    // own_methods(cls) records the methods f and g of cls; uses_own(obj, index) asks
    // about one of them (-1: both).
    m.def("own_methods", {arg("cls")}, [](const Args& a) {
        test_methods.record(a[0], {"f", "g"});
        return Ref();
    });
    m.def("uses_own", {arg("obj"), arg("index")}, [](const Args& a) {
        const int index = static_cast<int>(PyLong_AsLong(a[1].ptr()));
        return Ref(py_bool(index < 0 ? test_methods.all_used_by(a[0]) : test_methods.used_by(a[0], index)));
    });
    m.def("local_now", {}, [](const Args&) { return local_now(); });
}

PyModuleDef runtime_test_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tervane_runtime_test",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tervane

PyMODINIT_FUNC PyInit__tervane_runtime_test() {
    using namespace tervane;
    PyObject* module = PyModule_Create(&runtime_test_def);
    if (module == nullptr) return nullptr;
    Ref owned = Ref::steal(module);
    return boundary([&] {
        init_function_type();
        body(Module(owned));
        return owned;
    });
}
