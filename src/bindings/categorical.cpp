#include "bindings/categorical.hpp"

#include <cmath>
#include <cstring>

#include "core/parallel.hpp"

namespace vormik {

namespace {

constexpr const char* kCatLabel = "categorical string copies";

// One raw categorical value: None and values that convert to a float NaN
// are missing; str values are kept verbatim; anything else is kept as its
// str().
void read_cat_value(py::handle value, std::string& text, bool& present) {
    if (value.is_none()) return;
    if (PyUnicode_Check(value.ptr())) {
        text = value.cast<std::string>();
        present = true;
        return;
    }
    const double as_float = PyFloat_AsDouble(value.ptr());
    if (as_float == -1.0 && PyErr_Occurred()) {
        // Not a number: kept as its text. Any other error (an interrupt, a
        // MemoryError, an exception of the value's own __float__) propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
    } else if (std::isnan(as_float)) {
        return;
    }
    text = py::str(value).cast<std::string>();
    present = true;
}

// Where a 1-D native-order unicode array keeps its elements: `rows` of
// `width` UCS-4 code units, `stride` bytes apart. `array` keeps it alive.
struct UnicodeColumn {
    py::array array;
    const char* base = nullptr;
    py::ssize_t stride = 0;
    std::size_t width = 0;
};

// The array as a unicode column, when it is one-dimensional, of native-order
// str elements, and holds at least `rows` of them.
bool as_unicode_column(const py::array& array, std::size_t rows, UnicodeColumn& out) {
    if (array.ndim() != 1 || static_cast<std::size_t>(array.shape(0)) < rows) return false;
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'U' || !dtype.attr("isnative").cast<bool>()) return false;
    out.array = array;
    out.base = static_cast<const char*>(array.data());
    out.stride = array.strides(0);
    out.width = static_cast<std::size_t>(array.itemsize()) / 4;
    return true;
}

// A unicode column read straight from its buffer (no Python object, so
// without the interpreter lock): every element is a str (trailing NULs
// dropped, as tolist does), encoded as UTF-8. Returns false, leaving the
// outputs to the general path, when an element holds a code point UTF-8
// cannot encode.
bool read_unicode_array(const UnicodeColumn& column, std::size_t rows,
                        std::vector<std::string>& strings, std::vector<bool>& valid) {
    strings.assign(rows, std::string());
    valid.assign(rows, false);
    const char* const base = column.base;
    const py::ssize_t stride = column.stride;
    const std::size_t width = column.width;
    std::vector<char> utf8;
    utf8.reserve(4 * width);
    for (std::size_t i = 0; i < rows; ++i) {
        const char* item = base + static_cast<py::ssize_t>(i) * stride;
        std::size_t length = width;
        auto code_point = [&](std::size_t k) {
            std::uint32_t c;
            std::memcpy(&c, item + 4 * k, 4);
            return c;
        };
        while (length > 0 && code_point(length - 1) == 0) --length;
        utf8.clear();
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint32_t c = code_point(k);
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c < 0x10000) {
                if (c >= 0xD800 && c <= 0xDFFF) return false;
                utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c < 0x110000) {
                utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                return false;
            }
        }
        strings[i].assign(utf8.data(), utf8.size());
        valid[i] = true;
    }
    return true;
}

// IndexError naming X_cat_raw's column `j` that holds fewer than `rows` values.
[[noreturn]] void refuse_short_column(std::size_t j, std::size_t values, std::size_t rows) {
    throw py::index_error("X_cat_raw column " + std::to_string(j) + " has " +
                          std::to_string(values) + " values for " + std::to_string(rows) + " rows");
}

// The general reading of column j, made a NumPy array: object arrays
// element by element, anything else through its list.
void read_general_column(const py::array& array, std::size_t j, std::size_t rows,
                         std::vector<std::string>& strings, std::vector<bool>& valid) {
    strings.assign(rows, std::string());
    valid.assign(rows, false);
    // One-dimensional object arrays are read element by element without
    // building the list; their elements are what tolist would give.
    if (array.ndim() == 1 && static_cast<std::size_t>(array.shape(0)) >= rows) {
        const py::dtype dtype = array.dtype();
        if (dtype.kind() == 'O') {
            const auto* base = static_cast<const char*>(array.data());
            const py::ssize_t stride = array.strides(0);
            for (std::size_t i = 0; i < rows; ++i) {
                PyObject* raw;
                std::memcpy(&raw, base + static_cast<py::ssize_t>(i) * stride, sizeof raw);
                // A reference of our own: the value's __float__ or __str__
                // runs arbitrary code, which may drop the array's reference.
                const py::object value = py::reinterpret_borrow<py::object>(raw);
                bool present = false;
                read_cat_value(value, strings[i], present);
                valid[i] = present;
            }
            return;
        }
    }
    const py::list values(array.attr("tolist")());
    if (values.size() < rows) refuse_short_column(j, values.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const py::object value = values[i];
        bool present = false;
        read_cat_value(value, strings[i], present);
        valid[i] = present;
    }
}

}  // namespace

