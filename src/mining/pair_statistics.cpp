#include "mining/pair_statistics.hpp"

#include <algorithm>

#include "core/parallel.hpp"
#include "mining/eucs.hpp"

namespace vormik {
namespace {

// Beyond this many cells the scattered updates of the pass stop fitting any
// cache, and the per-pair intersections are the better way.
constexpr std::uint64_t kMaxStatisticCells = 4000000;
// Rows collected (in parallel) before their cells are added (in parallel).
constexpr std::size_t kChunkRows = 4096;
constexpr std::size_t kParallelRows = 8192;

struct StatOccurrence {
    std::int32_t pos;
    std::int32_t col;
    double u;
    double second;  // what the cell's second sum adds (see SecondSum)
};

// One block's rows of a chunk, in row order.
struct ChunkBlock {
    std::vector<StatOccurrence> occ;
    std::vector<std::size_t> row_end;  // row r's occurrences: [row_end[r], row_end[r + 1])
    std::vector<std::int32_t> label;   // per row, -1 when out of range
    std::vector<std::uint64_t> work;   // per first position: cells it adds to
    std::vector<std::size_t> seg_end;  // scratch: per list, the end of the block's rows
    std::vector<std::size_t> fill;     // scratch: per row, the next free slot
};

// The cells as the pass fills them. Wide: the layout of PairStatistics (the
// two sums in one array, the slots in another). Narrow, for at most
// kNarrowSlots slots (three classes and the out-of-range one): a cell's sums
// and slots side by side on 32 bytes, so that an update touches one cache
// line instead of two; copied to the wide layout after the pass.
struct WideCells {
    double* sums;
    std::int32_t* counts;
    std::size_t stride;

    void add(std::size_t cell, double pair_utility, double second, std::size_t slot,
             bool with_second) {
        sums[2 * cell] += pair_utility;
        if (with_second) sums[2 * cell + 1] += second;
        ++counts[cell * stride + 1 + slot];
    }
};

constexpr std::size_t kNarrowSlots = 4;

struct alignas(32) NarrowCell {
    double sums[2];
    std::int32_t slots[kNarrowSlots];
};

struct NarrowCells {
    NarrowCell* cells;

