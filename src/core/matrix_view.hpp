// A read-only view of a 2-D table of doubles held by the caller.
#pragma once

#include <cstdint>

namespace vormik {

// Element (r, c) is at data[r * row_stride + c * col_stride] (strides in
// elements); a C-contiguous table has row_stride = cols and col_stride = 1.
struct StridedMatrixView {
    const double* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 1;

    double at(std::int64_t r, std::int64_t c) const {
        return data[r * row_stride + c * col_stride];
    }
};

// A view of a C-contiguous rows x cols table.
inline StridedMatrixView contiguous_view(const double* data, std::int64_t rows, std::int64_t cols) {
    return StridedMatrixView{data, rows, cols, cols, 1};
}

}  // namespace vormik

namespace vormik {

// A read-only view of a C-contiguous rows x cols table of T (float or
// double); elements are widened to double when read.
template <class T>
struct DenseMatrixView {
    const T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;

    double at(std::int64_t r, std::int64_t c) const {
        return static_cast<double>(data[r * cols + c]);
    }
};

}  // namespace vormik
