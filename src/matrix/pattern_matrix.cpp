#include "matrix/pattern_matrix.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <utility>

#include "core/memory_guard.hpp"
#include "core/validation.hpp"

namespace vormik {
namespace {

// Below this many (row, pattern) cells the work stays on the calling thread;
// thread start-up would cost more than it saves.
constexpr std::uint64_t kParallelCellThreshold = 100000;
constexpr char kBufferLabel[] = "build_matrix bitmap/COO buffers";

// Keeps the first exception thrown inside an OpenMP region so that it can be
// rethrown on the calling thread after the region.
class RegionFailure {
public:
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    void record() {
#pragma omp critical(vormik_matrix_region_failure)
        {
            if (!first_) first_ = std::current_exception();
        }
        failed_.store(true, std::memory_order_relaxed);
    }

    void rethrow_if_failed() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr first_;
};

struct RowSpan {
    const std::int32_t* first;
    const std::int32_t* last;
};

struct TransactionRows {
    const std::vector<std::vector<std::int32_t>>* transactions;
    RowSpan operator()(std::size_t r) const {
        const auto& row = (*transactions)[r];
        return {row.data(), row.data() + row.size()};
    }
};

struct MappedRows {
    const TestTransactions* rows;
    RowSpan operator()(std::size_t r) const {
        const std::int32_t* first = rows->ids.data() + r * rows->stride;
        return {first, first + rows->counts[r]};
    }
};

// How one pattern is matched: every row (no non-negative id), no row (an id
// that no row holds), or the rows whose bitmaps of all the pattern's items
// are set.
struct PatternPlan {
    enum class Kind { every_row, no_row, items } kind = Kind::every_row;
    std::vector<std::int32_t> slots;  // item bitmap slots, for Kind::items
};

std::uint64_t cells_of(std::size_t n_rows, std::size_t n_patterns) {
    return static_cast<std::uint64_t>(n_rows) * static_cast<std::uint64_t>(n_patterns);
}

// Ascending positions of the set bits of `words` (bit b of word w is row
// 64 w + b), written to `out`.
void extract_rows(const std::uint64_t* words, std::size_t n_words, std::size_t count,
                  std::vector<std::int32_t>& out) {
    out.resize(count);
    std::size_t k = 0;
    for (std::size_t w = 0; w < n_words; ++w) {
        std::uint64_t bits = words[w];
        while (bits != 0) {
            const int b = __builtin_ctzll(bits);
            out[k++] = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(b));
            bits &= bits - 1;
        }
    }
}

// The containment test runs on per-item row bitmaps: one bitmap of n_rows
// bits for each item that some pattern needs, and a pattern's rows are the
// word-wise AND of its items' bitmaps. This yields exactly the rows whose
// transactions hold every item of the pattern, column by column with rows
// ascending, at a cost independent of how many rows fail the test.
template <class Rows>
PatternRowSets row_sets_from(const Rows& rows, std::size_t n, const std::vector<PatternEntry>& patterns) {
    PatternRowSets sets;
    const std::size_t n_patterns = patterns.size();
    sets.n_rows = static_cast<std::int64_t>(n);
    if (n == 0 || n_patterns == 0) {
        sets.rows_of.resize(n_patterns);
        return sets;
    }

    // Largest item id the rows hold. Pattern ids above it can never match,
    // so they do not widen anything.
    std::int32_t max_row_id = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const RowSpan span = rows(r);
        for (const std::int32_t* id = span.first; id != span.last; ++id)
            max_row_id = std::max(max_row_id, *id);
    }
    const std::size_t row_words = (static_cast<std::size_t>(max_row_id) + 65) / 64;
    const std::uint64_t bitmap_bytes =
        checked_mul_size_t(8, checked_mul_size_t(row_words, n + n_patterns, kBufferLabel),
                           kBufferLabel);
    const std::uint64_t coo_bytes =
        checked_mul_size_t(8, checked_mul_size_t(n, n_patterns, kBufferLabel) / 4, kBufferLabel);
    ensure_native_memory_available(bitmap_bytes + coo_bytes, kBufferLabel);

    // Plans, and one bitmap slot per distinct item that a matchable pattern
    // needs.
    std::vector<PatternPlan> plans(n_patterns);
    std::vector<std::int32_t> slot_of(static_cast<std::size_t>(max_row_id) + 1, -1);
    std::int32_t n_slots = 0;
    for (std::size_t c = 0; c < n_patterns; ++c) {
        PatternPlan& plan = plans[c];
        bool any_item = false;
        bool matchable = true;
        for (const std::int32_t id : patterns[c].items) {
            if (id < 0) continue;
            any_item = true;
            if (id == 0 || id > max_row_id) matchable = false;
        }
        if (!any_item) continue;  // every row
        if (!matchable) {
            plan.kind = PatternPlan::Kind::no_row;
            continue;
        }
        plan.kind = PatternPlan::Kind::items;
        for (const std::int32_t id : patterns[c].items) {
            if (id < 0) continue;
            std::int32_t& slot = slot_of[static_cast<std::size_t>(id)];
            if (slot < 0) slot = n_slots++;
            if (std::find(plan.slots.begin(), plan.slots.end(), slot) == plan.slots.end())
                plan.slots.push_back(slot);
        }
    }

