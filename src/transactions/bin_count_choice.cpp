// The choice of a column's bin count (choose_nb_cpp, choose_and_kbins_cpp):
// a fixed request capped by the distinct values, or in automatic mode the
// count among 2..20 whose codes carry the largest information gain, scored
// from one sorted copy of the column or, for large columns, from counts per
// value cell, in either case bit for bit the gains of the definition.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "transactions/binning.hpp"
#include "transactions/binning_internal.hpp"

namespace vormik {

using namespace binning_detail;

namespace {

// Largest snapshot table (boundaries x classes) the one-walk information
// gain keeps; beyond it the candidates are scored one by one.
constexpr std::size_t kMaxSnapshotCells = std::size_t{1} << 22;
// Scoring of the automatic bin choice from one sorted copy of a column
// (values and labels), without re-binning it per candidate. The codes of the
// sorted sequence are monotone, so each bin of a candidate is a run of
// sorted positions, and its class counts are the differences of the running
// class counts at the run boundaries; one walk over the sorted labels takes
// those running counts at every boundary of every candidate. The counts are
// exactly those of the candidate's kbins_cpp codes, and the gain is computed
// from them by the same entropy, bins in ascending code order, so every
// score equals ig_col_cpp of those codes bit for bit.
struct AutoChoice {
    bool ok = false;              // false: the scores must come from the definition
    std::vector<int> candidates;  // distinct bin counts, in first-use order
    std::vector<double> ig;       // their information gain
};

std::vector<int> auto_candidates(int cap) {
    std::vector<int> candidates;
    for (int i = 2; i <= 20; ++i) {
        const int d = capped_count(i, cap);
        if (std::find(candidates.begin(), candidates.end(), d) == candidates.end())
            candidates.push_back(d);
    }
    return candidates;
}

// Largest label + 1, or 0 when a label is negative or the labels are too
// sparse for per-class tables (the definition is used then).
std::size_t dense_class_count(const int* y, std::size_t n) {
    int max_label = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (y[i] < 0) return 0;
        max_label = std::max(max_label, y[i]);
    }
    const auto n_classes = static_cast<std::size_t>(max_label) + 1;
    return n_classes > 2 * n + 1024 ? 0 : n_classes;
}

// Class counts of the rows outside the sorted finite values: -inf lands in
// bin 0, +inf and NaN in the last bin. Also the counts of all rows.
struct OutsideCounts {
    std::vector<std::int64_t> low, high, total;
};

OutsideCounts outside_counts(const double* x, const int* y, std::size_t n, std::size_t n_classes) {
    OutsideCounts out{std::vector<std::int64_t>(n_classes, 0),
                      std::vector<std::int64_t>(n_classes, 0),
                      std::vector<std::int64_t>(n_classes, 0)};
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(y[i]);
        ++out.total[c];
        if (std::isfinite(x[i])) continue;
        if (x[i] < 0)
            ++out.low[c];
        else
            ++out.high[c];
    }
    return out;
}

// Information gain of one candidate's codes from its class counts:
// below[k * n_classes + c] holds the finite values of class c below the
// lower edge of bin k (row 0: none; row n_bins: all finite values). Bins are
// taken in ascending code order and empty bins skipped, as ig_col_cpp does.
double ig_from_bounds(const std::vector<std::int64_t>& below, std::size_t n_bins,
                      std::size_t n_classes, const OutsideCounts& outside, double h_y,
                      std::int64_t n) {
    std::vector<std::int64_t> bin_counts(n_classes);
    double weighted = 0.0;
    for (std::size_t k = 0; k < n_bins; ++k) {
        std::int64_t size = 0;
        for (std::size_t c = 0; c < n_classes; ++c) {
            std::int64_t count = below[(k + 1) * n_classes + c] - below[k * n_classes + c];
            if (k == 0) count += outside.low[c];
            if (k + 1 == n_bins) count += outside.high[c];
            bin_counts[c] = count;
            size += count;
        }
        if (size == 0) continue;
        weighted += (static_cast<double>(size) / static_cast<double>(n)) *
                    entropy_from_counts(bin_counts.data(), n_classes, size);
    }
    return h_y - weighted;
}

