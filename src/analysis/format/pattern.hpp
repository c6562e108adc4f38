// The converter pattern: the steps that most converters share (qubit list, qubit
// loop, name check, axis read, data-key choice, qubit slice, shape log line,
// transform, dimension and length checks, store), driven by one row per converter
// that holds its parameters and its exact texts. Converters that depart from the
// pattern reuse these steps (Conversion) and add their own.
#pragma once

#include <memory>
#include <vector>

#include "analysis/format/arrays.hpp"
#include "runtime/runtime.hpp"

namespace tervane::analysis::format {

enum class DataKey { population, iq_avg, iq };
Handle key_name(DataKey key);

// Where a qubit's part lies in the data.
enum class Slice {
    whole,           // the whole data for every qubit
    three_d,         // the plane at the qubit's position of the last axis of 3-D data, else the whole
    two_or_three_d,  // the column of 2-D data, the plane of 3-D data, else the whole
};

// When 3-D iq data keeps only position 0 of its middle axis.
enum class Cut {
    none,
    before_log,    // right after the slice, logged before the shape line
    in_transform,  // in the transform, after the shape line (iq data only)
};

// How the part becomes the item's data arrays.
enum class Transform {
    waveforms,         // population: float64; else magnitudes as float32
    waveforms_wide,    // population: float64; else magnitudes widened to float64
    planes,            // population: float64; else complex64
    s21_trace,         // amplitude and detrended phase
    shots,             // complex64 traces at positions 0 and 1 of the first axis
};

// The values a converter names in its checks and its item.
enum class Var { axis0, axis1, part, out0, out1, out0_transposed };

struct Check {
    enum Kind { dimension, length } kind;
    Var a;
    int n;  // dimension: the number of dimensions; length: the axis of a
    Var b;  // length: compared with axis 0 of b
    const char* piece;
    const char* piece_b = nullptr;
};
inline Check dimension(Var a, int ndim, const char* piece) { return {Check::dimension, a, ndim, a, piece}; }
inline Check length(Var a, int axis, Var b, const char* piece, const char* piece_b) {
    return {Check::length, a, axis, b, piece, piece_b};
}

struct Row;
class Conversion;
// A converter from start to end.
using Run = Ref (*)(const Row& row, const Args& args);
// The converter pattern from start to end.
Ref convert(const Row& row, const Args& args);

struct AxisRead {
    const char* axis;
    const char* missing;  // ValueError text when the axis is absent
};

struct Row {
    const char* name = nullptr;
    const char* doc = nullptr;
    const char* log_opening = nullptr;  // "optpipulse | qubit="
    std::vector<AxisRead> axes = {};
    bool own_frequency = false;  // the axis value under the qubit's own key, else its def
    std::vector<DataKey> keys = {};
    const char* no_key = nullptr;
    Slice slice = Slice::whole;
    Cut cut = Cut::none;
    Transform transform = Transform::waveforms;
    // shots: the message pieces around key, ndim and shape when the data has fewer than 3 dimensions
    std::array<const char*, 4> too_few_dimensions = {};
    std::vector<Check> checks = {};
    std::vector<Var> item = {};
    bool item_is_list = false;
    Run run = convert;  // a converter that departs from the pattern runs its own steps
};

// A value that a check or the item names: an array (none for the part, which is
// never handed on) and its shape.
struct Value {
    Ref array;
    Shape shape;
};

// One call of a converter: the record, the libraries and the arrays made from the
// record so far.
class Conversion {
public:
    Conversion(const Row& row, const Args& args);

    Handle result() const { return result_; }
    const Numpy& np() const { return np_; }

    // result["meta"]["other"]["qubits"]; `only_first` when the call converts position 0 alone.
    Ref qubits(bool only_first = false);
    // {"image": image} with image a new empty mapping.
    Ref new_record();
    Handle image() const { return image_; }

    // The steps of one qubit after its name check, up to the store.
    void convert_qubit(Handle name, Py_ssize_t index);

    // Steps that departing converters reuse.
    // result["meta"]["axis"]
    Ref axes() const;
    // A new float64 array of axes[axis]["def"] (`axes` holds the axis).
    Value axis_values(Handle axes, const char* axis);
    // The first of `keys` present in result["data"], and its value; none present
    // raises ValueError(no_key followed by the data mapping's keys).
    std::pair<DataKey, Ref> choose_data(const std::vector<DataKey>& keys, const char* no_key) const;
    // The array made from a data value, once per value in a call.
    Source& source(Handle value);
    void log_shape(Handle name, DataKey key, const Shape& shape) const;
    void log_cut(Handle name, const char* what, const Shape& shape) const;
    void check(const std::array<Value, 6>& values) const;
    void store(Handle name, const std::array<Value, 6>& values) const;

private:
    Value read_axis(const AxisRead& read, Handle name);
    Value made(Handle definition);
    void transform(Part part, DataKey key, Handle name, Py_ssize_t index, std::array<Value, 6>& values) const;

    const Row& row_;
    Handle result_;
    Numpy np_;
    Py_ssize_t columns_ = 0;
    Ref image_;
    Ref logging_;
    // The axis definitions made into arrays so far, by identity.
    std::vector<std::pair<Ref, Ref>> axes_made_;
    std::unique_ptr<Source> source_;
};

// list(mapping.keys()), for the messages that list what a record holds.
Ref keys_of(Handle mapping);

// The qubit-name check: element.strip(), which must be a non-empty text.
Ref checked_name(Handle element);

// The qubit loop: step(name, index) for every element of qubits, in order, after
// its name check.
template <class Step>
void for_each_qubit(Handle qubits, Step&& step) {
    Py_ssize_t index = 0;
    for (const Ref& element : iterate(qubits)) {
        Ref name = checked_name(element);
        step(Handle(name), index++);
    }
}
// raise AssertionError(message) unless name is a non-empty str.
void assert_name(Handle name);

}  // namespace tervane::analysis::format
