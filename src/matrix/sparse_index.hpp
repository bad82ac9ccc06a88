// Coordinate (COO) and compressed-row (CSR) index formats of the binary
// pattern matrix. The matrix is binary, so no value array exists: every
// stored entry is 1. CSR indices are 32-bit whenever the row count, the
// column count and the entry count all fit, else 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vormik {

// One entry (rows[k], cols[k]) per stored cell; duplicates are not merged.
struct CooMatrix {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> cols;
};

// indptr has n_rows + 1 entries; the columns of row r are
// indices[indptr[r] .. indptr[r + 1]), ascending.
template <class T>
struct CsrIndex {
    std::vector<T> indptr;
    std::vector<T> indices;
};

// A CSR matrix of either index width; only the pair named by index_bits is
// filled.
struct CsrMatrix {
    int index_bits = 32;
    CsrIndex<std::int32_t> index32;
    CsrIndex<std::int64_t> index64;
};

// The index width (32 or 64) a CSR structure of this size needs in a process
// with `address_bits`-bit addresses. Throws std::invalid_argument for negative
// dimensions or an address width other than 32 and 64, std::overflow_error
// when the structure cannot be indexed or addressed.
int csr_index_bits(std::int64_t n_rows, std::int64_t n_cols, std::uint64_t nnz,
                   unsigned address_bits);

// Checks a CSR structure of n_rows x n_cols with nnz entries against the
// limits of index type T (the size checks of the COO conversion, without
// looking at any entry).
template <class T>
void check_csr_limits(std::int64_t n_rows, std::int64_t n_cols, std::uint64_t nnz);

// COO -> CSR with index type T. Every coordinate is checked before any output
// is built; columns are sorted within each row.
template <class T>
CsrIndex<T> csr_from_coo_typed(const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& cols, std::int64_t n_rows,
                               std::int64_t n_cols);

// The same on nnz coordinates held elsewhere (rows[k], cols[k]).
template <class T>
CsrIndex<T> csr_from_coo_typed(const std::int32_t* rows, const std::int32_t* cols, std::size_t nnz,
                               std::int64_t n_rows, std::int64_t n_cols);

// COO -> CSR with the width chosen by csr_index_bits.
CsrMatrix csr_from_coo(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                       std::int64_t n_rows, std::int64_t n_cols);
CsrMatrix csr_from_coo(const std::int32_t* rows, const std::int32_t* cols, std::size_t nnz,
                       std::int64_t n_rows, std::int64_t n_cols);

extern template void check_csr_limits<std::int32_t>(std::int64_t, std::int64_t, std::uint64_t);
extern template void check_csr_limits<std::int64_t>(std::int64_t, std::int64_t, std::uint64_t);
extern template CsrIndex<std::int32_t> csr_from_coo_typed<std::int32_t>(
    const std::vector<std::int32_t>&, const std::vector<std::int32_t>&, std::int64_t, std::int64_t);
extern template CsrIndex<std::int64_t> csr_from_coo_typed<std::int64_t>(
    const std::vector<std::int32_t>&, const std::vector<std::int32_t>&, std::int64_t, std::int64_t);
extern template CsrIndex<std::int32_t> csr_from_coo_typed<std::int32_t>(const std::int32_t*,
                                                                        const std::int32_t*,
                                                                        std::size_t, std::int64_t,
                                                                        std::int64_t);
extern template CsrIndex<std::int64_t> csr_from_coo_typed<std::int64_t>(const std::int32_t*,
                                                                        const std::int32_t*,
                                                                        std::size_t, std::int64_t,
                                                                        std::int64_t);

}  // namespace vormik