template <class P>
void score_candidates(AutoChoice& out, const double* x, const int* y, std::size_t n,
                      std::size_t n_classes, const std::vector<std::uint64_t>& keys,
                      const std::vector<P>& sorted_labels) {
    const std::size_t m = keys.size();
    const OutsideCounts outside = outside_counts(x, y, n, n_classes);

    // Each candidate's bins as runs of sorted positions: bin k starts at the
    // number of sorted values below its lower interior edge.
    std::vector<std::vector<std::size_t>> bounds(out.candidates.size());
    std::vector<std::size_t> positions;
    for (std::size_t t = 0; t < out.candidates.size(); ++t) {
        const std::vector<double> edges = edges_from_keys(keys, out.candidates[t]);
        for (const double e : edges)
            if (!std::isfinite(e)) return;
        auto& b = bounds[t];
        b.push_back(0);
        for (std::size_t k = 1; k + 1 < edges.size(); ++k)
            b.push_back(static_cast<std::size_t>(
                std::lower_bound(keys.begin(), keys.end(), order_key(canonical_zero(edges[k]))) -
                keys.begin()));
        b.push_back(m);
        positions.insert(positions.end(), b.begin(), b.end());
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.size() * n_classes > kMaxSnapshotCells) return;

    // Running class counts of the sorted labels at every boundary position.
    std::vector<std::int64_t> snapshots(positions.size() * n_classes, 0);
    {
        std::vector<std::int64_t> running(n_classes, 0);
        std::size_t pos = 0;
        for (std::size_t t = 0; t < positions.size(); ++t) {
            for (; pos < positions[t]; ++pos) ++running[sorted_labels[pos]];
            std::copy(running.begin(), running.end(),
                      snapshots.begin() + static_cast<std::ptrdiff_t>(t * n_classes));
        }
    }

    const auto n64 = static_cast<std::int64_t>(n);
    const double h_y = entropy_from_counts(outside.total.data(), n_classes, n64);
    std::vector<std::int64_t> below;
    out.ig.clear();
    for (const auto& b : bounds) {
        below.resize(b.size() * n_classes);
        for (std::size_t k = 0; k < b.size(); ++k) {
            const auto at = static_cast<std::size_t>(
                std::lower_bound(positions.begin(), positions.end(), b[k]) - positions.begin());
            std::copy(snapshots.begin() + static_cast<std::ptrdiff_t>(at * n_classes),
                      snapshots.begin() + static_cast<std::ptrdiff_t>((at + 1) * n_classes),
                      below.begin() + static_cast<std::ptrdiff_t>(k * n_classes));
        }
        out.ig.push_back(ig_from_bounds(below, b.size() - 1, n_classes, outside, h_y, n64));
    }
    out.ok = true;
}

// The automatic choice over the rounds i = 2..20 given the score of each
// distinct count: strictly larger gain wins, ties keep the earlier round.
int pick_best(const AutoChoice& scored, int cap) {
    int best = 2;
    double best_ig = 0.0;
    for (int i = 2; i <= 20; ++i) {
        const int d = capped_count(i, cap);
        const auto at = std::find(scored.candidates.begin(), scored.candidates.end(), d) -
                        scored.candidates.begin();
        const double ig = scored.ig[static_cast<std::size_t>(at)];
        if (ig > best_ig) {
            best = d;
            best_ig = ig;
        }
    }
    return best;
}

// Information gain of every candidate straight from its kbins_cpp codes.
void score_by_definition(AutoChoice& scored, const std::vector<double>& x,
                         const std::vector<int>& y, int n_cls) {
    scored.ig.clear();
    for (const int d : scored.candidates)
        scored.ig.push_back(ig_col_cpp(kbins_cpp(x, d).first, y, n_cls));
}

// How the labels were sorted along with the values.
enum class SortedLabels { None, Small, Wide };

// Sorts the finite values of x[0..n) into scratch.keys, with their labels
// when the labels allow the one-walk scoring (dense, non-negative).
SortedLabels sort_for_auto(const double* x, const int* y, std::size_t n, BinningScratch& scratch,
                           std::size_t& n_classes) {
    n_classes = dense_class_count(y, n);
    if (n_classes > 0 && n_classes <= 256) {
        sorted_finite_keys_with_labels(x, y, n, scratch, scratch.small_labels,
                                       scratch.small_label_tmp);
        return SortedLabels::Small;
    }
    if (n_classes > 0) {
        sorted_finite_keys_with_labels(x, y, n, scratch, scratch.labels, scratch.label_tmp);
        return SortedLabels::Wide;
    }
    sorted_finite_keys(x, n, scratch);
    return SortedLabels::None;
}

