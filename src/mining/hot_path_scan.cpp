#include "mining/hot_path_scan.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/numeric_order.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "mining/eucs.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

bool is_marker_row(const std::vector<std::int32_t>& row) { return row.size() == 1 && row[0] == -1; }

// Insertion sort by position, stable.
void sort_by_position(std::vector<RowOccurrence>& row) {
    for (std::size_t i = 1; i < row.size(); ++i) {
        const RowOccurrence moving = row[i];
        std::size_t j = i;
        for (; j > 0 && row[j - 1].pos > moving.pos; --j) row[j] = row[j - 1];
        row[j] = moving;
    }
}

// Adds the cells of the occurrence k of one sorted row with every later one
// (not of its known column, not at its position): the row's utility to the
// TWU cell and the two utilities to the pair-utility cell (when given).
template <class Occurrence>
void add_row_cells(const Occurrence* occ, std::size_t len, std::size_t k, double tu, std::size_t n,
                   double* twu_matrix, double* util_matrix) {
    const auto pk = static_cast<std::size_t>(occ[k].pos);
    const std::int32_t col_k = occ[k].col;
    const double u_k = occ[k].u;
    // The cells of (pk, q) for q > pk follow one another from that of
    // (pk, pk + 1).
    const std::size_t first_cell = eucs_cell_index(pk, pk + 1, n);
    double* const twu_row = twu_matrix + first_cell;
    if (util_matrix == nullptr) {
        for (std::size_t i = k + 1; i < len; ++i) {
            if (col_k != -1 && col_k == occ[i].col) continue;
            const auto pi = static_cast<std::size_t>(occ[i].pos);
            if (pi == pk) continue;
            twu_row[pi - pk - 1] += tu;
        }
        return;
    }
    double* const util_row = util_matrix + first_cell;
    for (std::size_t i = k + 1; i < len; ++i) {
        if (col_k != -1 && col_k == occ[i].col) continue;
        const auto pi = static_cast<std::size_t>(occ[i].pos);
        if (pi == pk) continue;
        twu_row[pi - pk - 1] += tu;
        util_row[pi - pk - 1] += u_k + occ[i].u;
    }
}

}  // namespace

std::size_t row_block_begin(std::size_t n_rows, std::size_t blocks, std::size_t block) {
    return n_rows / blocks * block + std::min(block, n_rows % blocks);
}

std::vector<std::size_t> split_positions_by_work(const std::vector<std::uint64_t>& work,
                                                 std::size_t threads) {
    const std::size_t n = work.size();
    std::uint64_t all_work = 0;
    for (const std::uint64_t w : work) all_work += w;
    std::vector<std::size_t> first{0};
    std::uint64_t running = 0;
    for (std::size_t p = 0; p < n && first.size() < threads; ++p) {
        running += work[p];
        while (first.size() < threads && running * threads >= all_work * first.size())
            first.push_back(p + 1);
    }
    while (first.size() <= threads) first.push_back(n);
    return first;
}

std::int32_t column_of(const std::vector<std::int32_t>& item_col, std::int32_t item) {
    const bool known = item >= 1 && static_cast<std::size_t>(item - 1) < item_col.size();
    return known ? item_col[static_cast<std::size_t>(item - 1)] : -1;
}