    void add(std::size_t cell, double pair_utility, double second, std::size_t slot,
             bool with_second) {
        NarrowCell& c = cells[cell];
        c.sums[0] += pair_utility;
        if (with_second) c.sums[1] += second;
        ++c.slots[slot];
    }
};

std::uint64_t statistic_bytes(std::uint64_t cells, std::uint64_t n_classes) {
    // The statistics, and the narrow cells filled before them (see below).
    const std::uint64_t narrow = n_classes + 1 <= kNarrowSlots ? sizeof(NarrowCell) : 0;
    return cells * (2 * sizeof(double) + (n_classes + 2) * sizeof(std::int32_t) + narrow);
}

// Adds the cells of occurrence k of one row with every later occurrence
// (their second sums too, from the occurrences' `second`, when kSecond).
// `slot` is the row's label, or n_classes when it is out of range; the count
// is the sum of the slots, taken after the pass.
template <bool kSecond, class Cells>
void add_cells(const StatOccurrence* occ, std::size_t len, std::size_t k, std::size_t slot,
               std::size_t n, Cells cells) {
    const auto pk = static_cast<std::size_t>(occ[k].pos);
    const std::int32_t col_k = occ[k].col;
    const double u_k = occ[k].u;
    // The cells of (pk, q) for q > pk follow one another from that of
    // (pk, pk + 1); occurrences after k sit at later positions (or at pk,
    // when an item is listed twice, which adds nothing).
    const std::size_t first_cell = eucs_cell_index(pk, pk + 1, n);
    for (std::size_t i = k + 1; i < len; ++i) {
        if (col_k != -1 && col_k == occ[i].col) continue;
        const auto pi = static_cast<std::size_t>(occ[i].pos);
        if (pi == pk) continue;
        cells.add(first_cell + (pi - pk - 1), u_k + occ[i].u, occ[i].second, slot, kSecond);
    }
}

}  // namespace

bool pair_statistics_fit(std::size_t n, std::int32_t n_cls) {
    const std::uint64_t cells = eucs_cell_count(n);
    if (cells == 0 || cells > kMaxStatisticCells) return false;
    const auto n_classes = static_cast<std::uint64_t>(std::max<std::int32_t>(n_cls, 0));
    if (n_classes > 4096) return false;
    return fits_half_native_budget(statistic_bytes(cells, n_classes));
}

bool scan_pair_statistics(const std::vector<ItemUL>& lists,
                          const std::vector<std::int32_t>& item_col, std::size_t n_rows,
                          const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                          SecondSum second, bool parallel, const Deadline& deadline,
                          PairStatistics& stats) {
    const std::size_t n = lists.size();
    const auto n_classes = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    const std::size_t cells = eucs_cell_count(n);
    stats.n = n;
    stats.n_classes = n_classes;
    stats.sums.assign(2 * cells, 0.0);
    stats.counts.assign(cells * stats.count_stride(), 0);
    const bool narrow = n_classes + 1 <= kNarrowSlots;
    std::vector<NarrowCell> narrow_cells(narrow ? cells : 0, NarrowCell{{0.0, 0.0}, {0, 0, 0, 0}});
    const WideCells wide_view{stats.sums.data(), stats.counts.data(), stats.count_stride()};
    const NarrowCells narrow_view{narrow_cells.data()};
    std::vector<std::int32_t> col(n);
    for (std::size_t p = 0; p < n; ++p) col[p] = column_of(item_col, lists[p].item);

    const auto threads =
        static_cast<std::size_t>(region_thread_count(parallel && n_rows >= kParallelRows));
    std::vector<ChunkBlock> blocks(threads);
    // Per block, where its next rows start in each list.
    std::vector<std::vector<std::size_t>> cursor(threads, std::vector<std::size_t>(n, 0));
    TimedOutFlag timed_out;
    for (std::size_t chunk = 0; chunk < n_rows; chunk += kChunkRows) {
        const std::size_t chunk_rows = std::min(kChunkRows, n_rows - chunk);
        // Each block lays out its rows by walking the lists in position
        // order, which leaves every row's occurrences sorted by position.
        parallel_blocks(static_cast<int>(threads), [&](int block_number, int) {
            const auto block = static_cast<std::size_t>(block_number);
            ChunkBlock& out = blocks[block];
            out.work.assign(n, 0);
            if (timed_out.is_set() || (deadline.armed && deadline.passed())) {
                timed_out.set();
                return;
            }
            const std::size_t begin = chunk + row_block_begin(chunk_rows, threads, block);
            const std::size_t rows =
                chunk + row_block_begin(chunk_rows, threads, block + 1) - begin;
            std::vector<std::size_t>& at = cursor[block];
            out.row_end.assign(rows + 1, 0);  // row lengths, then (shifted) ends
            out.seg_end.resize(n);
            for (std::size_t p = 0; p < n; ++p) {
                const std::vector<std::int32_t>& tids = lists[p].tids;
                std::size_t k = static_cast<std::size_t>(
                    std::lower_bound(tids.begin() + static_cast<std::ptrdiff_t>(at[p]), tids.end(),
                                     static_cast<std::int32_t>(begin)) -
                    tids.begin());
                at[p] = k;
                for (; k < tids.size() && static_cast<std::size_t>(tids[k]) < begin + rows; ++k)
                    ++out.row_end[static_cast<std::size_t>(tids[k]) - begin + 1];
                out.seg_end[p] = k;
            }
            for (std::size_t r = 0; r < rows; ++r) out.row_end[r + 1] += out.row_end[r];
            out.occ.resize(out.row_end[rows]);
            std::vector<std::size_t>& fill = out.fill;
            fill.assign(out.row_end.begin(), out.row_end.end() - 1);
            for (std::size_t p = 0; p < n; ++p) {
                const ItemUL& list = lists[p];
                const bool after = second == SecondSum::max_after;
                for (std::size_t k = at[p]; k < out.seg_end[p]; ++k) {
                    const std::size_t r = static_cast<std::size_t>(list.tids[k]) - begin;
                    out.occ[fill[r]++] =
                        StatOccurrence{static_cast<std::int32_t>(p), col[p], list.ius[k],
                                       after ? list.max_after[k] : 0.0};
                }
                at[p] = out.seg_end[p];
            }
            out.label.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t row = begin + r;
                const std::int32_t label = row < labels.size() ? labels[row] : -1;
                out.label[r] = label >= 0 && label < n_cls ? label : -1;
                const std::size_t len = out.row_end[r + 1] - out.row_end[r];
                StatOccurrence* const occ = out.occ.data() + out.row_end[r];
                for (std::size_t i = 0; i < len; ++i)
                    out.work[static_cast<std::size_t>(occ[i].pos)] += len - i;
                if (second == SecondSum::row_utility) {
                    double tu = 0.0;  // in position order
                    for (std::size_t i = 0; i < len; ++i) tu += occ[i].u;
                    for (std::size_t i = 0; i < len; ++i) occ[i].second = tu;
                }
            }
        });
        if (timed_out.is_set()) return false;
        std::vector<std::uint64_t> work(n, 0);
        for (const ChunkBlock& b : blocks)
            for (std::size_t p = 0; p < n; ++p) work[p] += b.work[p];
        const std::vector<std::size_t> first = split_positions_by_work(work, threads);
        parallel_blocks(static_cast<int>(threads), [&](int thread, int) {
            const std::size_t lo = first[static_cast<std::size_t>(thread)];
            const std::size_t hi = first[static_cast<std::size_t>(thread) + 1];
            if (lo >= hi) return;
            for (const ChunkBlock& b : blocks) {
                for (std::size_t r = 0; r < b.label.size(); ++r) {
                    const StatOccurrence* const occ = b.occ.data() + b.row_end[r];
                    const std::size_t len = b.row_end[r + 1] - b.row_end[r];
                    for (std::size_t k = 0; k < len; ++k) {
                        const auto pk = static_cast<std::size_t>(occ[k].pos);
                        if (pk < lo) continue;
                        if (pk >= hi) break;  // sorted by position
                        const std::size_t slot =
                            b.label[r] >= 0 ? static_cast<std::size_t>(b.label[r]) : n_classes;
                        if (narrow) {
                            if (second == SecondSum::none)
                                add_cells<false>(occ, len, k, slot, n, narrow_view);
                            else
                                add_cells<true>(occ, len, k, slot, n, narrow_view);
                        } else {
                            if (second == SecondSum::none)
                                add_cells<false>(occ, len, k, slot, n, wide_view);
                            else
                                add_cells<true>(occ, len, k, slot, n, wide_view);
                        }
                    }
                }
            }
        });
    }
    // Narrow cells to the wide layout; each cell's row count from its class
    // slots and its out-of-range slot.
    const std::size_t stride = stats.count_stride();
    for (std::size_t cell = 0; cell < cells; ++cell) {
        std::int32_t* const slots = stats.counts.data() + cell * stride;
        if (narrow) {
            stats.sums[2 * cell] = narrow_cells[cell].sums[0];
            stats.sums[2 * cell + 1] = narrow_cells[cell].sums[1];
            for (std::size_t j = 1; j < stride; ++j) slots[j] = narrow_cells[cell].slots[j - 1];
        }
        std::int32_t count = 0;
        for (std::size_t j = 1; j < stride; ++j) count += slots[j];
        slots[0] = count;
    }
    return true;
}