// The scores of the automatic choice for the cap n_unique - 1, from the
// sorted copy left by sort_for_auto.
AutoChoice choose_auto(const double* x, const int* y, std::size_t n, int n_cls, int cap,
                       const BinningScratch& scratch, SortedLabels sorted, std::size_t n_classes) {
    AutoChoice scored;
    scored.candidates = auto_candidates(cap);
    if (sorted == SortedLabels::Small)
        score_candidates(scored, x, y, n, n_classes, scratch.keys, scratch.small_labels);
    else if (sorted == SortedLabels::Wide)
        score_candidates(scored, x, y, n, n_classes, scratch.keys, scratch.labels);
    if (!scored.ok)
        score_by_definition(scored, std::vector<double>(x, x + n), std::vector<int>(y, y + n),
                            n_cls);
    return scored;
}

// A large column counted per equal-width value cell, for
// choose_and_kbins_by_cells below.
struct CellCounts {
    CellGrid grid;
    std::size_t n_classes = 0;
    std::size_t C = 1;                            // class slots per cell (at least 1)
    std::vector<std::uint16_t>* cells = nullptr;  // cell of every row, kNoCell if not finite
    std::vector<std::uint32_t> start;             // finite values below each cell (prefix sums)
    std::vector<std::int64_t> class_below;        // the same per class
    OutsideCounts outside;
    std::size_t m = 0;                      // finite values
    double exact_lo = 0.0, exact_hi = 0.0;  // their range
    // Columns of few distinct values: the single value of every cell.
    std::vector<double> cell_value;
    bool single_valued = false;
    // The cells holding a rank some candidate's edges read, and their
    // values (with labels) sorted per cell.
    std::vector<char> needed;
    std::vector<std::uint32_t> gathered_at;
    std::vector<std::pair<double, int>> bucket;

    std::size_t cell_of_rank(std::size_t rank) const {
        return static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), rank) -
                                        start.begin()) -
               1;
    }
    double value_at_rank(std::size_t rank) const {
        const std::size_t c = cell_of_rank(rank);
        return single_valued ? cell_value[c] : bucket[gathered_at[c] + (rank - start[c])].first;
    }
};

constexpr double kLargestFinite = std::numeric_limits<double>::max();

// A grid over the finite range of a sample of the values (every 61st). Any
// range keeps cell() monotone; values outside it fall into the end cells,
// which are sorted like any other cell when they hold a needed rank. A
// sample without spread falls back to the exact range. False for a column
// without spread.
bool sampled_grid(const double* x, std::size_t n, CellGrid& grid, double& lo, double& hi) {
    lo = std::numeric_limits<double>::infinity();
    hi = -std::numeric_limits<double>::infinity();
    auto widen = [&](double v) {
        const bool finite = std::fabs(v) <= kLargestFinite;
        lo = finite && v < lo ? v : lo;
        hi = finite && v > hi ? v : hi;
    };
    for (std::size_t i = 0; i < n; i += 61) widen(x[i]);
    if (!(hi > lo))
        for (std::size_t i = 0; i < n; ++i) widen(x[i]);
    return grid.set(lo, hi);
}

// Cell of every finite value, counts per cell and per (cell, class), and
// the class counts of the rows outside the finite values.
void count_cells(CellCounts& counts, const double* x, const int* y, std::size_t n) {
    const std::size_t n_classes = counts.n_classes;
    const std::size_t C = counts.C;
    std::vector<std::uint16_t>& cells = *counts.cells;
    counts.start.assign(kCellCount + 1, 0);
    counts.class_below.assign(n_classes > 0 ? (kCellCount + 1) * C : 0, 0);
    counts.outside = OutsideCounts{std::vector<std::int64_t>(n_classes, 0),
                                   std::vector<std::int64_t>(n_classes, 0),
                                   std::vector<std::int64_t>(n_classes, 0)};
    counts.m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const std::size_t label = n_classes > 0 ? static_cast<std::size_t>(y[i]) : 0;
        if (n_classes > 0) ++counts.outside.total[label];
        if (!(std::fabs(v) <= kLargestFinite)) {
            cells[i] = kNoCell;
            if (n_classes > 0) ++(v < 0 ? counts.outside.low : counts.outside.high)[label];
            continue;
        }
        counts.exact_lo = v < counts.exact_lo ? v : counts.exact_lo;
        counts.exact_hi = v > counts.exact_hi ? v : counts.exact_hi;
        const std::size_t c = counts.grid.cell_of(v);
        cells[i] = static_cast<std::uint16_t>(c);
        ++counts.m;
        ++counts.start[c + 1];
        if (n_classes > 0) ++counts.class_below[(c + 1) * C + label];
    }
}

