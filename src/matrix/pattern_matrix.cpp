#include "matrix/pattern_matrix.hpp"

#include <algorithm>
#include <utility>

#include "core/bits.hpp"
#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace vormik {
namespace {

// Below this many (row, pattern) cells the work stays on the calling thread;
// thread start-up would cost more than it saves.
constexpr std::uint64_t kParallelCellThreshold = 100000;
constexpr char kBufferLabel[] = "build_matrix bitmap/COO buffers";
// Words (64 rows each) per work unit of the CSR passes.
constexpr std::size_t kCsrBlockWords = 64;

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
    const NewRowTransactions* rows;
    RowSpan operator()(std::size_t r) const {
        const std::int32_t* first = rows->ids.data() + r * rows->stride;
        return {first, first + rows->counts[r]};
    }
};

// The containment test on per-item row bitmaps: one bitmap of n_rows bits
// (bit r % 64 of word r / 64 is row r) for every item that some pattern
// needs. Word w of a pattern's column is the AND of word w of its items'
// bitmaps, so a whole word of 64 rows is tested at once and the cost does
// not depend on how many rows fail.
class RowBitmaps {
public:
    enum class Kind { every_row, no_row, items };

    struct Plan {
        Kind kind = Kind::every_row;
        std::vector<const std::uint64_t*> bitmaps;  // one per distinct item, Kind::items
    };

    template <class Rows>
    RowBitmaps(const Rows& rows, std::size_t n_rows, const std::vector<PatternEntry>& patterns);
    // Plans point into item_bits_; the index is built in place, never copied.
    RowBitmaps(const RowBitmaps&) = delete;
    RowBitmaps& operator=(const RowBitmaps&) = delete;

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_patterns() const { return plans_.size(); }
    std::size_t n_words() const { return n_words_; }
    bool parallel() const { return parallel_; }

    // Word w of pattern c's column.
    std::uint64_t word(std::size_t c, std::size_t w) const {
        const Plan& plan = plans_[c];
        if (plan.kind == Kind::no_row) return 0;
        if (plan.kind == Kind::every_row) return w + 1 < n_words_ ? ~std::uint64_t{0} : last_word_;
        std::uint64_t bits = plan.bitmaps[0][w];
        for (std::size_t s = 1; s < plan.bitmaps.size() && bits != 0; ++s)
            bits &= plan.bitmaps[s][w];
        return bits;
    }

private:
    std::size_t n_rows_ = 0;
    std::size_t n_words_ = 0;
    std::uint64_t last_word_ = 0;  // the valid rows of the last word
    bool parallel_ = false;
    std::vector<std::uint64_t> item_bits_;
    std::vector<Plan> plans_;
};