void collect_promising_row(const TransactionDataCpp& td, std::size_t r,
                           const std::vector<std::int32_t>& pos_of, std::size_t n_positions,
                           PromisingRow& out) {
    std::vector<RowOccurrence>& occ = out.occ;
    occ.clear();
    const auto& row = td.transactions[r];
    if (is_marker_row(row)) return;
    const std::size_t n_items = pos_of.size() - 1;
    // The row's own utility where it has one, else the item's: td.utility_at,
    // without a call per item.
    const std::vector<double>* const own =
        r < td.transaction_utilities.size() ? &td.transaction_utilities[r] : nullptr;
    const std::size_t n_own = own != nullptr ? own->size() : 0;
    const std::size_t n_iu = td.item_iu.size();
    for (std::size_t j = 0; j < row.size(); ++j) {
        const std::int32_t x = row[j];
        if (x < 1 || static_cast<std::size_t>(x) > n_items) continue;
        const std::int32_t p = pos_of[static_cast<std::size_t>(x)];
        if (p < 0) continue;
        const auto index = static_cast<std::size_t>(x) - 1;
        const double u = j < n_own ? (*own)[j] : index < n_iu ? td.item_iu[index] : 0.0;
        occ.push_back(RowOccurrence{p, x, u});
    }
    if (occ.size() < 2) return;
    // Placing each occurrence at its position and reading the positions back
    // in order costs one bit per position: better than an insertion sort
    // unless the row is short against the positions. A position seen twice
    // (an item listed twice) leaves the order to the stable sort.
    const std::size_t words = (n_positions + 63) / 64;
    if (words > 2 * occ.size()) {
        sort_by_position(occ);
        return;
    }
    if (out.present.size() != words) {
        out.present.assign(words, 0);
        out.at_pos.resize(n_positions);
    }
    std::uint64_t* const present = out.present.data();
    bool repeated = false;
    for (const RowOccurrence& o : occ) {
        const auto pos = static_cast<std::size_t>(o.pos);
        const std::uint64_t bit = std::uint64_t{1} << (pos & 63);
        repeated = repeated || (present[pos >> 6] & bit) != 0;
        present[pos >> 6] |= bit;
        out.at_pos[pos] = o;
    }
    if (repeated) {
        for (const RowOccurrence& o : occ) present[static_cast<std::size_t>(o.pos) >> 6] = 0;
        sort_by_position(occ);
        return;
    }
    std::size_t k = 0;
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t m = present[w]; m != 0; m &= m - 1)
            occ[k++] = out.at_pos[(w << 6) | static_cast<std::size_t>(__builtin_ctzll(m))];
        present[w] = 0;
    }
}

bool hot_path_eucs_wanted(const std::vector<std::vector<std::int32_t>>& transactions,
                          const std::vector<std::int32_t>& position_of, std::int32_t n,
                          double default_max_density) {
    if (n < 2) return false;
    const EucsSettings settings = read_eucs_settings(default_max_density);
    if (!settings.wanted || n <= settings.min_items) return false;
    const double density = promising_item_density(transactions, position_of, n);
    const std::uint64_t cells = eucs_cell_count(static_cast<std::uint64_t>(n));
    if (settings.max_cells < cells || settings.max_density < density) return false;
    checked_mul_size_t(cells, sizeof(double), "EUCS matrix");
    return true;
}

bool l2_configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& item_pos, std::int32_t n,
                       std::vector<double>& twu_matrix, std::vector<double>& util_matrix) {
    twu_matrix.clear();
    util_matrix.clear();
    if (!hot_path_eucs_wanted(transactions, item_pos, n, kEucsDefaultMaxDensity)) return false;
    const std::uint64_t cells = eucs_cell_count(static_cast<std::uint64_t>(n));
    twu_matrix.assign(cells, 0.0);
    util_matrix.assign(cells, 0.0);
    return true;
}

void l2_update_eucs_for_active(const std::vector<RowOccurrence>& row,
                               const std::vector<std::int32_t>& item_col, std::int32_t n,
                               std::vector<double>& twu_matrix, std::vector<double>& util_matrix,
                               std::vector<CellOccurrence>& scratch) {
    if (twu_matrix.empty()) return;
    double tu = 0.0;
    for (const RowOccurrence& o : row) tu += o.u;
    scratch.clear();
    for (const RowOccurrence& o : row)
        scratch.push_back(CellOccurrence{o.pos, column_of(item_col, o.item), o.u});
    for (std::size_t k = 0; k < scratch.size(); ++k)
        add_row_cells(scratch.data(), scratch.size(), k, tu, static_cast<std::size_t>(n),
                      twu_matrix.data(), util_matrix.empty() ? nullptr : util_matrix.data());
}