std::size_t occupied_cells(const CellCounts& counts) {
    std::size_t occupied = 0;
    for (std::size_t c = 0; c < kCellCount; ++c) occupied += counts.start[c + 1] > 0 ? 1 : 0;
    return occupied;
}

// Per-cell counts into counts below each cell.
void accumulate_cells(CellCounts& counts) {
    const std::size_t C = counts.C;
    for (std::size_t c = 0; c < kCellCount; ++c) {
        counts.start[c + 1] += counts.start[c];
        for (std::size_t k = 0; k < (counts.n_classes > 0 ? C : 0); ++k)
            counts.class_below[(c + 1) * C + k] += counts.class_below[c * C + k];
    }
}

// The single value of every occupied cell; false when a cell holds two.
bool single_cell_values(CellCounts& counts, const double* x, std::size_t n) {
    counts.cell_value.assign(kCellCount, 0.0);
    std::vector<char> seen(kCellCount, 0);
    const std::vector<std::uint16_t>& cells = *counts.cells;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t c = cells[i];
        if (c == kNoCell) continue;
        const double v = canonical_zero(x[i]);
        if (!seen[c]) {
            seen[c] = 1;
            counts.cell_value[c] = v;
        } else if (v != counts.cell_value[c]) {
            return false;
        }
    }
    counts.single_valued = true;
    return true;
}

// Marks the cells holding the ranks the candidates' percentile edges read
// and, unless every cell holds one value, gathers their values (and labels)
// sorted per cell. False when those cells hold more than a quarter of the
// values (ranks concentrated in a few crowded cells).
bool gather_needed_cells(CellCounts& counts, const double* x, const int* y, std::size_t n,
                         const std::vector<int>& candidates) {
    counts.needed.assign(kCellCount, 0);
    for (const int d : candidates)
        percentile_edges(
            [&](std::size_t rank) {
                counts.needed[counts.cell_of_rank(rank)] = 1;
                return 0.0;
            },
            counts.m, d);
    counts.gathered_at.assign(kCellCount, 0);
    std::size_t gathered = 0;
    for (std::size_t c = 0; c < kCellCount && !counts.single_valued; ++c) {
        if (!counts.needed[c]) continue;
        counts.gathered_at[c] = static_cast<std::uint32_t>(gathered);
        gathered += counts.start[c + 1] - counts.start[c];
    }
    if (gathered > counts.m / 4) return false;
    counts.bucket.resize(gathered);
    if (counts.single_valued) return true;
    std::vector<std::uint32_t> fill(counts.gathered_at);
    const std::vector<std::uint16_t>& cells = *counts.cells;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t c = cells[i];
        if (c == kNoCell || !counts.needed[c]) continue;
        counts.bucket[fill[c]++] = {canonical_zero(x[i]), counts.n_classes > 0 ? y[i] : 0};
    }
    for (std::size_t c = 0; c < kCellCount; ++c)
        if (counts.needed[c])
            std::sort(counts.bucket.begin() + counts.gathered_at[c],
                      counts.bucket.begin() + counts.gathered_at[c] +
                          (counts.start[c + 1] - counts.start[c]),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// The automatic choice's gains from the cell counts: the class counts below
// every interior edge of every candidate are those of the lower cells plus
// the values below the edge inside its own cell. False when an edge falls
// where the counts cannot say (not finite, or in a cell not gathered).
bool score_from_cells(const CellCounts& counts, const std::vector<int>& candidates, std::size_t n,
                      AutoChoice& scored) {
    const std::size_t n_classes = counts.n_classes;
    const std::size_t C = counts.C;
    const auto n64 = static_cast<std::int64_t>(n);
    const double h_y = entropy_from_counts(counts.outside.total.data(), n_classes, n64);
    const auto at = [&](std::size_t rank) { return counts.value_at_rank(rank); };
    scored.candidates = candidates;
    std::vector<std::int64_t> below;
    for (const int d : candidates) {
        const std::vector<double> edges = percentile_edges(at, counts.m, d);
        const std::size_t n_bins = edges.size() - 1;
        below.assign((n_bins + 1) * n_classes, 0);
        for (std::size_t k = 1; k < n_bins; ++k) {
            const double e = edges[k];
            if (!std::isfinite(e)) return false;
            const std::size_t c = counts.grid.cell_of(e);
            std::int64_t* row = below.data() + k * n_classes;
            std::copy(counts.class_below.begin() + static_cast<std::ptrdiff_t>(c * C),
                      counts.class_below.begin() + static_cast<std::ptrdiff_t>(c * C + n_classes),
                      row);
            if (counts.start[c + 1] == counts.start[c]) continue;
            if (counts.single_valued) {
                if (counts.cell_value[c] < e)
                    for (std::size_t k2 = 0; k2 < n_classes; ++k2)
                        row[k2] +=
                            counts.class_below[(c + 1) * C + k2] - counts.class_below[c * C + k2];
                continue;
            }
            if (!counts.needed[c]) return false;
            const auto first = counts.bucket.begin() + counts.gathered_at[c];
            const auto last = first + (counts.start[c + 1] - counts.start[c]);
            for (auto it = first; it != last && it->first < e; ++it)
                ++row[static_cast<std::size_t>(it->second)];
        }
        std::copy(
            counts.class_below.begin() + static_cast<std::ptrdiff_t>(kCellCount * C),
            counts.class_below.begin() + static_cast<std::ptrdiff_t>(kCellCount * C + n_classes),
            below.begin() + static_cast<std::ptrdiff_t>(n_bins * n_classes));
        scored.ig.push_back(ig_from_bounds(below, n_bins, n_classes, counts.outside, h_y, n64));
    }
    return true;
}

// The codes of every row: from the cell's code where the cell holds no
// interior edge, else by bin_code_of.
void codes_from_cells(const CellCounts& counts, const double* x, std::size_t n,
                      ColumnBinning& out) {
    const double* e = out.edges.data();
    const std::size_t n_edges = out.edges.size();
    out.codes.resize(n);
    if (n_edges > 200) {
        for (std::size_t i = 0; i < n; ++i) out.codes[i] = bin_code_of(e, n_edges, x[i]);
        return;
    }
    const std::vector<std::uint8_t> table = cell_code_table(counts.grid, out.edges);
    const std::vector<std::uint16_t>& cells = *counts.cells;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t c = cells[i];
        const std::uint8_t code = c == kNoCell ? kAmbiguous : table[c];
        out.codes[i] = code != kAmbiguous ? code : bin_code_of(e, n_edges, x[i]);
    }
}