template <class Rows>
RowBitmaps::RowBitmaps(const Rows& rows, std::size_t n_rows,
                       const std::vector<PatternEntry>& patterns)
    : n_rows_(n_rows), n_words_((n_rows + 63) / 64), plans_(patterns.size()) {
    const std::size_t n_patterns = patterns.size();
    if (n_rows_ == 0 || n_patterns == 0) {
        n_words_ = 0;
        for (Plan& plan : plans_) plan.kind = Kind::no_row;
        return;
    }
    parallel_ = static_cast<std::uint64_t>(n_rows_) * n_patterns > kParallelCellThreshold;
    const std::size_t tail = n_rows_ % 64;
    last_word_ = tail == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << tail) - 1;

    // Largest item id the rows hold. A pattern id above it can never match,
    // so it widens nothing.
    std::int32_t max_row_id = 0;
    for (std::size_t r = 0; r < n_rows_; ++r) {
        const RowSpan span = rows(r);
        for (const std::int32_t* id = span.first; id != span.last; ++id)
            max_row_id = std::max(max_row_id, *id);
    }
    // Row and pattern bitmaps of the item-id width, plus room for a quarter
    // of all cells as coordinates: an upper bound of what the build needs.
    const std::size_t id_words = (static_cast<std::size_t>(max_row_id) + 65) / 64;
    const std::uint64_t bitmap_bytes = checked_mul_size_t(
        8, checked_mul_size_t(id_words, n_rows_ + n_patterns, kBufferLabel), kBufferLabel);
    const std::uint64_t coo_bytes = checked_mul_size_t(
        8, checked_mul_size_t(n_rows_, n_patterns, kBufferLabel) / 4, kBufferLabel);
    const std::uint64_t slot_bytes = checked_mul_size_t(
        sizeof(std::int32_t), static_cast<std::size_t>(max_row_id) + 1, kBufferLabel);
    ensure_native_memory_available(bitmap_bytes + coo_bytes + slot_bytes, kBufferLabel);

    // One bitmap slot per distinct item of a pattern that can match.
    std::vector<std::int32_t> slot_of(static_cast<std::size_t>(max_row_id) + 1, -1);
    std::vector<std::vector<std::int32_t>> plan_slots(n_patterns);
    std::size_t n_slots = 0;
    for (std::size_t c = 0; c < n_patterns; ++c) {
        bool any_item = false;
        bool matchable = true;
        for (const std::int32_t id : patterns[c].items) {
            if (id < 0) continue;
            any_item = true;
            if (id == 0 || id > max_row_id) matchable = false;
        }
        if (!any_item) continue;  // every row
        if (!matchable) {
            plans_[c].kind = Kind::no_row;
            continue;
        }
        plans_[c].kind = Kind::items;
        for (const std::int32_t id : patterns[c].items) {
            if (id < 0) continue;
            std::int32_t& slot = slot_of[static_cast<std::size_t>(id)];
            if (slot < 0) slot = static_cast<std::int32_t>(n_slots++);
            auto& slots = plan_slots[c];
            if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
        }
    }

    item_bits_.assign(checked_mul_size_t(n_slots, n_words_, kBufferLabel), 0);
    if (n_slots > 0) {
        // Each word covers 64 consecutive rows, so threads that own distinct
        // words never write the same memory.
        parallel_for(
            static_cast<std::int64_t>(n_words_), LoopOptions{parallel_, Schedule::static_blocks, 1},
            [&](std::int64_t word, int) {
                const auto w = static_cast<std::size_t>(word);
                const std::size_t r_end = std::min(n_rows_, w * 64 + 64);
                for (std::size_t r = w * 64; r < r_end; ++r) {
                    const RowSpan span = rows(r);
                    const std::uint64_t bit = std::uint64_t{1} << (r - w * 64);
                    for (const std::int32_t* id = span.first; id != span.last; ++id) {
                        if (*id <= 0) continue;
                        const std::int32_t slot = slot_of[static_cast<std::size_t>(*id)];
                        if (slot >= 0)
                            item_bits_[static_cast<std::size_t>(slot) * n_words_ + w] |= bit;
                    }
                }
            });
    }
    for (std::size_t c = 0; c < n_patterns; ++c)
        for (const std::int32_t slot : plan_slots[c])
            plans_[c].bitmaps.push_back(item_bits_.data() +
                                        static_cast<std::size_t>(slot) * n_words_);
}

// Loops over patterns, and over blocks of row words: dynamic chunks, since
// patterns and blocks differ widely in their work.
LoopOptions pattern_loop(const RowBitmaps& index) {
    return LoopOptions{index.parallel(), Schedule::dynamic, 16};
}
LoopOptions block_loop(const RowBitmaps& index) {
    return LoopOptions{index.parallel(), Schedule::dynamic, 1};
}

