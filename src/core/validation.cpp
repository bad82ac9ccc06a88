/*
 * Turns bad shapes, lengths, buffer sizes and mining parameters into exceptions before any native
 * work starts. Wrong rank, negative counts and zero-row input throw std::invalid_argument, counts
 * past the 32-bit index bound throw std::overflow_error, and size products that overflow size_t
 * throw NativeMemoryError. The checks keep no state, so callers may run them in any order.
 */
#include "core/validation.hpp"

#include <stdexcept>

#include "core/memory_guard.hpp"

namespace vormik {

std::int64_t checked_native_dimension(std::int64_t value, const std::string& name) {
    if (value < 0) throw std::invalid_argument(name + " must be nonnegative");
    if (value > kNativeDimensionMax)
        throw std::overflow_error(name + " exceeds the native mining index range");
    return value;
}

void validate_2d_shape(const ArrayDims& array, const std::string& name) {
    if (array.ndim != 2)
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(array.ndim) +
                                    "-D");
    checked_native_dimension(array.rows, "row count");
    checked_native_dimension(array.cols, "feature count");
    // A zero feature count passes here; only an empty row set is rejected.
    if (array.rows == 0) throw std::invalid_argument(name + " has 0 rows");
}

void validate_2d_array(const ArrayDims& array, const std::string& name) {
    validate_2d_shape(array, name);
    if (!array.c_contiguous) throw std::invalid_argument(name + " must be C-contiguous");
}

// Only the length is compared; unlike the 2-D check, it is not bounded by kNativeDimensionMax.
void validate_1d_array(const ArrayDims& array, const std::string& name, std::int64_t expected) {
    if (array.ndim != 1)
        throw std::invalid_argument(name + " must be 1-D, got " + std::to_string(array.ndim) +
                                    "-D");
    if (expected >= 0 && array.rows != expected)
        throw std::invalid_argument(name + " length " + std::to_string(array.rows) +
                                    " does not match expected " + std::to_string(expected));
}

void validate_same_size(std::size_t a, std::size_t b, const std::string& name_a,
                        const std::string& name_b) {
    if (a != b)
        throw std::invalid_argument(name_a + " and " + name_b + " size mismatch: " +
                                    std::to_string(a) + " vs " + std::to_string(b));
}

std::size_t checked_mul_size_t(std::size_t a, std::size_t b, const std::string& label) {
    std::size_t product = 0;
    // On a 64-bit size_t, 2^33 * 2^31 = 2^64 overflows and throws instead of wrapping to 0.
    if (__builtin_mul_overflow(a, b, &product))
        throw NativeMemoryError("VORMIK native memory request overflows size_t in " + label);
    return product;
}

void validate_mining_params(int K, int L, double G) {
    if (K < 1) throw std::invalid_argument("K (topK) must be > 0, got " + std::to_string(K));
    // -1 is the only accepted value below 1, so 0 and -2 both throw.
    if (L != -1 && L < 1)
        throw std::invalid_argument("L must be -1 or >= 1, got " + std::to_string(L));
    if (G < 0.0) throw std::invalid_argument("G must be >= 0, got " + std::to_string(G));
}

}  // namespace vormik
