/*
 * Converts coordinate lists of the binary pattern matrix into compressed-row form and picks its
 * index width. csr_index_bits chooses 32 or 64 bits from the dimensions and entry count and
 * rejects structures whose arrays would not fit in memory. check_csr_limits repeats that choice
 * and then tests the sizes against one index type. csr_from_coo_typed checks every coordinate,
 * counts entries per row, turns the counts into offsets, places the columns and sorts any row left
 * out of order. csr_from_coo picks the width for a 64-bit process and calls the typed builder.
 */
#include "matrix/sparse_index.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vormik {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

int csr_index_bits(std::int64_t n_rows, std::int64_t n_cols, std::uint64_t nnz,
                   unsigned address_bits) {
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("CSR dimensions must be nonnegative");
    if (address_bits != 32 && address_bits != 64)
        throw std::invalid_argument("Address width must be 32 or 64");
    const bool wide =
        n_rows > kInt32Max || n_cols > kInt32Max || nnz > static_cast<std::uint64_t>(kInt32Max);
    const int width = wide ? 64 : 32;
    if (width == 64 && address_bits == 32)
        throw std::overflow_error("CSR structure requires 64-bit indexing in a 64-bit process");
    // The largest element count whose bytes stay within the signed address range. For example,
    // with 32-bit addresses and 32-bit width the limit is 2147483647 / 4 = 536870911, so n_rows =
    // 536870911 already throws, because indptr needs n_rows + 1 elements.
    const std::int64_t limit = (address_bits == 32 ? kInt32Max : kInt64Max) / (width / 8);
    if (n_rows >= limit || nnz > static_cast<std::uint64_t>(limit))
        throw std::overflow_error("CSR index arrays exceed the process address range");
    return width;
}

template <class T>
void check_csr_limits(std::int64_t n_rows, std::int64_t n_cols, std::uint64_t nnz) {
    // Applies the general width and address checks for a 64-bit process. The returned width is
    // discarded, so choosing T = int32 for a structure that needs 64 bits is caught by the t_max
    // test below.
    csr_index_bits(n_rows, n_cols, nnz, 64);
    constexpr std::int64_t t_max = std::numeric_limits<T>::max();
    if (nnz > static_cast<std::uint64_t>(t_max) || n_rows < 0 || n_rows > t_max || n_cols < 0 ||
        n_cols > t_max)
        throw std::overflow_error("CSR structure exceeds the selected index width");
    // n_rows + 1 and nnz elements of T, in bytes, must stay addressable.
    constexpr std::uint64_t max_elements = static_cast<std::uint64_t>(kInt64Max) / sizeof(T);
    if (static_cast<std::uint64_t>(n_rows) + 1 > max_elements || nnz > max_elements)
        throw std::overflow_error("CSR index arrays exceed the process address range");
}

template <class T>
CsrIndex<T> csr_from_coo_typed(const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& cols, std::int64_t n_rows,
                               std::int64_t n_cols) {
    if (cols.size() != rows.size())
        throw std::invalid_argument("COO row/column vectors must have equal length");
    return csr_from_coo_typed<T>(rows.data(), cols.data(), rows.size(), n_rows, n_cols);
}

