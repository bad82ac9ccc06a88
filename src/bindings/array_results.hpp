// Native result vectors handed to NumPy without a copy: a capsule owns the
// moved vector and frees it with the array.
#pragma once

#include <cstdint>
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