// choose_and_kbins_cpp for a large column without sorting it. The finite
// values are counted per cell (and per class); the order statistics that the
// percentile edges read come from sorting only the few cells that hold their
// ranks, and the class counts below an edge are the counts of the lower
// cells plus those below the edge inside its own cell (an edge lies between
// two adjacent order statistics, so its cell is one of theirs or empty).
// Every edge, count and code equals that of the sorted copy. Returns false,
// leaving `out` to the sorting path, when the shortcut does not apply: a
// small or constant column, fewer than 102 occupied cells of which one holds
// two different values (the exact distinct count matters then), many
// classes, or ranks concentrated in a few crowded cells.
bool choose_and_kbins_by_cells(const double* x, const int* y, std::size_t n, int B,
                               std::size_t n_classes, BinningScratch& scratch, ColumnBinning& out) {
    if (n < kCellMinRows || n_classes > 8) return false;
    CellCounts counts;
    double lo = 0.0, hi = 0.0;
    if (!sampled_grid(x, n, counts.grid, lo, hi)) return false;
    counts.n_classes = n_classes;
    counts.C = std::max<std::size_t>(n_classes, 1);
    counts.cells = &scratch.cells;
    scratch.cells.resize(n);
    counts.exact_lo = lo;
    counts.exact_hi = hi;
    count_cells(counts, x, y, n);
    if (counts.m < kCellMinRows) return false;
    std::size_t non_empty = occupied_cells(counts);
    // A column of few distinct values whose extremes the sample missed would
    // crowd them into the end cells: count again over the exact range.
    if (non_empty < 102 && (counts.exact_lo < lo || counts.exact_hi > hi)) {
        if (!counts.grid.set(counts.exact_lo, counts.exact_hi)) return false;
        count_cells(counts, x, y, n);
        non_empty = occupied_cells(counts);
    }
    accumulate_cells(counts);
    // Few occupied cells: the exact distinct count matters then, and the
    // cells give it when each holds a single value (a column of few distinct
    // values); that value then stands for every rank of its cell.
    if (non_empty < 102) {
        if (!single_cell_values(counts, x, n)) return false;
        out.n_unique = static_cast<int>(non_empty);
    } else {
        out.n_unique = 102;  // at least that many distinct values
    }
    const int cap = out.n_unique - 1;
    const std::vector<int> candidates =
        B == -1 ? auto_candidates(cap) : std::vector<int>{capped_count(B, cap)};
    if (!gather_needed_cells(counts, x, y, n, candidates)) return false;

    out.candidates.clear();
    out.candidate_ig.clear();
    if (B != -1) {
        out.nb = candidates[0];
    } else {
        AutoChoice scored;
        if (!score_from_cells(counts, candidates, n, scored)) return false;
        out.nb = pick_best(scored, cap);
        out.candidates = std::move(scored.candidates);
        out.candidate_ig = std::move(scored.ig);
    }
    out.edges = percentile_edges([&](std::size_t rank) { return counts.value_at_rank(rank); },
                                 counts.m, out.nb);
    codes_from_cells(counts, x, n, out);
    return true;
}

}  // namespace

