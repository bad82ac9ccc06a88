#include "bindings/checked_arrays.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vormik {
namespace {

std::string number_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

[[noreturn]] void refuse(const std::string& name, const std::string& value, std::size_t index,
                         const char* reason) {
    throw std::invalid_argument(name + " value " + value + " at index " + std::to_string(index) +
                                " " + reason);
}

}  // namespace

py::array array_of(const py::object& values) {
    py::array array = py::array::ensure(values);
    if (!array) throw py::error_already_set();
    return array;
}

Int64ArrayC checked_int64_array(const py::array& values, const std::string& name) {
    const char kind = values.dtype().kind();
    if (kind == 'f') {
        const auto as_double = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!as_double) throw py::error_already_set();
        const double* data = as_double.data();
        const auto size = static_cast<std::size_t>(as_double.size());
        for (std::size_t i = 0; i < size; ++i) {
            const double v = data[i];
            if (!std::isfinite(v) || std::trunc(v) != v)
                refuse(name, number_text(v), i, "is not an integer");
            if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
                refuse(name, number_text(v), i, "is outside the 64-bit integer range");
        }
    } else if (kind == 'u' && values.itemsize() == 8) {
        const auto as_unsigned =
            py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!as_unsigned) throw py::error_already_set();
        const std::uint64_t* data = as_unsigned.data();
        const auto size = static_cast<std::size_t>(as_unsigned.size());
        for (std::size_t i = 0; i < size; ++i)
            if (data[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                refuse(name, std::to_string(data[i]), i, "is outside the 64-bit integer range");
    }
    auto converted = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!converted) throw py::error_already_set();
    return converted;
}

std::vector<std::int32_t> checked_int32_values(const py::array& values, const std::string& name) {
    const Int64ArrayC wide = checked_int64_array(values, name);
    const auto size = static_cast<std::size_t>(wide.size());
    std::vector<std::int32_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t v = wide.data()[i];
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            refuse(name, std::to_string(v), i, "is outside the 32-bit range");
        out[i] = static_cast<std::int32_t>(v);
    }
    return out;
}

std::vector<bool> checked_flag_values(const py::array& values, const std::string& name) {
    const Int64ArrayC wide = checked_int64_array(values, name);
    const auto size = static_cast<std::size_t>(wide.size());
    std::vector<bool> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t v = wide.data()[i];
        if (v < 0 || v > 255) refuse(name, std::to_string(v), i, "is outside the uint8 range");
        out[i] = v != 0;
    }
    return out;
}

}  // namespace vormik
