#include "bindings/categorical.hpp"

#include <cmath>

namespace vormik {

void extract_cat_column(py::handle entry, std::int64_t n, std::vector<std::string>& strings,
                        std::vector<bool>& valid) {
    const py::object listed =
        py::module_::import("numpy").attr("asarray")(entry).attr("tolist")();
    const py::list values(listed);
    const auto rows = static_cast<std::size_t>(n);
    if (values.size() < rows) throw py::index_error("list index out of range");
    strings.assign(rows, std::string());
    valid.assign(rows, false);
    for (std::size_t i = 0; i < rows; ++i) {
        const py::handle value = values[i];
        if (value.is_none()) continue;
        if (PyUnicode_Check(value.ptr())) {
            strings[i] = value.cast<std::string>();
            valid[i] = true;
            continue;
        }
        const double as_float = PyFloat_AsDouble(value.ptr());
        if (as_float == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // not a number: kept as its text
        } else if (std::isnan(as_float)) {
            continue;
        }
        strings[i] = py::str(value).cast<std::string>();
        valid[i] = true;
    }
}

void extract_cat_data(py::handle X_cat_raw, const std::vector<bool>& is_cat, std::int64_t n,
                      std::int64_t p, CatStrings& cat_strs, CatValidity& cat_valid) {
    const auto columns = static_cast<std::size_t>(p < 0 ? 0 : p);
    cat_strs.assign(columns, {});
    cat_valid.assign(columns, {});
    if (X_cat_raw.is_none()) return;
    const py::list entries(py::reinterpret_borrow<py::object>(X_cat_raw));
    for (std::size_t j = 0; j < columns && j < is_cat.size(); ++j) {
        if (!is_cat[j]) continue;
        if (j >= entries.size()) throw py::index_error("list index out of range");
        const py::handle entry = entries[j];
        if (entry.is_none()) continue;
        extract_cat_column(entry, n, cat_strs[j], cat_valid[j]);
    }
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