void extract_cat_column(py::handle entry, std::int64_t n, std::vector<std::string>& strings,
                        std::vector<bool>& valid) {
    const auto rows = static_cast<std::size_t>(n);
    const py::array array = py::module_::import("numpy").attr("asarray")(entry);
    UnicodeColumn column;
    if (as_unicode_column(array, rows, column) && read_unicode_array(column, rows, strings, valid))
        return;
    read_general_column(array, 0, rows, strings, valid);
}

void extract_cat_data(py::handle X_cat_raw, const std::vector<bool>& is_cat, std::int64_t n,
                      std::int64_t p, CatStrings& cat_strs, CatValidity& cat_valid) {
    const auto columns = static_cast<std::size_t>(p < 0 ? 0 : p);
    cat_strs.assign(columns, {});
    cat_valid.assign(columns, {});
    if (X_cat_raw.is_none()) return;
    const py::list entries(py::reinterpret_borrow<py::object>(X_cat_raw));
    // Every categorical column gets n strings and validity bits.
    std::size_t cat_columns = 0;
    for (std::size_t j = 0; j < columns && j < is_cat.size(); ++j) cat_columns += is_cat[j] ? 1 : 0;
    const std::size_t cells =
        checked_mul_size_t(static_cast<std::size_t>(n < 0 ? 0 : n), cat_columns, kCatLabel);
    ensure_native_memory_available(checked_mul_size_t(cells, sizeof(std::string) + 1, kCatLabel),
                                   kCatLabel);
    // Columns of Python objects are read under the interpreter lock; str
    // arrays are decoded from their buffers afterwards without it, columns
    // in parallel.
    const auto rows = static_cast<std::size_t>(n < 0 ? 0 : n);
    const py::object numpy = py::module_::import("numpy");
    std::vector<UnicodeColumn> unicode(columns);
    std::vector<std::size_t> decoded;
    for (std::size_t j = 0; j < columns && j < is_cat.size(); ++j) {
        if (!is_cat[j]) continue;
        if (j >= entries.size())
            throw py::index_error("X_cat_raw has " + std::to_string(entries.size()) +
                                  " entries, but column " + std::to_string(j) + " is categorical");
        const py::handle entry = entries[j];
        if (entry.is_none()) continue;
        const py::array array = numpy.attr("asarray")(entry);
        if (as_unicode_column(array, rows, unicode[j]))
            decoded.push_back(j);
        else
            read_general_column(array, j, rows, cat_strs[j], cat_valid[j]);
    }
    std::vector<std::uint8_t> encodable(columns, 1);
    run_without_gil([&] {
        parallel_for(
            static_cast<std::int64_t>(decoded.size()),
            LoopOptions{decoded.size() > 1, Schedule::dynamic, 1}, [&](std::int64_t k, int) {
                const std::size_t j = decoded[static_cast<std::size_t>(k)];
                encodable[j] =
                    read_unicode_array(unicode[j], rows, cat_strs[j], cat_valid[j]) ? 1 : 0;
            });
    });
    for (const std::size_t j : decoded)
        if (encodable[j] == 0)
            read_general_column(unicode[j].array, j, rows, cat_strs[j], cat_valid[j]);
}

void extract_cat_data_for_test(py::handle X_cat_raw, const std::vector<bool>& is_cat,
                               std::int64_t n, std::int64_t p, CatStrings& cat_strs,
                               CatValidity& cat_valid) {
    cat_strs.clear();
    cat_valid.clear();
    if (X_cat_raw.is_none() || p <= 0 || static_cast<std::size_t>(p) != is_cat.size()) return;
    extract_cat_data(X_cat_raw, is_cat, n, p, cat_strs, cat_valid);
}

}  // namespace vormik