template <class T>
CsrIndex<T> csr_from_coo_typed(const std::int32_t* rows, const std::int32_t* cols, std::size_t nnz,
                               std::int64_t n_rows, std::int64_t n_cols) {
    check_csr_limits<T>(n_rows, n_cols, nnz);
    // All coordinates are checked before anything is allocated, so a bad entry throws with no
    // partial output. These checks also keep the indptr and next indexing below in bounds.
    for (std::size_t k = 0; k < nnz; ++k) {
        if (rows[k] < 0 || rows[k] >= n_rows) throw std::out_of_range("COO row out of CSR bounds");
        if (cols[k] < 0 || cols[k] >= n_cols)
            throw std::out_of_range("COO column out of CSR bounds");
    }

    const auto n = static_cast<std::size_t>(n_rows);
    CsrIndex<T> csr;
    csr.indptr.assign(n + 1, T{0});
    // The counting pass leaves the entry count of row r in indptr[r + 1]. The prefix sum then
    // turns it into the end offset of row r. For example, rows {1, 0, 1} with n = 2 give counts
    // [0, 1, 2] and then indptr [0, 1, 3].
    for (std::size_t k = 0; k < nnz; ++k) ++csr.indptr[static_cast<std::size_t>(rows[k]) + 1];
    for (std::size_t r = 0; r < n; ++r) csr.indptr[r + 1] += csr.indptr[r];

    csr.indices.resize(nnz);
    // next[r] is the write cursor of row r and starts at indptr[r]. The scatter keeps COO order
    // within each row, and duplicate coordinates stay as separate entries.
    std::vector<T> next(csr.indptr.begin(), csr.indptr.end() - 1);
    for (std::size_t k = 0; k < nnz; ++k) {
        T& slot = next[static_cast<std::size_t>(rows[k])];
        csr.indices[static_cast<std::size_t>(slot)] = static_cast<T>(cols[k]);
        ++slot;
    }
    for (std::size_t r = 0; r < n; ++r) {
        const auto first = csr.indices.begin() + static_cast<std::ptrdiff_t>(csr.indptr[r]);
        const auto last = csr.indices.begin() + static_cast<std::ptrdiff_t>(csr.indptr[r + 1]);
        // The pattern-major COO of build_matrix_cpp fills each row in ascending column order, so
        // for that input this test skips every sort.
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
    return csr;
}

CsrMatrix csr_from_coo(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                       std::int64_t n_rows, std::int64_t n_cols) {
    if (cols.size() != rows.size())
        throw std::invalid_argument("COO row/column vectors must have equal length");
    return csr_from_coo(rows.data(), cols.data(), rows.size(), n_rows, n_cols);
}

CsrMatrix csr_from_coo(const std::int32_t* rows, const std::int32_t* cols, std::size_t nnz,
                       std::int64_t n_rows, std::int64_t n_cols) {
    CsrMatrix out;
    // Throws here, before either index is built, when the structure is too large even for 64-bit
    // indexing.
    out.index_bits = csr_index_bits(n_rows, n_cols, nnz, 64);
    if (out.index_bits == 64)
        out.index64 = csr_from_coo_typed<std::int64_t>(rows, cols, nnz, n_rows, n_cols);
    else
        out.index32 = csr_from_coo_typed<std::int32_t>(rows, cols, nnz, n_rows, n_cols);
    return out;
}

// These explicit instantiations match the extern declarations in the header. They provide the
// int32 and int64 versions of these templates.
template void check_csr_limits<std::int32_t>(std::int64_t, std::int64_t, std::uint64_t);
template void check_csr_limits<std::int64_t>(std::int64_t, std::int64_t, std::uint64_t);
template CsrIndex<std::int32_t> csr_from_coo_typed<std::int32_t>(const std::vector<std::int32_t>&,
                                                                 const std::vector<std::int32_t>&,
                                                                 std::int64_t, std::int64_t);
template CsrIndex<std::int64_t> csr_from_coo_typed<std::int64_t>(const std::vector<std::int32_t>&,
                                                                 const std::vector<std::int32_t>&,
                                                                 std::int64_t, std::int64_t);
template CsrIndex<std::int32_t> csr_from_coo_typed<std::int32_t>(const std::int32_t*,
                                                                 const std::int32_t*, std::size_t,
                                                                 std::int64_t, std::int64_t);
template CsrIndex<std::int64_t> csr_from_coo_typed<std::int64_t>(const std::int32_t*,
                                                                 const std::int32_t*, std::size_t,
                                                                 std::int64_t, std::int64_t);

}  // namespace vormik
