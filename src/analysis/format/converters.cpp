/*
 * Four converters that run their own steps instead of the generic row pattern. rabicos and
 * s21mulit use Conversion for the qubits, the data choice, logging, checks and storage. powershift
 * copies the data into one numpy array and stores a transposed view of it for each qubit. rb reads
 * the raw result dict itself: it validates meta, the cycle axis, the signal type and the
 * population shape, computes 1 − population through a kernel or through numpy, and returns
 * {"image": {name: [x, [y_main, y_ref]]}}.
 */
#include "analysis/format/converters.hpp"

#include <cmath>

#include "runtime/idioms.hpp"

namespace tervane::analysis::format {

Ref rabicos_convert(const Row& row, const Args& args) {
    Conversion call(row, args);
    Ref qubits = call.qubits();
    Ref record = call.new_record();
    for_each_qubit(qubits, [&](Handle name, Py_ssize_t index) {
        // One slot per Var. Only axis0 and out0 are filled here.
        std::array<Value, 6> values;
        Value& x_array = values[static_cast<std::size_t>(Var::axis0)];
        Ref axes = call.axes();
        // amp is preferred over drive_amp. When neither exists, the error uses the row's first
        // axis message.
        if (axes.contains(TERVANE_NAME("amp")))
            x_array = call.axis_values(axes, "amp");
        else if (axes.contains(TERVANE_NAME("drive_amp")))
            x_array = call.axis_values(axes, "drive_amp");
        else
            raise_error(PyExc_ValueError, row.axes[0].missing);

        const auto [key, value] = call.choose_data(row.keys, row.no_key);
        Part iq(call.source(value));
        call.log_shape(name, key, iq.shape());
        // Only iq data loses its middle axis, at position 0. iq_avg and population keep their
        // shape.
        if (key == DataKey::iq && iq.ndim() == 3) {
            iq = iq.select({all, 0, all});
            call.log_cut(name, " | iq 3维数据剔除中间维后形状：", iq.shape());
        }
        // The qubit axis must hold every qubit; data without an axis 1 fails as shape[1] does.
        Ref length = shape_tuple(iq.shape()).item(1);
        if (PyLong_AsSsize_t(length.ptr()) != qubits.len())
            raise_error(PyExc_AssertionError, fstr("数据的 qubit 维度 ", length, " 与 qubits 数量不匹配"));

        // qubit = 1 marks entry 1 as the qubit column, so the magnitude can come from one batch
        // shared by all qubits.
        Ref amp_array = iq.select({all, index}, 1).apply(call.np(), Operation::magnitude)[0];
        values[static_cast<std::size_t>(Var::out0)] = {amp_array, shape_of(amp_array)};
        call.check(values);
        call.store(name, values);
    });
    return record;
}

Ref s21mulit_convert(const Row& row, const Args& args) {
    Conversion call(row, args);
    Ref qubits = call.qubits(true);
    Ref record = call.new_record();
    // Only the first qubit is converted. The others are ignored.
    Ref name = qubits.item(0);
    assert_name(name);
    call.convert_qubit(name, 0);
    return record;
}

namespace {

Ref slice_all() { return Ref::steal(PySlice_New(nullptr, nullptr, nullptr)); }

}  // namespace

Ref powershift_convert(const Row& row, const Args& args) {
    Conversion call(row, args);
    Ref qubits = call.qubits();
    Ref record = call.new_record();
    Ref axes = call.axes();
    // Both axes are checked before either is read, so the error names the first one missing.
    for (const char* axis : {"amp", "freq"})
        if (!axes.contains(interned(axis)))
            raise_error(PyExc_ValueError, fstr("数据中缺少 ", axis, " 轴，当前轴: ", keys_of(axes)));
    const Value power = call.axis_values(axes, "amp");
    const Value freq = call.axis_values(axes, "freq");
    if (power.shape.size() != 1 || freq.shape.size() != 1) raise_error(PyExc_AssertionError, "轴需为一维数组");

    const auto [key, value] = call.choose_data(row.keys, row.no_key);
    // np.array copies, so every later item is a view of this copy and not of the record's value.
    Ref iq_data = call.np().array(value);  // one new array; every item holds a view of it
    const Shape shape = shape_of(iq_data);
    if (shape.size() != 3)
        raise_error(PyExc_ValueError, fstr("iq_avg维度不符合预期: ", shape_tuple(shape),
                                           "，仅支持3维多比特数据 (m, n, k)（k=比特数）"));
    for_each_qubit(qubits, [&](Handle name, Py_ssize_t index) {
        // [:, :, index] has shape (m, n), and .T makes it (n, m). The tests below compare m with
        // freq and n with power.
        Ref single_bit_s = iq_data.item(py_tuple({slice_all(), slice_all(), py_int(index)}));
        if (shape[1] != power.shape[0]) raise_error(PyExc_AssertionError, "abs_s点数需与power轴一致");
        if (shape[0] != freq.shape[0]) raise_error(PyExc_AssertionError, "abs_s点数需与freq轴一致");
        call.image().set_item(name, py_tuple({freq.array, power.array, single_bit_s.attr(TERVANE_NAME("T"))}));
    });
    return record;
}

namespace {

[[noreturn]] void refuse(Ref message) { raise_error(PyExc_ValueError, message); }

// While pop_data has more than 3 axes it is replaced by its mean over the last one;
// then 1.0 minus it. The kernel does both in one pass over C-ordered data.
Ref excitation(const Numpy& np, Handle pop_data) {
    // The fast path needs float64 in native byte order and C order. The kernel then averages every
    // axis after the third and subtracts the result from 1, giving shape (d0, d1, d2) in one pass.
    Readable readable(pop_data);
    const kernels::View* view = readable.view();
    if (view && view->element == kernels::Element::float64 && !view->byteswapped && contiguous(*view, true)) {
        Shape kept(view->shape.begin(), view->shape.begin() + 3);
        Ref exc = np.empty(kept, np.dtype("float64"));
        Buffer out(exc, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        auto* averages = static_cast<double*>(out.data());
        // If the kernel does not stay clean, the numpy route below recomputes from pop_data.
        if (run_kernel(*view, [&] { return kernels::one_minus_mean(*view, 3, averages); })) return exc;
    }
    Ref reduced = Ref(pop_data);
    while (shape_of(reduced).size() > 3) reduced = reduced.attr(TERVANE_NAME("mean"))(kw("axis", -1));
    // The numpy route takes one mean over the last axis per step. For example, shape (2, 3, 10, 5,
    // 4) takes two means before 1.0 − x.
    return Ref::steal(PyNumber_Subtract(py_float(1.0).ptr(), reduced.ptr()));
}

}  // namespace

Ref rb_convert(const Row&, const Args& args) {
    Handle result = args[0];
    Numpy np(args.globals());
    // The type and both keys are checked before anything is read.
    if (!PyDict_Check(result.ptr()) || !result.contains(TERVANE_NAME("meta")) || !result.contains(TERVANE_NAME("data")))
        refuse(py_str("rb数据缺少meta/data字段"));
    Ref meta = result.item(TERVANE_NAME("meta"));
    Ref other = meta.call_method("get", "other", py_dict());
    Ref qubits = other.call_method("get", "qubits", py_list());
    if (!qubits.truthy()) refuse(py_str("rb数据缺少qubits定义"));
    Ref axes = meta.call_method("get", "axis", py_dict());
    if (!axes.contains(TERVANE_NAME("cycle"))) refuse(py_str("rb数据缺少cycle轴定义"));

    // np.array(axes["cycle"]["def"], dtype=np.float64): the function, the value, the type.
    Ref array = np.module().attr(TERVANE_NAME("array"));
    Ref cycle = axes.item(TERVANE_NAME("cycle")).item(TERVANE_NAME("def"));
    Ref x_array = array(cycle, np.dtype("float64"));
    const Shape x_shape = shape_of(x_array);
    if (x_shape.size() != 1)
        refuse(fstr("rb数据格式不符合要求：x_array应为1维数组，实际为", py_int(static_cast<Py_ssize_t>(x_shape.size())),
                    "维，形状", shape_tuple(x_shape)));
    // The signal defaults to "" and is lowercased, so the match is case-insensitive and a missing
    // signal is refused.
    Ref signal_type = other.call_method("get", "signal", "").call_method("lower");
    if (signal_type.ne(TERVANE_NAME("population"))) refuse(fstr("rb仅支持population数据，当前signal=", signal_type));
    Ref data = result.item(TERVANE_NAME("data"));
    if (!data.contains(TERVANE_NAME("population"))) refuse(py_str("rb数据缺少population字段"));

    // np.array is looked up again so population keeps the same order of lookups: function, value,
    // type.
    array = np.module().attr(TERVANE_NAME("array"));
    Ref population = data.item(TERVANE_NAME("population"));
    Ref pop_data = array(population, np.dtype("float64"));
    const Shape pop_shape = shape_of(pop_data);
    if (pop_shape.size() < 3)
        refuse(fstr("rb数据格式不符合服务器要求：population至少为3维数组，实际为",
                    py_int(static_cast<Py_ssize_t>(pop_shape.size())), "维，形状", shape_tuple(pop_shape)));
    Ref exc_data = excitation(np, pop_data);
    const Shape shape(pop_shape.begin(), pop_shape.begin() + 3);
    // The first three extents are the gate groups, the qubits and the points. Any further axes
    // were averaged away.
    const Py_ssize_t n_gates = shape[0], n_qubits_in_data = shape[1], n_points = shape[2];
    if (n_points != x_shape[0])
        refuse(fstr("cycle 长度 ", py_int(x_shape[0]), " 与 population 点数 ", py_int(n_points), " 不匹配"));
    const Py_ssize_t n_qubits = qubits.len();
    if (n_qubits_in_data != n_qubits)
        refuse(fstr("qubit 数量不匹配：数据维度 ", shape_tuple(shape), " vs meta qubits ", py_int(n_qubits)));
    if (n_gates != 1 && n_gates != 2) refuse(fstr("rb数据格式不符合服务器要求：gate组数应为1或2，实际为", py_int(n_gates)));

    Ref image = py_dict();
    Ref converted = py_dict();
    converted.set_item(TERVANE_NAME("image"), image);
    Py_ssize_t index = 0;
    for (const Ref& element : iterate(qubits)) {
        // The position is taken before any skip, so a blank name still uses up its slot.
        const Py_ssize_t i = index++;
        Ref name = call_method(element, TERVANE_NAME("strip"));
        if (!name.truthy()) continue;  // skipped; the later qubits keep their positions
        Ref y_main = exc_data.item(py_tuple({py_int(0), py_int(i)}));
        // With one gate group, y_ref is zeros shaped like y_main. With two groups, it comes from
        // group 1.
        Ref y_ref = n_gates == 1 ? np.module().attr(TERVANE_NAME("zeros_like"))(y_main)
                                 : exc_data.item(py_tuple({py_int(1), py_int(i)}));
        image.set_item(name, py_list({x_array, py_list({y_main, y_ref})}));
    }
    return converted;
}

}  // namespace tervane::analysis::format
