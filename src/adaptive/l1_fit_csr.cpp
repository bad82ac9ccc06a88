// The CSR structure of a fused fit's training matrix, built from the order in
// which the fit wrote its COO pairs instead of sorting them: pattern by
// pattern, each block of rows takes its entries from every pattern in turn,
// so each row's columns come out ascending; row by row, the pairs already
// sit in CSR order and only each row's few columns are put in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "adaptive/prepare_mine_l1.hpp"
#include "core/parallel.hpp"

namespace vormik {
namespace {

// Rows per block of the pattern-by-pattern conversion: the block's slice of
// indptr and of the indices stays in cache while every pattern adds to it.
constexpr std::size_t kCsrRowsPerBlock = 4096;

// The pairs of one pattern: COO positions [begin, end), rows ascending.
struct PatternSegment {
    std::size_t begin = 0, end = 0;
    std::int32_t col = 0;
};

std::vector<PatternSegment> pattern_segments(const L1FitResult& fit) {
    std::vector<PatternSegment> segments;
    const std::int32_t* cols = fit.coo_cols.data();
    const std::size_t nnz = fit.coo_cols.size();
    for (std::size_t at = 0; at < nnz;) {
        const std::size_t end =
            static_cast<std::size_t>(std::upper_bound(cols + at, cols + nnz, cols[at]) - cols);
        segments.push_back({at, end, cols[at]});
        at = end;
    }
    return segments;
}

// True when every pair lies within n_rows x n_cols, read from the order of
// the pairs (pattern positions are below the pattern count by construction).
bool pairs_within(const L1FitResult& fit, const std::vector<PatternSegment>& segments,
                  std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows < 0 || n_cols < 0) return false;
    if (fit.coo_rows.empty()) return true;
    const std::int32_t* rows = fit.coo_rows.data();
    if (fit.coo_order == CooOrder::by_row)
        return rows[0] >= 0 && rows[fit.coo_rows.size() - 1] < n_rows &&
               static_cast<std::int64_t>(fit.patterns.size()) <= n_cols;
    if (segments.front().col < 0 || segments.back().col >= n_cols) return false;
    return std::all_of(segments.begin(), segments.end(), [&](const PatternSegment& s) {
        return rows[s.begin] >= 0 && rows[s.end - 1] < n_rows;
    });
}

// Calls body(block_begin, block_end, cursor) for the blocks of rows of
// [begin, end), in order; cursor[s] is then the first pair of segment s at
// or after block_begin, and body moves it past the block's rows.
template <class Body>
void for_each_row_block(const std::int32_t* rows, const std::vector<PatternSegment>& segments,
                        std::size_t begin, std::size_t end, Body&& body) {
    std::vector<const std::int32_t*> cursor(segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s)
        cursor[s] = std::lower_bound(rows + segments[s].begin, rows + segments[s].end,
                                     static_cast<std::int32_t>(begin));
    for (std::size_t r0 = begin; r0 < end; r0 += kCsrRowsPerBlock)
        body(r0, std::min(end, r0 + kCsrRowsPerBlock), cursor.data());
}

// Pattern by pattern, each thread converts one range of rows, block after
// block: it counts every row's pairs, and once all counts are summed, puts
// every pattern's column at the next free place of each of its rows.
template <class T>
CsrIndex<T> csr_by_pattern(const L1FitResult& fit, const std::vector<PatternSegment>& segments,
                           std::size_t n) {
    const std::int32_t* rows = fit.coo_rows.data();
    const std::size_t n_segments = segments.size();
    CsrIndex<T> csr;
    csr.indptr.assign(n + 1, T{0});
    const int threads = region_thread_count(fit.coo_rows.size() > kCsrRowsPerBlock);
    const auto range = [&](int thread, int n_threads) {
        const auto t = static_cast<std::size_t>(thread);
        const auto k = static_cast<std::size_t>(n_threads);
        return std::make_pair(n * t / k, n * (t + 1) / k);
    };
    T* const indptr = csr.indptr.data();
    parallel_blocks(threads, [&](int thread, int n_threads) {
        const auto [begin, end] = range(thread, n_threads);
        for_each_row_block(rows, segments, begin, end,
                           [&](std::size_t, std::size_t r1, const std::int32_t** cursor) {
                               for (std::size_t s = 0; s < n_segments; ++s) {
                                   const std::int32_t* at = cursor[s];
                                   const std::int32_t* last = rows + segments[s].end;
                                   for (; at != last && static_cast<std::size_t>(*at) < r1; ++at)
                                       ++indptr[static_cast<std::size_t>(*at) + 1];
                                   cursor[s] = at;
                               }
                           });
    });
    for (std::size_t r = 0; r < n; ++r) indptr[r + 1] += indptr[r];
    csr.indices.resize(fit.coo_rows.size());
    T* const indices = csr.indices.data();
    parallel_blocks(threads, [&](int thread, int n_threads) {
        const auto [begin, end] = range(thread, n_threads);
        std::vector<T> next(kCsrRowsPerBlock);
        T* const free_at = next.data();
        for_each_row_block(
            rows, segments, begin, end,
            [&](std::size_t r0, std::size_t r1, const std::int32_t** cursor) {
                std::copy(indptr + r0, indptr + r1, free_at);
                for (std::size_t s = 0; s < n_segments; ++s) {
                    const std::int32_t* at = cursor[s];
                    const std::int32_t* last = rows + segments[s].end;
                    const auto col = static_cast<T>(segments[s].col);
                    for (; at != last && static_cast<std::size_t>(*at) < r1; ++at)
                        indices[static_cast<std::size_t>(free_at[static_cast<std::size_t>(*at) - r0]++)] = col;
                    cursor[s] = at;
                }
            });
    });
    return csr;
}

template <class T>
CsrIndex<T> csr_by_row(const L1FitResult& fit, std::size_t n) {
    const std::size_t nnz = fit.coo_rows.size();
    CsrIndex<T> csr;
    csr.indptr.assign(n + 1, T{0});
    for (std::size_t k = 0; k < nnz; ++k) ++csr.indptr[static_cast<std::size_t>(fit.coo_rows[k]) + 1];
    for (std::size_t r = 0; r < n; ++r) csr.indptr[r + 1] += csr.indptr[r];
    csr.indices.resize(nnz);
    const auto n_rows = static_cast<std::int64_t>(n);
    parallel_for(n_rows, LoopOptions{nnz > kCsrRowsPerBlock, Schedule::static_blocks, 1},
                 [&](std::int64_t row, int) {
                     const auto r = static_cast<std::size_t>(row);
                     const auto first = static_cast<std::size_t>(csr.indptr[r]);
                     const auto last = static_cast<std::size_t>(csr.indptr[r + 1]);
                     T* out = csr.indices.data();
                     // Insertion sort: a row holds at most one pair per column.
                     for (std::size_t k = first; k < last; ++k) {
                         const auto v = static_cast<T>(fit.coo_cols[k]);
                         std::size_t at = k;
                         for (; at > first && out[at - 1] > v; --at) out[at] = out[at - 1];
                         out[at] = v;
                     }
                 });
    return csr;
}

template <class T>
CsrIndex<T> csr_of_fit(const L1FitResult& fit, const std::vector<PatternSegment>& segments,
                       std::int64_t n_rows, std::int64_t n_cols) {
    check_csr_limits<T>(n_rows, n_cols, fit.coo_rows.size());
    const auto n = static_cast<std::size_t>(n_rows);
    return fit.coo_order == CooOrder::by_row ? csr_by_row<T>(fit, n)
                                             : csr_by_pattern<T>(fit, segments, n);
}

}  // namespace

CsrMatrix l1_fit_csr(const L1FitResult& fit, std::int64_t n_rows, std::int64_t n_cols) {
    const std::size_t nnz = fit.coo_rows.size();
    std::vector<PatternSegment> segments;
    if (fit.coo_order == CooOrder::by_pattern) segments = pattern_segments(fit);
    // A pair outside the matrix: the general conversion finds it and reports
    // it as it always does.
    if (!pairs_within(fit, segments, n_rows, n_cols))
        return csr_from_coo(fit.coo_rows.data(), fit.coo_cols.data(), nnz, n_rows, n_cols);
    CsrMatrix out;
    out.index_bits = csr_index_bits(n_rows, n_cols, nnz, 64);
    if (out.index_bits == 64)
        out.index64 = csr_of_fit<std::int64_t>(fit, segments, n_rows, n_cols);
    else
        out.index32 = csr_of_fit<std::int32_t>(fit, segments, n_rows, n_cols);
    return out;
}

}  // namespace vormik