    const std::size_t n_words = (n + 63) / 64;
    const bool parallel = cells_of(n, n_patterns) > kParallelCellThreshold;
    std::vector<std::uint64_t> item_bits(
        checked_mul_size_t(static_cast<std::size_t>(n_slots), n_words, kBufferLabel), 0);
    if (n_slots > 0) {
        // Each word covers 64 consecutive rows, so threads that own distinct
        // words never write the same memory.
        const auto n_words_signed = static_cast<std::int64_t>(n_words);
#pragma omp parallel for schedule(static) if (parallel)
        for (std::int64_t word = 0; word < n_words_signed; ++word) {
            const auto w = static_cast<std::size_t>(word);
            const std::size_t r_end = std::min(n, w * 64 + 64);
            for (std::size_t r = w * 64; r < r_end; ++r) {
                const RowSpan span = rows(r);
                const std::uint64_t bit = std::uint64_t{1} << (r - w * 64);
                for (const std::int32_t* id = span.first; id != span.last; ++id) {
                    if (*id <= 0) continue;
                    const std::int32_t slot = slot_of[static_cast<std::size_t>(*id)];
                    if (slot >= 0) item_bits[static_cast<std::size_t>(slot) * n_words + w] |= bit;
                }
            }
        }
    }

    sets.rows_of.resize(n_patterns);
    RegionFailure failure;
    const auto n_patterns_signed = static_cast<std::int64_t>(n_patterns);
#pragma omp parallel if (parallel)
    {
        std::vector<std::uint64_t> scratch;
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t pattern = 0; pattern < n_patterns_signed; ++pattern) {
            if (failure.failed()) continue;
            try {
                const auto c = static_cast<std::size_t>(pattern);
                const PatternPlan& plan = plans[c];
                std::vector<std::int32_t>& out = sets.rows_of[c];
                if (plan.kind == PatternPlan::Kind::every_row) {
                    out.resize(n);
                    std::iota(out.begin(), out.end(), 0);
                } else if (plan.kind == PatternPlan::Kind::items) {
                    const std::uint64_t* words =
                        item_bits.data() + static_cast<std::size_t>(plan.slots[0]) * n_words;
                    std::size_t count = 0;
                    if (plan.slots.size() == 1) {
                        for (std::size_t w = 0; w < n_words; ++w)
                            count += static_cast<std::size_t>(__builtin_popcountll(words[w]));
                    } else {
                        scratch.assign(words, words + n_words);
                        for (std::size_t s = 1; s < plan.slots.size(); ++s) {
                            const std::uint64_t* other =
                                item_bits.data() + static_cast<std::size_t>(plan.slots[s]) * n_words;
                            for (std::size_t w = 0; w < n_words; ++w) scratch[w] &= other[w];
                        }
                        for (std::size_t w = 0; w < n_words; ++w)
                            count += static_cast<std::size_t>(__builtin_popcountll(scratch[w]));
                        words = scratch.data();
                    }
                    extract_rows(words, n_words, count, out);
                }
            } catch (...) {
                failure.record();
            }
        }
    }
    failure.rethrow_if_failed();
    return sets;
}

}  // namespace

std::size_t PatternRowSets::nnz() const {
    std::size_t total = 0;
    for (const auto& rows : rows_of) total += rows.size();
    return total;
}

PatternRowSets pattern_row_sets_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                                    const std::vector<PatternEntry>& patterns, std::int64_t n_rows) {
    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max<std::int64_t>(n_rows, 0)), transactions.size());
    return row_sets_from(TransactionRows{&transactions}, n, patterns);
}

PatternRowSets pattern_row_sets_cpp(const TestTransactions& rows,
                                    const std::vector<PatternEntry>& patterns) {
    return row_sets_from(MappedRows{&rows}, static_cast<std::size_t>(rows.n_rows), patterns);
}

CooMatrix coo_from_row_sets(PatternRowSets&& sets) {
    const std::size_t nnz = sets.nnz();
    CooMatrix coo;
    coo.rows.reserve(nnz);
    coo.cols.reserve(nnz);
    for (std::size_t c = 0; c < sets.rows_of.size(); ++c) {
        std::vector<std::int32_t> rows = std::move(sets.rows_of[c]);
        coo.rows.insert(coo.rows.end(), rows.begin(), rows.end());
        coo.cols.insert(coo.cols.end(), rows.size(), static_cast<std::int32_t>(c));
    }
    sets.rows_of.clear();
    return coo;
}

