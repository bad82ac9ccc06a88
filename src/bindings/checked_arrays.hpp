// Integer arrays from Python without silent narrowing.
//
// NumPy's casts truncate floats and wrap integers that do not fit the target
// type, so a label of 0.7, a flag of 256 or a column index of 2^32 would
// reach native code as another, valid-looking value. These readers take the
// array as the caller gave it and check every value against the target type
// first: ValueError naming the argument, the value and its index.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"

namespace vormik {

// The argument as a NumPy array of its own dtype (np.asarray); a value NumPy
// cannot turn into an array is refused with ValueError naming the argument.
py::array array_of(const py::object& values, const std::string& name);

using Int64ArrayC = py::array_t<std::int64_t, py::array::c_style>;

// The values as a C-contiguous int64 array. Booleans and integers that fit
// are taken as they are; floats must be finite whole numbers inside the
// int64 range; any other dtype is converted by NumPy's own rules, and one it
// cannot convert (strings, None) raises TypeError naming the argument.
Int64ArrayC checked_int64_array(const py::array& values, const std::string& name);

// The values as int32, each inside the 32-bit range.
std::vector<std::int32_t> checked_int32_values(const py::array& values, const std::string& name);

// The entries of a list of names as UTF-8 strings (str, or bytes taken as
// they are): TypeError for any other entry, ValueError for a str that UTF-8
// cannot encode (a lone surrogate); both name the argument and the index.
std::vector<std::string> checked_texts(const py::list& values, const std::string& name);

// A Python integer (or anything with __index__) as int64: TypeError for other
// values, OverflowError outside the 64-bit range; both name the argument.
std::int64_t checked_int64_scalar(const py::handle& value, const std::string& name);

// The name of a value's Python type, for messages.
std::string type_name_of(py::handle value);

// `value` converted to T by pybind11's own conversion, or TypeError "<what>
// must be <expected>, got <type>" (pybind11 would raise its cast error, a
// RuntimeError naming the C++ type).
template <class T>
T checked_cast(py::handle value, const std::string& what, const char* expected) {
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        PyErr_Clear();
        throw py::type_error(what + " must be " + expected + ", got " + type_name_of(value));
    }
    return py::detail::cast_op<T>(std::move(caster));
}

// 0/1 flags stored as uint8: each value must lie in [0, 255]; non-zero is set.
std::vector<bool> checked_flag_values(const py::array& values, const std::string& name);

}  // namespace vormik