// Calls visit(row) for every set bit of `bits`, rows ascending.
template <class Visit>
void for_each_row(std::uint64_t bits, std::size_t w, Visit&& visit) {
    while (bits != 0) {
        visit(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
    }
}

// Pattern-major coordinates: one pass counts each column, a second writes
// each column at its offset, so the order is the same whether or not the
// columns were shared among threads.
CooMatrix coo_from_bitmaps(const RowBitmaps& index) {
    const std::size_t n_patterns = index.n_patterns();
    const std::size_t n_words = index.n_words();
    const auto n_patterns_signed = static_cast<std::int64_t>(n_patterns);
    std::vector<std::size_t> offset(n_patterns + 1, 0);
    parallel_for(n_patterns_signed, pattern_loop(index), [&](std::int64_t pattern, int) {
        const auto c = static_cast<std::size_t>(pattern);
        std::size_t count = 0;
        for (std::size_t w = 0; w < n_words; ++w) count += popcount64(index.word(c, w));
        offset[c + 1] = count;
    });
    for (std::size_t c = 0; c < n_patterns; ++c) offset[c + 1] += offset[c];

    // The exact output size is known now: a dense matrix needs more than the
    // estimate asked for before the bitmaps were built.
    ensure_native_memory_available(
        checked_mul_size_t(2 * sizeof(std::int32_t), offset[n_patterns], kBufferLabel),
        kBufferLabel);
    CooMatrix coo;
    coo.rows.resize(offset[n_patterns]);
    coo.cols.resize(offset[n_patterns]);
    parallel_for(n_patterns_signed, pattern_loop(index), [&](std::int64_t pattern, int) {
        const auto c = static_cast<std::size_t>(pattern);
        std::int32_t* rows = coo.rows.data() + offset[c];
        for (std::size_t w = 0; w < n_words; ++w)
            for_each_row(index.word(c, w), w,
                         [&](std::size_t r) { *rows++ = static_cast<std::int32_t>(r); });
        std::fill(coo.cols.begin() + static_cast<std::ptrdiff_t>(offset[c]),
                  coo.cols.begin() + static_cast<std::ptrdiff_t>(offset[c + 1]),
                  static_cast<std::int32_t>(c));
    });
    return coo;
}

// Transposes a 64 x 64 bit matrix in place: afterwards bit k of a[i] is
// what bit i of a[k] was (recursive block swaps, 32 down to 1).
void transpose64(std::uint64_t* a) {
    std::uint64_t mask = 0x00000000FFFFFFFFull;
    for (unsigned j = 32; j != 0; j >>= 1, mask ^= (mask << j)) {
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & mask;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

// Visits the matrix row-major, 64 rows by 64 patterns at a time: the words
// of 64 consecutive patterns for one word of rows are transposed, so that
// row_bits(i, group, bits) receives, for row 64 w + i, the bits of patterns
// 64 group .. 64 group + 63. Groups come in ascending order, so every row
// sees its patterns ascending.
template <class RowBits>
void for_each_row_word(const RowBitmaps& index, std::size_t w, RowBits&& row_bits) {
    const std::size_t n_patterns = index.n_patterns();
    const std::size_t rows_here = std::min<std::size_t>(64, index.n_rows() - w * 64);
    std::uint64_t tile[64];
    for (std::size_t group = 0; group * 64 < n_patterns; ++group) {
        const std::size_t c0 = group * 64;
        const std::size_t width = std::min<std::size_t>(64, n_patterns - c0);
        std::uint64_t any = 0;
        for (std::size_t k = 0; k < width; ++k) any |= tile[k] = index.word(c0 + k, w);
        if (any == 0) continue;
        for (std::size_t k = width; k < 64; ++k) tile[k] = 0;
        transpose64(tile);
        for (std::size_t i = 0; i < rows_here; ++i)
            if (tile[i] != 0) row_bits(w * 64 + i, c0, tile[i]);
    }
}

// Rows are built in blocks of whole words; blocks own disjoint rows and
// disjoint slices of the output, and each row's columns are written in
// ascending order, so no sort is needed.
template <class T>
CsrIndex<T> csr_from_bitmaps(const RowBitmaps& index, std::size_t nnz) {
    const std::size_t n = index.n_rows();
    const std::size_t n_patterns = index.n_patterns();
    const std::size_t n_words = index.n_words();
    check_csr_limits<T>(static_cast<std::int64_t>(n), static_cast<std::int64_t>(n_patterns), nnz);
    const auto n_blocks =
        static_cast<std::int64_t>((n_words + kCsrBlockWords - 1) / kCsrBlockWords);

    // indptr, the row cursors and the indices, exactly.
    ensure_native_memory_available(checked_mul_size_t(sizeof(T), 2 * n + 1 + nnz, kBufferLabel),
                                   kBufferLabel);
    CsrIndex<T> csr;
    csr.indptr.assign(n + 1, T{0});
    parallel_for(n_blocks, block_loop(index), [&](std::int64_t block, int) {
        const std::size_t w0 = static_cast<std::size_t>(block) * kCsrBlockWords;
        const std::size_t w1 = std::min(n_words, w0 + kCsrBlockWords);
        for (std::size_t w = w0; w < w1; ++w)
            for_each_row_word(index, w, [&](std::size_t r, std::size_t, std::uint64_t bits) {
                csr.indptr[r + 1] += static_cast<T>(popcount64(bits));
            });
    });
    for (std::size_t r = 0; r < n; ++r) csr.indptr[r + 1] += csr.indptr[r];

    csr.indices.resize(nnz);
    std::vector<T> next(csr.indptr.begin(), csr.indptr.end() - 1);
    parallel_for(n_blocks, block_loop(index), [&](std::int64_t block, int) {
        const std::size_t w0 = static_cast<std::size_t>(block) * kCsrBlockWords;
        const std::size_t w1 = std::min(n_words, w0 + kCsrBlockWords);
        for (std::size_t w = w0; w < w1; ++w)
            for_each_row_word(index, w, [&](std::size_t r, std::size_t c0, std::uint64_t bits) {
                T* out = csr.indices.data() + static_cast<std::size_t>(next[r]);
                while (bits != 0) {
                    *out++ = static_cast<T>(c0 + static_cast<std::size_t>(__builtin_ctzll(bits)));
                    bits &= bits - 1;
                }
                next[r] = static_cast<T>(out - csr.indices.data());
            });
    });
    return csr;
}

CsrMatrix csr_from_bitmaps(const RowBitmaps& index) {
    const std::size_t n_patterns = index.n_patterns();
    const std::size_t n_words = index.n_words();
    const auto n_patterns_signed = static_cast<std::int64_t>(n_patterns);
    std::vector<std::size_t> counts(n_patterns, 0);
    parallel_for(n_patterns_signed, pattern_loop(index), [&](std::int64_t pattern, int) {
        const auto c = static_cast<std::size_t>(pattern);
        for (std::size_t w = 0; w < n_words; ++w) counts[c] += popcount64(index.word(c, w));
    });
    std::size_t nnz = 0;
    for (const std::size_t count : counts) nnz += count;

    CsrMatrix out;
    out.index_bits = csr_index_bits(static_cast<std::int64_t>(index.n_rows()),
                                    static_cast<std::int64_t>(n_patterns), nnz, 64);
    if (out.index_bits == 64)
        out.index64 = csr_from_bitmaps<std::int64_t>(index, nnz);
    else
        out.index32 = csr_from_bitmaps<std::int32_t>(index, nnz);
    return out;
}

std::size_t leading_rows(const std::vector<std::vector<std::int32_t>>& transactions, int n_rows) {
    return std::min(static_cast<std::size_t>(std::max(n_rows, 0)), transactions.size());
}

RowBitmaps train_bitmaps(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    return RowBitmaps(TransactionRows{&td.transactions}, td.transactions.size(), patterns);
}

RowBitmaps test_bitmaps(const StridedMatrixView& X_raw, const TransactionDataCpp& td,
                        const std::vector<std::vector<std::string>>& cat_strs,
                        const std::vector<std::vector<bool>>& cat_valid,
                        const std::vector<PatternEntry>& patterns) {
    const NewRowTransactions rows = map_new_rows_cpp(X_raw, td, cat_strs, cat_valid);
    return RowBitmaps(MappedRows{&rows}, static_cast<std::size_t>(rows.n_rows), patterns);
}

}  // namespace

CooMatrix build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, int n_rows) {
    return coo_from_bitmaps(
        RowBitmaps(TransactionRows{&transactions}, leading_rows(transactions, n_rows), patterns));
}

CsrMatrix build_matrix_csr_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                               const std::vector<PatternEntry>& patterns, int n_rows) {
    return csr_from_bitmaps(
        RowBitmaps(TransactionRows{&transactions}, leading_rows(transactions, n_rows), patterns));
}

