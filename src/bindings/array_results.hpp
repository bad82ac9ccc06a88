// Native results as NumPy arrays and Python lists: vectors handed over
// without a copy (a capsule owns the moved vector and frees it with the
// array), fresh copies, padded 2-D tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "matrix/sparse_index.hpp"

namespace vormik {

template <class T>
py::array_t<T> array_owning(std::vector<T>&& values) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    const py::ssize_t size = static_cast<py::ssize_t>(owned->size());
    T* data = owned->data();
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owned.release();
    return py::array_t<T>({size}, {static_cast<py::ssize_t>(sizeof(T))}, data, owner);
}

// A fresh 1-D array holding a copy of the values.
template <class T, class Allocator>
py::array_t<T> array_copy(const std::vector<T, Allocator>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// A fresh rows.size() x width array of the rows, each cut to `width` and
// padded with `pad`.
template <class T>
py::array_t<T> padded_rows(const std::vector<std::vector<T>>& rows, std::int64_t width, T pad) {
    py::array_t<T> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(width)});
    T* data = out.mutable_data();
    const auto row_width = static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        T* row = data + k * row_width;
        const std::size_t used = std::min(rows[k].size(), row_width);
        std::copy(rows[k].begin(), rows[k].begin() + static_cast<std::ptrdiff_t>(used), row);
        std::fill(row + used, row + row_width, pad);
    }
    return out;
}

// A fresh list of Python ints.
inline py::list int_list(const std::vector<std::int64_t>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

inline py::tuple coo_to_tuple(CooMatrix&& coo) {
    py::array_t<std::int32_t> rows = array_owning(std::move(coo.rows));
    py::array_t<std::int32_t> cols = array_owning(std::move(coo.cols));
    return py::make_tuple(std::move(rows), std::move(cols));
}

template <class T>
py::tuple csr_index_tuple(CsrIndex<T>&& csr) {
    py::array_t<T> indptr = array_owning(std::move(csr.indptr));
    py::array_t<T> indices = array_owning(std::move(csr.indices));
    return py::make_tuple(std::move(indptr), std::move(indices));
}

inline py::tuple csr_to_tuple(CsrMatrix&& csr) {
    if (csr.index_bits == 64) return csr_index_tuple(std::move(csr.index64));
    return csr_index_tuple(std::move(csr.index32));
}

}  // namespace vormik