template <class T>
CsrIndex<T> csr_from_row_sets(const PatternRowSets& sets) {
    const auto n = static_cast<std::size_t>(sets.n_rows);
    const std::size_t n_patterns = sets.rows_of.size();
    const std::size_t nnz = sets.nnz();
    check_csr_limits<T>(sets.n_rows, static_cast<std::int64_t>(n_patterns), nnz);

    // Rows are handled in blocks; within a block the patterns are visited in
    // order, so every row receives its columns ascending and no sort is
    // needed. Each pattern's rows are ascending, so a block finds its part of
    // a pattern by binary search.
    const std::size_t block_rows = std::max<std::size_t>(16384, (n + 1023) / 1024);
    const std::size_t n_blocks = (n + block_rows - 1) / block_rows;
    const auto n_blocks_signed = static_cast<std::int64_t>(n_blocks);
    const bool parallel = cells_of(n, n_patterns) > kParallelCellThreshold;
    auto block_part = [&](std::size_t c, std::size_t r0) {
        const auto& rows = sets.rows_of[c];
        return std::lower_bound(rows.begin(), rows.end(), static_cast<std::int32_t>(r0));
    };

    CsrIndex<T> csr;
    csr.indptr.assign(n + 1, T{0});
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (std::int64_t block = 0; block < n_blocks_signed; ++block) {
        const std::size_t r0 = static_cast<std::size_t>(block) * block_rows;
        const auto r1 = static_cast<std::int64_t>(std::min(n, r0 + block_rows));
        for (std::size_t c = 0; c < n_patterns; ++c) {
            const auto end = sets.rows_of[c].end();
            for (auto it = block_part(c, r0); it != end && *it < r1; ++it)
                ++csr.indptr[static_cast<std::size_t>(*it) + 1];
        }
    }
    for (std::size_t r = 0; r < n; ++r) csr.indptr[r + 1] += csr.indptr[r];

    csr.indices.resize(nnz);
    std::vector<T> next(csr.indptr.begin(), csr.indptr.end() - 1);
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (std::int64_t block = 0; block < n_blocks_signed; ++block) {
        const std::size_t r0 = static_cast<std::size_t>(block) * block_rows;
        const auto r1 = static_cast<std::int64_t>(std::min(n, r0 + block_rows));
        for (std::size_t c = 0; c < n_patterns; ++c) {
            const auto end = sets.rows_of[c].end();
            for (auto it = block_part(c, r0); it != end && *it < r1; ++it) {
                T& slot = next[static_cast<std::size_t>(*it)];
                csr.indices[static_cast<std::size_t>(slot)] = static_cast<T>(c);
                ++slot;
            }
        }
    }
    return csr;
}

CsrMatrix csr_matrix_from_row_sets(PatternRowSets&& sets) {
    const PatternRowSets owned = std::move(sets);
    CsrMatrix out;
    out.index_bits = csr_index_bits(owned.n_rows, static_cast<std::int64_t>(owned.rows_of.size()),
                                    owned.nnz(), 64);
    if (out.index_bits == 64)
        out.index64 = csr_from_row_sets<std::int64_t>(owned);
    else
        out.index32 = csr_from_row_sets<std::int32_t>(owned);
    return out;
}

CooMatrix build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, int n_rows) {
    return coo_from_row_sets(pattern_row_sets_cpp(transactions, patterns, n_rows));
}

CooMatrix build_train_matrix_cpp(const TransactionDataCpp& td,
                                 const std::vector<PatternEntry>& patterns) {
    return coo_from_row_sets(pattern_row_sets_cpp(
        td.transactions, patterns, static_cast<std::int64_t>(td.transactions.size())));
}

namespace {

PatternRowSets test_row_sets(const RawTable& X_raw, const TransactionDataCpp& td,
                             const std::vector<std::vector<std::string>>& cat_strs,
                             const std::vector<std::vector<bool>>& cat_valid,
                             const std::vector<PatternEntry>& patterns) {
    const TestTransactions rows = map_test_rows_cpp(X_raw, td, cat_strs, cat_valid);
    return pattern_row_sets_cpp(rows, patterns);
}

}  // namespace

CooMatrix build_test_matrix_cpp(const RawTable& X_raw, const TransactionDataCpp& td,
                                const std::vector<std::vector<std::string>>& cat_strs,
                                const std::vector<std::vector<bool>>& cat_valid,
                                const std::vector<PatternEntry>& patterns) {
    return coo_from_row_sets(test_row_sets(X_raw, td, cat_strs, cat_valid, patterns));
}

CsrMatrix build_train_matrix_csr_cpp(const TransactionDataCpp& td,
                                     const std::vector<PatternEntry>& patterns) {
    return csr_matrix_from_row_sets(pattern_row_sets_cpp(
        td.transactions, patterns, static_cast<std::int64_t>(td.transactions.size())));
}

CsrMatrix build_test_matrix_csr_cpp(const RawTable& X_raw, const TransactionDataCpp& td,
                                    const std::vector<std::vector<std::string>>& cat_strs,
                                    const std::vector<std::vector<bool>>& cat_valid,
                                    const std::vector<PatternEntry>& patterns) {
    return csr_matrix_from_row_sets(test_row_sets(X_raw, td, cat_strs, cat_valid, patterns));
}

template CsrIndex<std::int32_t> csr_from_row_sets<std::int32_t>(const PatternRowSets&);
template CsrIndex<std::int64_t> csr_from_row_sets<std::int64_t>(const PatternRowSets&);

}  // namespace vormik