CooMatrix build_train_matrix_cpp(const TransactionDataCpp& td,
                                 const std::vector<PatternEntry>& patterns) {
    return coo_from_bitmaps(train_bitmaps(td, patterns));
}

CsrMatrix build_train_matrix_csr_cpp(const TransactionDataCpp& td,
                                     const std::vector<PatternEntry>& patterns) {
    return csr_from_bitmaps(train_bitmaps(td, patterns));
}

CooMatrix build_test_matrix_cpp(const StridedMatrixView& X_raw, const TransactionDataCpp& td,
                                const std::vector<std::vector<std::string>>& cat_strs,
                                const std::vector<std::vector<bool>>& cat_valid,
                                const std::vector<PatternEntry>& patterns) {
    return coo_from_bitmaps(test_bitmaps(X_raw, td, cat_strs, cat_valid, patterns));
}

CsrMatrix build_test_matrix_csr_cpp(const StridedMatrixView& X_raw, const TransactionDataCpp& td,
                                    const std::vector<std::vector<std::string>>& cat_strs,
                                    const std::vector<std::vector<bool>>& cat_valid,
                                    const std::vector<PatternEntry>& patterns) {
    return csr_from_bitmaps(test_bitmaps(X_raw, td, cat_strs, cat_valid, patterns));
}

}  // namespace vormik
