// Argument validators shared by every entry point. They work on plain
// dimensions so that the native library stays free of Python types; the
// binding layer turns a NumPy array into an ArrayDims first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vormik {

// Largest row, column, item or pattern count the native code indexes with
// 32-bit integers (2^31 - 2).
constexpr std::int64_t kNativeDimensionMax = 2147483646;

// The shape facts of an array that the validators look at.
struct ArrayDims {
    std::int64_t ndim = 0;
    std::int64_t rows = 0;  // shape[0] when ndim >= 1
    std::int64_t cols = 0;  // shape[1] when ndim >= 2
    bool c_contiguous = true;
};

std::int64_t checked_native_dimension(std::int64_t value, const std::string& name);

void validate_2d_array(const ArrayDims& array, const std::string& name);
void validate_2d_shape(const ArrayDims& array, const std::string& name);
// `expected` < 0 accepts any length.
void validate_1d_array(const ArrayDims& array, const std::string& name, std::int64_t expected);

void validate_same_size(std::size_t a, std::size_t b, const std::string& name_a,
                        const std::string& name_b);

// The mining parameters: K >= 1, L = -1 or L >= 1, G >= 0.
void validate_mining_params(int K, int L, double G);

// a * b, or NativeMemoryError when the product does not fit 64 bits.
std::size_t checked_mul_size_t(std::size_t a, std::size_t b, const std::string& label);

}  // namespace vormik