int choose_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls, int B,
                  int n_unique) {
    const int cap = n_unique - 1;
    if (B != -1) return capped_count(B, cap);
    if (x.size() != y.size()) {
        // Labels that do not pair with the values: the definition, verbatim.
        AutoChoice scored;
        scored.candidates = auto_candidates(cap);
        score_by_definition(scored, x, y, n_cls);
        return pick_best(scored, cap);
    }
    BinningScratch scratch;
    std::size_t n_classes = 0;
    const SortedLabels sorted = sort_for_auto(x.data(), y.data(), x.size(), scratch, n_classes);
    return pick_best(
        choose_auto(x.data(), y.data(), x.size(), n_cls, cap, scratch, sorted, n_classes), cap);
}

void choose_and_kbins_cpp(const double* x, const int* y, std::size_t n, int n_cls, int B,
                          BinningScratch& scratch, ColumnBinning& out) {
    const std::size_t dense_classes = B == -1 ? dense_class_count(y, n) : 0;
    if ((B != -1 || dense_classes > 0) &&
        choose_and_kbins_by_cells(x, y, n, B, dense_classes, scratch, out))
        return;
    std::size_t n_classes = 0;
    const SortedLabels sorted = B == -1 ? sort_for_auto(x, y, n, scratch, n_classes)
                                        : (sorted_finite_keys(x, n, scratch), SortedLabels::None);
    out.n_unique = static_cast<int>(count_distinct_sorted(scratch.keys));
    const int cap = out.n_unique - 1;
    out.candidates.clear();
    out.candidate_ig.clear();
    if (B == -1) {
        AutoChoice scored = choose_auto(x, y, n, n_cls, cap, scratch, sorted, n_classes);
        out.nb = pick_best(scored, cap);
        out.candidates = std::move(scored.candidates);
        out.candidate_ig = std::move(scored.ig);
    } else {
        out.nb = capped_count(B, cap);
    }
    out.edges = edges_from_keys(scratch.keys, out.nb);
    codes_into(x, n, out.edges, scratch.keys, out.codes);
}

ColumnBinning choose_and_kbins_cpp(const std::vector<double>& x, const std::vector<int>& y,
                                   int n_cls, int B) {
    ColumnBinning out;
    BinningScratch scratch;
    if (B == -1 && x.size() != y.size()) {
        // Labels that do not pair with the values: the definition, verbatim.
        sorted_finite_keys(x.data(), x.size(), scratch);
        out.n_unique = static_cast<int>(count_distinct_sorted(scratch.keys));
        AutoChoice scored;
        scored.candidates = auto_candidates(out.n_unique - 1);
        score_by_definition(scored, x, y, n_cls);
        out.nb = pick_best(scored, out.n_unique - 1);
        out.candidates = std::move(scored.candidates);
        out.candidate_ig = std::move(scored.ig);
        auto binned = kbins_cpp(x, out.nb);
        out.codes = std::move(binned.first);
        out.edges = std::move(binned.second);
        return out;
    }
    choose_and_kbins_cpp(x.data(), y.data(), x.size(), n_cls, B, scratch, out);
    return out;
}

}  // namespace vormik
