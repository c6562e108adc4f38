#include "analysis/format/converters.hpp"

namespace tervane::analysis::format {

Ref rabicos_convert(const Row& row, const Args& args) {
    Conversion call(row, args);
    Ref qubits = call.qubits();
    Ref record = call.new_record();
    for_each_qubit(qubits, [&](Handle name, Py_ssize_t index) {
        std::array<Value, 6> values;
        Value& x_array = values[static_cast<std::size_t>(Var::axis0)];
        Ref axes = call.axes();
        if (axes.contains(TERVANE_NAME("amp")))
            x_array = call.axis_values(axes, "amp");
        else if (axes.contains(TERVANE_NAME("drive_amp")))
            x_array = call.axis_values(axes, "drive_amp");
        else
            raise_error(PyExc_ValueError, row.axes[0].missing);

        const auto [key, value] = call.choose_data(row.keys, row.no_key);
        Part iq(call.source(value));
        call.log_shape(name, key, iq.shape());
        if (key == DataKey::iq && iq.ndim() == 3) {
            iq = iq.select({all, 0, all});
            call.log_cut(name, " | iq 3维数据剔除中间维后形状：", iq.shape());
        }
        // The qubit axis must hold every qubit; data without an axis 1 fails as shape[1] does.
        Ref length = shape_tuple(iq.shape()).item(1);
        if (PyLong_AsSsize_t(length.ptr()) != qubits.len())
            raise_error(PyExc_AssertionError, fstr("数据的 qubit 维度 ", length, " 与 qubits 数量不匹配"));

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
    Ref name = qubits.item(0);
    assert_name(name);
    call.convert_qubit(name, 0);
    return record;
}

}  // namespace tervane::analysis::format