namespace {

// Rows below this many are scanned on the calling thread.
constexpr std::size_t kParallelScanRows = 8192;

// What one block of rows hands on from the scan: its class counts per item
// and, for the matrix pass, its rows' sorted occurrences and utilities.
struct BlockRows {
    std::vector<std::int32_t> histogram;   // position-major, n_classes per item
    std::vector<std::uint64_t> cell_work;  // per first position: cells it adds to
    std::vector<std::size_t> row_end;      // per row of the block, into occ
    std::vector<CellOccurrence> occ;
    std::vector<double> tu;  // per row: the sum of its occurrence utilities
};

// The matrices from the blocks' rows, with the same cell values as
// l2_update_eucs_for_active row by row: each thread owns a range of first
// positions (about equal work) and adds to its cells in row order.
void fill_matrices_by_first_position(const std::vector<BlockRows>& blocks, std::size_t n,
                                     std::vector<double>& twu_matrix,
                                     std::vector<double>& util_matrix) {
    const bool with_utility = !util_matrix.empty();
    std::vector<std::uint64_t> work(n, 0);
    for (const BlockRows& b : blocks)
        for (std::size_t p = 0; p < n; ++p) work[p] += b.cell_work[p];
    const std::size_t threads = blocks.size();
    const std::vector<std::size_t> first = split_positions_by_work(work, threads);
    parallel_blocks(static_cast<int>(threads), [&](int thread, int) {
        const std::size_t lo = first[static_cast<std::size_t>(thread)];
        const std::size_t hi = first[static_cast<std::size_t>(thread) + 1];
        if (lo >= hi) return;
        for (const BlockRows& b : blocks) {
            std::size_t row_begin = 0;
            for (std::size_t r = 0; r < b.row_end.size(); ++r) {
                const std::size_t row_end = b.row_end[r];
                const CellOccurrence* const occ = b.occ.data() + row_begin;
                const std::size_t len = row_end - row_begin;
                row_begin = row_end;
                const double tu = b.tu[r];
                for (std::size_t k = 0; k < len; ++k) {
                    const auto pk = static_cast<std::size_t>(occ[k].pos);
                    if (pk < lo) continue;
                    if (pk >= hi) break;  // sorted by position
                    add_row_cells(occ, len, k, tu, n, twu_matrix.data(),
                                  with_utility ? util_matrix.data() : nullptr);
                }
            }
        }
    });
}

}  // namespace