std::uint64_t histogram_key(std::int32_t count, const std::vector<std::int32_t>& histogram) {
    std::uint64_t key =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(count)) * 0x9E3779B97F4A7C15ULL;
    for (const std::int32_t c : histogram)
        key = (key ^ static_cast<std::uint32_t>(c)) * 0x100000001B3ULL;
    return key;
}

bool pairs_share_rows(const ItemUL& x, const ItemUL& y1, const ItemUL& y2, MatchScratch& match,
                      std::vector<std::int32_t>& rows) {
    const std::size_t n1 = match_item_lists(x, y1, nullptr, match);
    rows.resize(n1);
    for (std::size_t k = 0; k < n1; ++k) rows[k] = x.tids[static_cast<std::size_t>(match.a_at[k])];
    const std::size_t n2 = match_item_lists(x, y2, nullptr, match);
    if (n1 != n2) return false;
    for (std::size_t k = 0; k < n2; ++k)
        if (rows[k] != x.tids[static_cast<std::size_t>(match.a_at[k])]) return false;
    return true;
}

// Under ThreadSanitizer the default clone alone: the resolver that picks a
// clone runs while the program is being relocated, before the sanitizer's
// runtime has started, and its instrumented code would crash there.
#if !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t count_common(const std::uint64_t* a, const std::uint64_t* b, std::size_t lo,
                           std::size_t hi) {
    std::uint64_t count = 0;
    for (std::size_t w = lo; w < hi; ++w)
        count += static_cast<std::uint64_t>(__builtin_popcountll(a[w] & b[w]));
    return count;
}

bool item_bitmaps_fit(const std::vector<ItemUL>& lists, std::size_t n_rows) {
    if (lists.empty() || n_rows == 0) return false;
    const std::uint64_t words = (static_cast<std::uint64_t>(n_rows) + 63) / 64;
    std::uint64_t entries = 0;
    for (const ItemUL& list : lists) entries += list.tids.size();
    // Two rows per word on average: a word operation then stands for at
    // least two probes of a list.
    if (entries < 2 * words * lists.size()) return false;
    const std::uint64_t bytes =
        words * lists.size() * (sizeof(std::uint64_t) + sizeof(std::int32_t));
    return fits_half_native_budget(bytes);
}

ItemBitmaps build_item_bitmaps(const std::vector<ItemUL>& lists, std::size_t n_rows,
                               bool parallel) {
    ItemBitmaps maps;
    maps.words = (n_rows + 63) / 64;
    maps.bits.assign(maps.words * lists.size(), 0);
    maps.before.assign(maps.words * lists.size(), 0);
    parallel_for(static_cast<std::int64_t>(lists.size()),
                 LoopOptions{parallel, Schedule::dynamic, 4}, [&](std::int64_t i, int) {
                     const auto p = static_cast<std::size_t>(i);
                     std::uint64_t* const bits = maps.bits.data() + p * maps.words;
                     std::int32_t* const before = maps.before.data() + p * maps.words;
                     for (const std::int32_t row : lists[p].tids) {
                         const auto r = static_cast<std::size_t>(row);
                         bits[r >> 6] |= std::uint64_t{1} << (r & 63);
                     }
                     std::int32_t running = 0;
                     for (std::size_t w = 0; w < maps.words; ++w) {
                         before[w] = running;
                         running += static_cast<std::int32_t>(__builtin_popcountll(bits[w]));
                     }
                 });
    return maps;
}

}  // namespace vormik
