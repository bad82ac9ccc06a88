/*
 * Turns Python arguments into native arrays, integers, flags and strings, and refuses bad input
 * with an exception that names the argument and, for arrays, the index of the bad element.
 * array_of runs NumPy's own conversion so that NumPy's error text is kept. checked_int64_array
 * rejects float and uint64 values that a forced cast would silently change, then casts to a
 * C-contiguous int64 array. checked_int32_values and checked_flag_values range-check that result
 * into vectors. checked_texts and checked_int64_scalar handle a list of strings and a single
 * integer.
 */
#include "bindings/checked_arrays.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vormik {
namespace {

// %.17g prints enough digits for a double to read back exactly, so 0.1 appears as
// 0.10000000000000001 and values that differ stay distinguishable in the message.
std::string number_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// The message reads, for example, "x value 2.5 at index 3 is not an integer".
[[noreturn]] void refuse(const std::string& name, const std::string& value, std::size_t index,
                         const char* reason) {
    throw std::invalid_argument(name + " value " + value + " at index " + std::to_string(index) +
                                " " + reason);
}

// The values converted (with casting) to a C-contiguous array of T; an array
// whose elements NumPy cannot cast (strings, None, arbitrary objects) is
// refused with TypeError naming the argument and its dtype.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> numbers_of(const py::array& values,
                                                                     const std::string& name) {
    // ensure yields a null array instead of raising when NumPy cannot cast the elements. forcecast
    // also lets lossy casts through, which is why the callers check the values first.
    auto converted = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!converted)
        throw py::type_error(name + " must hold numbers, got an array of dtype " +
                             py::str(values.dtype()).cast<std::string>());
    return converted;
}

}  // namespace

py::array array_of(const py::object& values, const std::string& name) {
    // np.asarray itself, so that NumPy's reason reaches the caller
    // (py::array::ensure would clear it).
    PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
        values.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    // The pending NumPy error is captured so that its text becomes part of the invalid_argument
    // message.
    if (raw == nullptr) {
        const py::error_already_set error;
        throw std::invalid_argument(name + " is not convertible to an array: " +
                                    py::str(error.value()).cast<std::string>());
    }
    // PyArray_FromAny returns a new reference, so it is stolen instead of borrowed.
    return py::reinterpret_steal<py::array>(raw);
}

Int64ArrayC checked_int64_array(const py::array& values, const std::string& name) {
    const char kind = values.dtype().kind();
    // A forced cast would turn 2.5 into 2 and NaN into an arbitrary integer, so every float must
    // be finite and whole before the cast.
    if (kind == 'f') {
        const auto as_double = numbers_of<double>(values, name);
        const double* data = as_double.data();
        const auto size = static_cast<std::size_t>(as_double.size());
        for (std::size_t i = 0; i < size; ++i) {
            const double v = data[i];
            if (!std::isfinite(v) || std::trunc(v) != v)
                refuse(name, number_text(v), i, "is not an integer");
            // -2^63 is exactly representable and is a valid int64, but 2^63 is not, hence the
            // strict upper bound.
            if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
                refuse(name, number_text(v), i, "is outside the 64-bit integer range");
        }
    } else if (kind == 'u' && values.itemsize() == 8) {
        // Only 8-byte unsigned values can exceed the int64 maximum; 2^63 would otherwise wrap to a
        // negative number under the cast.
        const auto as_unsigned = numbers_of<std::uint64_t>(values, name);
        const std::uint64_t* data = as_unsigned.data();
        const auto size = static_cast<std::size_t>(as_unsigned.size());
        for (std::size_t i = 0; i < size; ++i)
            if (data[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                refuse(name, std::to_string(data[i]), i, "is outside the 64-bit integer range");
    }
    // Other kinds, such as signed ints, smaller unsigned ints and bools, are cast directly, with
    // True becoming 1.
    return numbers_of<std::int64_t>(values, name);
}

std::vector<std::int32_t> checked_int32_values(const py::array& values, const std::string& name) {
    const Int64ArrayC wide = checked_int64_array(values, name);
    const auto size = static_cast<std::size_t>(wide.size());
    std::vector<std::int32_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t v = wide.data()[i];
        // For example 2147483648 passes the int64 check but is refused here.
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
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
        // Any value from 0 to 255 is accepted and any nonzero value becomes true, so 2 gives true
        // while 256 or -1 is refused.
        if (v < 0 || v > 255) refuse(name, std::to_string(v), i, "is outside the uint8 range");
        out[i] = v != 0;
    }
    return out;
}

// Used in TypeError messages, for example giving NoneType for a None value.
std::string type_name_of(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

std::vector<std::string> checked_texts(const py::list& values, const std::string& name) {
    std::vector<std::string> out;
    out.reserve(values.size());
    std::size_t index = 0;
    for (const py::handle value : values) {
        const std::string where = name + " entry " + std::to_string(index++);
        if (PyUnicode_Check(value.ptr())) {
            Py_ssize_t size = 0;
            // A str holding a lone surrogate cannot be encoded; its Python error is cleared and
            // replaced by invalid_argument naming the entry.
            const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
            if (data == nullptr) {
                PyErr_Clear();
                throw std::invalid_argument(where + " is not encodable as UTF-8");
            }
            out.emplace_back(data, static_cast<std::size_t>(size));
            continue;
        }
        py::detail::make_caster<std::string> caster;  // bytes are taken as they are
        // Anything that is neither a str nor bytes-like is refused with the entry index and its
        // type name.
        if (!caster.load(value, true))
            throw py::type_error(where + " must be a str, got " + type_name_of(value));
        out.push_back(py::detail::cast_op<std::string>(std::move(caster)));
    }
    return out;
}

std::int64_t checked_int64_scalar(const py::handle& value, const std::string& name) {
    // PyNumber_Index accepts ints and objects with __index__, such as bool and NumPy integers, but
    // refuses floats; it returns a new reference, which is stolen.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(name + " must be an int, got " + type_name_of(value));
    }
    int overflow = 0;
    // overflow becomes nonzero when the integer does not fit in long long, so values beyond the
    // int64 range raise overflow_error.
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0)
        throw std::overflow_error(name + " " + py::str(index).cast<std::string>() +
                                  " is outside the 64-bit integer range");
    // A result of -1 is an error only when Python has one pending; otherwise -1 is a genuine
    // value.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(v);
}

}  // namespace vormik