// The scan runs in blocks of rows, one per thread, and gives the same lists
// and matrices whatever the number of blocks: each block counts its
// occurrences per item, the lists are sized and each block writes its rows
// at its offsets (so every list stays in row order), the sums are then taken
// per list in row order, and each matrix cell is summed in row order by the
// one thread that owns its first position.
bool scan_item_lists(const TransactionDataCpp& td, const PromisingItems& promising,
                     const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                     const ItemScanOptions& options, DeadlineTicker& ticker,
                     std::vector<ItemUL>& lists, std::vector<double>& twu_matrix,
                     std::vector<double>& util_matrix) {
    const auto n = static_cast<std::size_t>(promising.size());
    const std::vector<std::int32_t>& pos_of = promising.position_of;
    const std::size_t n_items = pos_of.size() - 1;
    const auto& transactions = td.transactions;
    const std::size_t n_rows = transactions.size();
    const auto n_classes = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    const bool keep_max_after = options.keep_max_after;
    const bool eucs = !twu_matrix.empty();
    const bool parallel = n_rows >= kParallelScanRows;
    const auto blocks = static_cast<std::size_t>(region_thread_count(parallel));
    const bool serial = blocks == 1;

    // Occurrences per block and item.
    std::vector<std::vector<std::size_t>> counts(blocks);
    parallel_blocks(static_cast<int>(blocks), [&](int thread, int) {
        const auto block = static_cast<std::size_t>(thread);
        std::vector<std::size_t>& c = counts[block];
        c.assign(n, 0);
        const std::size_t end = row_block_begin(n_rows, blocks, block + 1);
        for (std::size_t r = row_block_begin(n_rows, blocks, block); r < end; ++r) {
            const auto& row = transactions[r];
            if (is_marker_row(row)) continue;
            for (const std::int32_t x : row)
                if (x >= 1 && static_cast<std::size_t>(x) <= n_items &&
                    pos_of[static_cast<std::size_t>(x)] >= 0)
                    ++c[static_cast<std::size_t>(pos_of[static_cast<std::size_t>(x)])];
        }
    });
    // Each block's first slot in each list.
    std::vector<std::vector<std::size_t>> cursor(blocks, std::vector<std::size_t>(n, 0));
    std::vector<std::size_t> total(n, 0);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t b = 0; b < blocks; ++b) {
            cursor[b][p] = total[p];
            total[p] += counts[b][p];
        }
    std::vector<std::vector<std::size_t>>().swap(counts);

    lists.assign(n, ItemUL{});
    std::vector<std::vector<double>> rus(
        n);  // with blocks: remaining utility per row, for the sums
    // Sized on all threads: zeroing the lists is a good part of the scan.
    parallel_for(static_cast<std::int64_t>(n), LoopOptions{!serial, Schedule::dynamic, 4},
                 [&](std::int64_t i, int) {
                     const auto p = static_cast<std::size_t>(i);
                     ItemUL& list = lists[p];
                     list.item = promising.items[p];
                     list.tids.resize(total[p]);
                     list.ius.resize(total[p]);
                     if (keep_max_after) list.max_after.resize(total[p]);
                     if (!serial) rus[p].resize(total[p]);
                 });

    // Without threads the matrices are filled row by row during the scan;
    // with threads each block keeps its rows' sorted occurrences for the
    // matrix pass below.
    std::vector<BlockRows> block_rows(blocks);
    TimedOutFlag timed_out;
    parallel_blocks(static_cast<int>(blocks), [&](int thread, int) {
        const auto block = static_cast<std::size_t>(thread);
        BlockRows& out = block_rows[block];
        out.histogram.assign(n * n_classes, 0);
        if (eucs && !serial) out.cell_work.assign(n, 0);
        std::vector<std::size_t>& at = cursor[block];
        PromisingRow collected;
        const std::vector<RowOccurrence>& occ = collected.occ;
        std::vector<CellOccurrence> scratch_cells;
        DeadlineTicker local{ticker.deadline};
        const std::size_t begin = row_block_begin(n_rows, blocks, block);
        const std::size_t end = row_block_begin(n_rows, blocks, block + 1);
        for (std::size_t r = begin; r < end; ++r) {
            if (serial) {
                if (ticker.expired_at_checkpoint()) {
                    timed_out.set();
                    return;
                }
            } else if (local.expired_at_checkpoint() || timed_out.is_set()) {
                timed_out.set();
                return;
            }
            collect_promising_row(td, r, pos_of, n, collected);
            if (eucs && !serial) {
                double tu = 0.0;
                for (const RowOccurrence& o : occ) tu += o.u;
                for (const RowOccurrence& o : occ)
                    out.occ.push_back(CellOccurrence{o.pos, column_of(td.item_col, o.item), o.u});
                out.row_end.push_back(out.occ.size());
                out.tu.push_back(tu);
                for (std::size_t k = 0; k < occ.size(); ++k)
                    out.cell_work[static_cast<std::size_t>(occ[k].pos)] += occ.size() - k;
            }
            if (occ.empty()) continue;
            if (serial)
                l2_update_eucs_for_active(occ, td.item_col, promising.size(), twu_matrix,
                                          util_matrix, scratch_cells);
            const std::int32_t label = r < labels.size() ? labels[r] : -1;
            const bool counted = label >= 0 && label < n_cls;
            const auto tid = static_cast<std::int32_t>(r);
            double ru = 0.0;
            double largest_after = 0.0;
            for (std::size_t k = occ.size(); k-- > 0;) {
                const double u = occ[k].u;
                const auto p = static_cast<std::size_t>(occ[k].pos);
                ItemUL& list = lists[p];
                const std::size_t slot = at[p]++;
                list.tids[slot] = tid;
                list.ius[slot] = u;
                if (keep_max_after) list.max_after[slot] = largest_after;
                // One block visits each list's rows in order: its sums are
                // taken here, in the order of the pass below.
                if (serial) {
                    list.sum_iu += u;
                    list.sum_ru += ru;
                } else {
                    rus[p][slot] = ru;
                }
                if (counted) ++out.histogram[p * n_classes + static_cast<std::size_t>(label)];
                ru += u;
                largest_after = std::max(largest_after, u);
            }
        }
    });
    if (timed_out.is_set()) return false;

    if (eucs && !serial) fill_matrices_by_first_position(block_rows, n, twu_matrix, util_matrix);

    const std::vector<std::int32_t> all_counts = class_histogram_of_all(labels, n_cls);
    const auto N = static_cast<std::int32_t>(labels.size());
    parallel_for(static_cast<std::int64_t>(n), LoopOptions{!serial, Schedule::dynamic, 4},
                 [&](std::int64_t i, int) {
                     const auto p = static_cast<std::size_t>(i);
                     ItemUL& list = lists[p];
                     if (!serial) {
                         // The sums in row order, as one block takes them.
                         for (std::size_t k = 0; k < list.tids.size(); ++k) {
                             list.sum_iu += list.ius[k];
                             list.sum_ru += rus[p][k];
                         }
                         std::vector<double>().swap(rus[p]);
                     }
                     list.class_counts.assign(n_classes, 0);
                     for (const BlockRows& b : block_rows)
                         for (std::size_t c = 0; c < n_classes; ++c)
                             list.class_counts[c] += b.histogram[p * n_classes + c];
                     list.ig = information_gain_from_child_parent_counts(
                         list.class_counts, list.row_count(), all_counts, N);
                 });
    return true;
}

}  // namespace vormik

