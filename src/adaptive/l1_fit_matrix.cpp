// A fused fit's training matrix as the caller asks for it: its COO pairs in
// the fit's order, or its CSR structure for a given shape, both read from the
// row-by-row form the fit keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adaptive/prepare_mine_l1.hpp"

namespace vormik {
namespace {

std::size_t fit_rows(const L1FitResult& fit) {
    return fit.matrix_indptr.empty() ? 0 : fit.matrix_indptr.size() - 1;
}

// Row by row; within a row, by the source column of each pattern's item.
template <class P>
void coo_by_row(const L1FitResult& fit, const P* positions, std::int32_t* coo_rows,
                std::int32_t* cols) {
    std::vector<std::int32_t> column_of(fit.patterns.size());
    for (std::size_t t = 0; t < fit.patterns.size(); ++t)
        column_of[t] = fit.td.item_col[static_cast<std::size_t>(fit.patterns[t].items[0] - 1)];
    const std::size_t n = fit_rows(fit);
    for (std::size_t r = 0; r < n; ++r) {
        const auto first = static_cast<std::size_t>(fit.matrix_indptr[r]);
        const auto last = static_cast<std::size_t>(fit.matrix_indptr[r + 1]);
        // Insertion by column: a row holds at most one pattern per column.
        for (std::size_t k = first; k < last; ++k) {
            const std::int32_t t = positions[k];
            std::size_t at = k;
            for (; at > first && column_of[static_cast<std::size_t>(cols[at - 1])] >
                                     column_of[static_cast<std::size_t>(t)];
                 --at)
                cols[at] = cols[at - 1];
            cols[at] = t;
            coo_rows[k] = static_cast<std::int32_t>(r);
        }
    }
}

// Pattern by pattern, rows ascending within each: a counting sort of the
// row-by-row entries by pattern position.
template <class P>
void coo_by_pattern(const L1FitResult& fit, const P* positions, std::int32_t* rows,
                    std::int32_t* cols) {
    const std::size_t n_patterns = fit.patterns.size();
    std::vector<std::size_t> next(n_patterns + 1, 0);
    for (std::size_t k = 0; k < fit.matrix_entries(); ++k)
        ++next[static_cast<std::size_t>(positions[k]) + 1];
    for (std::size_t t = 0; t < n_patterns; ++t) {
        next[t + 1] += next[t];
        std::fill(cols + next[t], cols + next[t + 1], static_cast<std::int32_t>(t));
    }
    const std::size_t n = fit_rows(fit);
    for (std::size_t r = 0; r < n; ++r)
        for (auto k = static_cast<std::size_t>(fit.matrix_indptr[r]);
             k < static_cast<std::size_t>(fit.matrix_indptr[r + 1]); ++k)
            rows[next[static_cast<std::size_t>(positions[k])]++] = static_cast<std::int32_t>(r);
}

// True when every entry lies within n_rows x n_cols (pattern positions are
// below the pattern count by construction).
bool entries_within(const L1FitResult& fit, std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows < 0 || n_cols < 0) return false;
    const std::size_t nnz = fit.matrix_entries();
    if (nnz == 0) return true;
    const auto rows = static_cast<std::uint64_t>(n_rows);
    const bool rows_within =
        rows >= fit_rows(fit) || static_cast<std::size_t>(fit.matrix_indptr[rows]) == nnz;
    return rows_within && static_cast<std::uint64_t>(n_cols) >= fit.patterns.size();
}

template <class T>
CsrIndex<T> csr_of_fit(const L1FitResult& fit, std::int64_t n_rows, std::int64_t n_cols) {
    const std::size_t nnz = fit.matrix_entries();
    check_csr_limits<T>(n_rows, n_cols, nnz);
    const auto n = static_cast<std::size_t>(n_rows);
    const std::size_t kept = std::min(n, fit_rows(fit));
    CsrIndex<T> csr;
    csr.indptr.resize(n + 1);
    for (std::size_t r = 0; r <= kept; ++r) csr.indptr[r] = static_cast<T>(fit.matrix_indptr[r]);
    std::fill(csr.indptr.begin() + static_cast<std::ptrdiff_t>(kept) + 1, csr.indptr.end(),
              static_cast<T>(nnz));
    // One pass: each position is widened as it is copied.
    fit.read_positions(
        [&](const auto* positions) { csr.indices.assign(positions, positions + nnz); });
    return csr;
}

}  // namespace

void l1_fit_coo(const L1FitResult& fit, std::int32_t* rows, std::int32_t* cols) {
    fit.read_positions([&](const auto* positions) {
        if (fit.coo_order == CooOrder::by_row)
            coo_by_row(fit, positions, rows, cols);
        else
            coo_by_pattern(fit, positions, rows, cols);
    });
}

CsrMatrix l1_fit_csr(const L1FitResult& fit, std::int64_t n_rows, std::int64_t n_cols) {
    // An entry outside the matrix (or a negative dimension): the general
    // conversion of the pairs finds it and reports it as it always does.
    if (!entries_within(fit, n_rows, n_cols)) {
        CooMatrix coo;
        coo.rows.resize(fit.matrix_entries());
        coo.cols.resize(fit.matrix_entries());
        l1_fit_coo(fit, coo.rows.data(), coo.cols.data());
        return csr_from_coo(coo.rows, coo.cols, n_rows, n_cols);
    }
    const std::size_t nnz = fit.matrix_entries();
    CsrMatrix out;
    out.index_bits = csr_index_bits(n_rows, n_cols, nnz, 64);
    if (out.index_bits == 64)
        out.index64 = csr_of_fit<std::int64_t>(fit, n_rows, n_cols);
    else
        out.index32 = csr_of_fit<std::int32_t>(fit, n_rows, n_cols);
    return out;
}

}  // namespace vormik
