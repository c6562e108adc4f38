/*
 * Turns a measurement result into a record with an "image" dict holding one entry per qubit.
 * `convert` builds a `Conversion`, which reads the qubit list and so fixes how many columns a pass
 * over the data serves. Then, for each qubit, `convert_qubit` reads the axis arrays the row asks
 * for, picks the first data key present and slices that qubit's part from a shared `Source`. It
 * then transforms the part, checks the shapes and stores the tuple or list. The choices come from
 * the `Row`, and axis arrays and the current data source are cached per call.
 */
#include "analysis/format/pattern.hpp"

#include <limits>

#include "runtime/idioms.hpp"

namespace tervane::analysis::format {

// The switch covers each `DataKey`; the return after it only serves a value outside the enum,
// which gets "iq".
Handle key_name(DataKey key) {
    switch (key) {
        case DataKey::population: return TERVANE_NAME("population");
        case DataKey::iq_avg: return TERVANE_NAME("iq_avg");
        case DataKey::iq: return TERVANE_NAME("iq");
    }
    return TERVANE_NAME("iq");
}

// The keys are listed for the error text of `choose_data`, through the mapping's own `keys`
// method.
Ref keys_of(Handle mapping) { return Ref::steal(PySequence_List(mapping.call_method("keys").ptr())); }

// Raises AssertionError where the name is not a str or has length zero.
void assert_name(Handle name) {
    // Made on every call, whatever the interpreter's optimisation setting.
    if (!PyUnicode_Check(name.ptr()) || name.len() <= 0) raise_error(PyExc_AssertionError, "量子比特名不能为空");
}

// Names are stripped before the check, so a name of only whitespace fails it too.
Ref checked_name(Handle element) {
    Ref name = call_method(element, TERVANE_NAME("strip"));
    assert_name(name);
    return name;
}

// ---------------------------------------------------------------------------

Conversion::Conversion(const Row& row, const Args& args)
    : row_(row), result_(args[0]), np_(args.globals()), logging_(lookup_global(args.globals(), TERVANE_NAME("logging"))) {}

// The qubits sit under result["meta"]["other"]["qubits"]; a missing key raises from the item
// lookup.
Ref Conversion::qubits(bool only_first) {
    Ref qubits = result_.item(TERVANE_NAME("meta")).item(TERVANE_NAME("other")).item(TERVANE_NAME("qubits"));
    // How many qubit positions a pass over the data should serve at once.
    if (only_first)
        columns_ = 1;
    else if (PyList_Check(qubits.ptr()) || PyTuple_Check(qubits.ptr()))
        columns_ = PySequence_Fast_GET_SIZE(qubits.ptr());
    else
        columns_ = std::numeric_limits<Py_ssize_t>::max();
    // A qubits value that is not a list or tuple leaves `columns_` at the largest Py_ssize_t, so
    // its count does not cap the columns served.
    return qubits;
}

// `image_` is kept so that `store` writes into the dict already placed in the returned record;
// this must run before any `store`.
Ref Conversion::new_record() {
    image_ = py_dict();
    Ref record = py_dict();
    record.set_item(TERVANE_NAME("image"), image_);
    return record;
}

Ref Conversion::axes() const { return result_.item(TERVANE_NAME("meta")).item(TERVANE_NAME("axis")); }

// The cache compares definitions by identity, not equality, and is searched in order, so an equal
// but distinct object is converted again.
Value Conversion::made(Handle definition) {
    // The same definition object again (every qubit reads the same axis) is not
    // converted again: each qubit still receives a new array of its own.
    for (const auto& [seen, array] : axes_made_)
        if (seen.is(definition)) {
            // Copying keeps one qubit's changes to its array out of the other qubits' arrays and
            // out of the cache.
            Ref copy = np_.array(array);
            return {copy, shape_of(copy)};
        }
    // A definition is first converted as float64 and the result remembered for later qubits.
    Ref array = np_.array(definition, "float64");
    axes_made_.emplace_back(Ref(definition), array);
    return {array, shape_of(array)};
}

Value Conversion::axis_values(Handle axes, const char* axis) {
    Ref entry = axes.item(interned(axis));
    return made(entry.item(TERVANE_NAME("def")));
}

// `read.missing` is the error text when the axis key is absent from meta["axis"].
Value Conversion::read_axis(const AxisRead& read, Handle name) {
    Ref axes = this->axes();
    Handle axis = interned(read.axis);
    if (!axes.contains(axis)) raise_error(PyExc_ValueError, read.missing);
    if (!row_.own_frequency) return axis_values(axes, read.axis);
    // The qubit's own sweep under "$gate.R.<name>.params.frequency", else the def values;
    // `get` is looked up before `def` is read, and `def` is read in every case.
    Ref entry = axes.item(axis);
    // Whatever raises while looking up `get` surfaces before anything about "def".
    Ref get = entry.attr(TERVANE_NAME("get"));
    Ref definition = entry.item(TERVANE_NAME("def"));
    Ref key = fstr("$gate.R.", name, ".params.frequency");
    // For qubit "Q1" the key is "$gate.R.Q1.params.frequency"; where it is absent, `get` returns
    // the def value, which is then converted like any definition.
    return made(get(key, definition));
}

// Keys are tried in the row's order, so the first present wins even where later ones exist too.
std::pair<DataKey, Ref> Conversion::choose_data(const std::vector<DataKey>& keys, const char* no_key) const {
    Ref data = result_.item(TERVANE_NAME("data"));
    for (DataKey key : keys)
        if (data.contains(key_name(key))) return {key, data.item(key_name(key))};
    // The error text is `no_key` followed by the list of keys the data actually has.
    raise_error(PyExc_ValueError, fstr(no_key, keys_of(data)));
}

Source& Conversion::source(Handle value) {
    // Each data value is made into one array per call, however many qubits read it.
    if (!source_ || !source_->value().is(value)) {
        // The old source is released before the new one is built, so two converted arrays are
        // never held at once.
        source_.reset();
        // `columns_` must already be set by `qubits`, since the source sizes its column pass from
        // it.
        source_ = std::make_unique<Source>(np_, value, columns_);
    }
    return *source_;
}

// The text of a line is built only when the root logger would pass it on.
void Conversion::log_shape(Handle name, DataKey key, const Shape& shape) const {
    if (module_info_dropped(logging_)) return;
    log_info(logging_, row_.log_opening, name, " | key=", key_name(key), " | shape=", shape_tuple(shape));
}

void Conversion::log_cut(Handle name, const char* what, const Shape& shape) const {
    if (module_info_dropped(logging_)) return;
    log_info(logging_, row_.log_opening, name, what, shape_tuple(shape));
}

// Each check either compares a value's number of dimensions with n, or compares length n of value
// a with the first length of value b.
void Conversion::check(const std::array<Value, 6>& values) const {
    for (const Check& c : row_.checks) {
        const Value& a = values[static_cast<std::size_t>(c.a)];
        if (c.kind == Check::dimension) {
            const auto ndim = static_cast<Py_ssize_t>(a.shape.size());
            if (ndim != c.n) raise_error(PyExc_ValueError, fstr(c.piece, py_int(ndim), "维，形状", shape_tuple(a.shape)));
            continue;
        }
        const Value& b = values[static_cast<std::size_t>(c.b)];
        const auto axis = static_cast<std::size_t>(c.n);
        // Example: a of shape (5, 3), n = 1, b of shape (3,) passes, since 3 equals 3.
        if (axis < a.shape.size() && !b.shape.empty() && a.shape[axis] == b.shape[0]) continue;
        // shape[i] of a shape too short raises the interpreter's IndexError.
        Ref length_a = shape_tuple(a.shape).item(c.n);
        Ref length_b = shape_tuple(b.shape).item(0);
        raise_error(PyExc_ValueError, fstr(c.piece, length_a, c.piece_b, length_b, ")一致"));
    }
}

void Conversion::store(Handle name, const std::array<Value, 6>& values) const {
    // The new list or tuple owns its slots, so each value is released into it and not released
    // again.
    Ref item = Ref::steal(row_.item_is_list ? PyList_New(static_cast<Py_ssize_t>(row_.item.size()))
                                            : PyTuple_New(static_cast<Py_ssize_t>(row_.item.size())));
    for (std::size_t i = 0; i < row_.item.size(); ++i) {
        const Var var = row_.item[i];
        // `out0_transposed` stores out0's `.T`, not a separate transform result.
        Ref value = var == Var::out0_transposed ? values[static_cast<std::size_t>(Var::out0)].array.attr(TERVANE_NAME("T"))
                                                : values[static_cast<std::size_t>(var)].array;
        if (row_.item_is_list)
            PyList_SET_ITEM(item.ptr(), static_cast<Py_ssize_t>(i), value.release());
        else
            PyTuple_SET_ITEM(item.ptr(), static_cast<Py_ssize_t>(i), value.release());
    }
    image_.set_item(name, item);
}

// `part` is taken by value, so the selections and cuts here do not change the caller's part.
void Conversion::transform(Part part, DataKey key, Handle name, Py_ssize_t index,
                           std::array<Value, 6>& values) const {
    // Every operation keeps the shape of the part it is applied to.
    auto output = [&](Ref array) { return Value{array, part.shape()}; };
    auto& out0 = values[static_cast<std::size_t>(Var::out0)];
    auto& out1 = values[static_cast<std::size_t>(Var::out1)];
    // The part slot carries only the shape, so checks can refer to it without an array.
    values[static_cast<std::size_t>(Var::part)] = {{}, part.shape()};
    const bool population = key == DataKey::population;
    switch (row_.transform) {
        case Transform::waveforms:
            if (population) {
                out0 = output(part.apply(np_, Operation::float64)[0]);
                return;
            }
            // With `Cut::in_transform` a two-dimensional iq part keeps only index 0 of its last
            // axis before the magnitude.
            if (row_.cut == Cut::in_transform && key == DataKey::iq && part.ndim() == 2) {
                part = part.select({all, 0});
                log_cut(name, " | iq 2维数据剔除最后维后形状：", part.shape());
            }
            out0 = output(part.apply(np_, Operation::magnitude_float32)[0]);
            return;
        case Transform::waveforms_wide:
            out0 = output(part.apply(np_, population ? Operation::float64 : Operation::magnitude_float64)[0]);
            return;
        case Transform::planes:
            out0 = output(part.apply(np_, population ? Operation::float64 : Operation::complex64)[0]);
            return;
        case Transform::s21_trace: {
            Outputs outputs = part.apply(np_, Operation::s21_trace);
            out0 = output(outputs[0]);
            out1 = output(outputs[1]);
            return;
        }
        case Transform::shots: {
            if (part.ndim() < 3) {
                const auto& t = row_.too_few_dimensions;
                raise_error(PyExc_ValueError, fstr(t[0], key_name(key), t[1], py_int(static_cast<Py_ssize_t>(part.ndim())),
                                                   t[2], part.shape_tuple(), t[3]));
            }
            // Both selections start from the uncut part; the first takes index 0 of the leading
            // axis and the second index 1, each at the qubit's index.
            const Part whole = part;
            part = whole.select({0, all, index}, 2);
            out0 = output(part.apply(np_, Operation::complex64)[0]);
            part = whole.select({1, all, index}, 2);
            out1 = output(part.apply(np_, Operation::complex64)[0]);
            return;
        }
    }
}

void Conversion::convert_qubit(Handle name, Py_ssize_t index) {
    std::array<Value, 6> values;
    // Axis values fill the slots from 0 in the row's order, before the data is read.
    for (std::size_t i = 0; i < row_.axes.size(); ++i) values[i] = read_axis(row_.axes[i], name);
    const auto [key, value] = choose_data(row_.keys, row_.no_key);
    Part part(source(value));

    const std::size_t ndim = part.ndim();
    // A 2-dimensional part is split by qubit only under `two_or_three_d`; a 3-dimensional one is
    // split on its last axis unless the row keeps it whole.
    if (ndim == 2 && row_.slice == Slice::two_or_three_d)
        part = part.select({all, index}, 1);
    else if (ndim == 3 && row_.slice != Slice::whole)
        part = part.select({all, all, index}, 2);
    // The test uses the dimension count from before the qubit slice, so a 3-dimensional iq part is
    // cut after that slice and logged with its cut shape.
    if (row_.cut == Cut::before_log && key == DataKey::iq && ndim == 3) {
        part = part.select({all, 0});
        log_cut(name, " | iq 2维数据剔除最后维后形状：", part.shape());
    }
    log_shape(name, key, part.shape());
    transform(part, key, name, index, values);
    check(values);
    store(name, values);
}

// The order matters: `qubits` sets the column count that `source` reads, and `new_record` sets the
// dict that `store` fills.
Ref convert(const Row& row, const Args& args) {
    Conversion call(row, args);
    Ref qubits = call.qubits();
    Ref record = call.new_record();
    for_each_qubit(qubits, [&](Handle name, Py_ssize_t index) { call.convert_qubit(name, index); });
    return record;
}

}  // namespace tervane::analysis::format