namespace vormik {

double intersect_item_lists(const ItemUL& x, const ItemUL& y,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                            std::vector<std::int32_t>& rows, std::vector<std::int32_t>& counts) {
    rows.clear();
    counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    const std::int32_t* const xt = x.tids.data();
    const std::int32_t* const yt = y.tids.data();
    const std::size_t nx = x.tids.size();
    const std::size_t ny = y.tids.size();
    std::size_t a = 0;
    std::size_t b = 0;
    double utility = 0.0;
    while (a < nx && b < ny) {
        const std::int32_t ta = xt[a];
        const std::int32_t tb = yt[b];
        if (ta < tb) {
            ++a;
        } else if (tb < ta) {
            ++b;
        } else {
            utility += x.ius[a] + y.ius[b];
            rows.push_back(ta);
            const std::int32_t label = labels[static_cast<std::size_t>(ta)];
            if (label >= 0 && label < n_cls) ++counts[static_cast<std::size_t>(label)];
            ++a;
            ++b;
        }
    }
    return utility;
}

double intersect_item_lists(const ItemUL& x, const ItemUL& y, const RowIndexMap* x_rows,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                            MatchScratch& m, std::vector<std::int32_t>& rows,
                            std::vector<std::int32_t>& counts) {
    counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    const std::size_t common = match_item_lists(x, y, x_rows, m);
    rows.resize(common);
    const std::int32_t* const xa = m.a_at.data();
    const std::int32_t* const yb = m.b_at.data();
    double utility = 0.0;
    for (std::size_t k = 0; k < common; ++k) {
        const auto a = static_cast<std::size_t>(xa[k]);
        const auto b = static_cast<std::size_t>(yb[k]);
        utility += x.ius[a] + y.ius[b];
        const std::int32_t row = y.tids[b];
        rows[k] = row;
        const std::int32_t label = labels[static_cast<std::size_t>(row)];
        if (label >= 0 && label < n_cls) ++counts[static_cast<std::size_t>(label)];
    }
    return utility;
}

bool lists_have_repeated_rows(const std::vector<ItemUL>& lists) {
    for (const ItemUL& list : lists)
        for (std::size_t a = 1; a < list.tids.size(); ++a)
            if (list.tids[a] == list.tids[a - 1]) return true;
    return false;
}

void RowIndexMap::load(const std::int32_t* rows, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a)
        index_[static_cast<std::size_t>(rows[a])] = static_cast<std::int32_t>(a);
}

void RowIndexMap::unload(const std::int32_t* rows, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a) index_[static_cast<std::size_t>(rows[a])] = -1;
}

std::size_t RowIndexMap::match(const std::int32_t* rows, std::size_t n,
                               std::vector<std::int32_t>& loaded_at,
                               std::vector<std::int32_t>& probe_at) const {
    if (loaded_at.size() < n) loaded_at.resize(n);
    if (probe_at.size() < n) probe_at.resize(n);
    std::int32_t* const la = loaded_at.data();
    std::int32_t* const pa = probe_at.data();
    const std::int32_t* const index = index_.data();
    // Every entry is written, and the cursor moves past the matches only, so
    // the loop has no branch on the (unpredictable) membership.
    std::size_t k = 0;
    for (std::size_t b = 0; b < n; ++b) {
        const std::int32_t a = index[static_cast<std::size_t>(rows[b])];
        la[k] = a;
        pa[k] = static_cast<std::int32_t>(b);
        k += static_cast<std::size_t>(a >= 0);
    }
    return k;
}

std::size_t merge_match(const std::int32_t* a_rows, std::size_t na, const std::int32_t* b_rows,
                        std::size_t nb, std::vector<std::int32_t>& a_at,
                        std::vector<std::int32_t>& b_at) {
    const std::size_t most = std::min(na, nb);
    if (a_at.size() < most) a_at.resize(most);
    if (b_at.size() < most) b_at.resize(most);
    std::size_t k = 0;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < na && b < nb) {
        if (a_rows[a] < b_rows[b]) {
            ++a;
        } else if (b_rows[b] < a_rows[a]) {
            ++b;
        } else {
            a_at[k] = static_cast<std::int32_t>(a);
            b_at[k] = static_cast<std::int32_t>(b);
            ++k;
            ++a;
            ++b;
        }
    }
    return k;
}

std::uint64_t row_list_key(const std::int32_t* rows, std::size_t n_rows) {
    std::uint64_t sum = 0;
    std::uint64_t squares = 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        const auto row = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rows[i]));
        sum += row;
        squares += row * row;
    }
    return (static_cast<std::uint64_t>(n_rows) * 0x9E3779B97F4A7C15ULL) ^ sum ^
           (squares * 0xC2B2AE3D27D4EB4FULL);
}

}  // namespace vormik
