/*
 * Scores candidate binary splits by information gain, computed from class counts over cells formed
 * by bits, thresholds or codes. Row-level counts go through ChildBitCounts or NestedRootCounts
 * into per-column (negatives, positives) cells. score_cells or keep_best then drop columns whose
 * cells are too small and, when a KeepBest table is given, prune columns by a k·log2 k estimate
 * against kept_cutoff before computing exact gains with gain_from_cells. NestedRootCounts needs
 * split_rows, then count_children, before keep_best or score. Also holds partition gain for
 * arbitrary codes, Newton leaf values and binomial deviance.
 */
#include "rpte/partition_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "rpte/child_bit_counts.hpp"
#include "rpte/kept_gains.hpp"

namespace vormik::rpte_core {

// Gain is the parent term binary_entropy_bits(n0, n1) minus the row-weighted sum of each cell's
// term. For example, negatives {3, 1} and positives {1, 3} give n0 = n1 = 4, total 8, and each
// cell weighs 4 / 8 = 0.5.
double gain_from_cells(const double* negatives, const double* positives, std::size_t n_cells) {
    double n0 = 0.0;
    double n1 = 0.0;
    for (std::size_t k = 0; k < n_cells; ++k) {
        n0 += negatives[k];
        n1 += positives[k];
    }
    const double total = n0 + n1;
    const double parent = binary_entropy_bits(n0, n1);
    double conditional = 0.0;
    for (std::size_t k = 0; k < n_cells; ++k) {
        const double cell = negatives[k] + positives[k];
        // Empty cells are skipped, so cells of zero rows add nothing and never reach
        // binary_entropy_bits.
        if (cell > 0.0)
            conditional = std::fma(cell / total, binary_entropy_bits(negatives[k], positives[k]),
                                   conditional);
    }
    // The clamp at zero drops small negative results left by rounding when the cells barely
    // separate the classes.
    return std::max(parent - conditional, 0.0);
}

namespace {

// Group of a row when the rows are split by a bit and the class: 2 * bit + class.
inline std::int64_t bit_class_group(std::uint8_t bit, std::int8_t label) {
    // Any nonzero bit or label counts as 1: bit 7 with label -1 gives 2 * 1 + 1 = 3.
    return 2 * std::int64_t{bit != 0} + std::int64_t{label != 0};
}

// The usability rule shared by the per-candidate kernels: every cell holds at
// least min_samples_leaf rows and both classes occur. The cells' rows go to
// *rows (their total, the same for every column of one scoring).
bool usable_cells(const double* negatives, const double* positives, std::size_t n_cells,
                  std::int64_t min_samples_leaf, double* rows) {
    // The size check runs inside the summing loop, so the first cell under the floor returns false
    // before *rows is written.
    const double floor = static_cast<double>(min_samples_leaf);
    double n0 = 0.0;
    double n1 = 0.0;
    for (std::size_t k = 0; k < n_cells; ++k) {
        if (negatives[k] + positives[k] < floor) return false;
        n0 += negatives[k];
        n1 += positives[k];
    }
    *rows = n0 + n1;
    // *rows is set once every cell passes the floor, even when a class is absent and false is
    // returned; a column that fails the floor leaves the caller's value as it was.
    return n0 > 0.0 && n1 > 0.0;
}

// The keep lowest of the values offered, for small keep: a sorted buffer.
class LowestValues {
public:
    // Keeps a reference to the caller's buffer so repeated scorings reuse its storage; the buffer
    // is emptied here, and keep must be positive for back() to be valid.
    explicit LowestValues(std::vector<double>& buffer, std::size_t keep)
        : values_(buffer), keep_(keep) {
        values_.clear();
    }
    void offer(double value) {
        if (values_.size() == keep_) {
            // When full, a value not below the current largest is dropped, NaN included, because
            // the comparison is false. For keep 3, offering 5, 2, 7, 1 leaves [1, 2, 5].
            if (!(value < values_.back())) return;
            values_.pop_back();
        }
        // upper_bound puts a value after any equal ones, keeping the buffer sorted ascending with
        // its largest kept value at the back.
        values_.insert(std::upper_bound(values_.begin(), values_.end(), value), value);
    }
    // The keep-th lowest, or infinity when fewer were offered.
    double last() const {
        // With fewer than keep values there is no keep-th lowest, so infinity lets every offered
        // estimate pass the cutoff.
        return values_.size() == keep_ ? values_.back() : std::numeric_limits<double>::infinity();
    }

private:
    std::vector<double>& values_;
    std::size_t keep_;
};

// Estimates at or below this are kept: the keep-th lowest estimate of the
// usable columns plus the slack for `rows` rows; infinity when at most keep
// columns are usable. Unusable columns hold an infinite estimate.
double kept_cutoff(const std::vector<double>& estimates, std::int64_t keep, double rows,
                   std::vector<double>& buffer) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double kth = kNone;
    // Up to 16 kept values use the sorted insertion buffer; larger keep collects all finite
    // estimates and uses nth_element, which costs linear time rather than keep per insertion.
    if (keep <= 16) {
        LowestValues lowest(buffer, static_cast<std::size_t>(keep));
        for (const double estimate : estimates)
            if (estimate != kNone) lowest.offer(estimate);
        kth = lowest.last();
    } else {
        buffer.clear();
        for (const double estimate : estimates)
            if (estimate != kNone) buffer.push_back(estimate);
        // Only with more usable estimates than keep is a keep-th lowest taken; otherwise kth stays
        // infinite and every usable column passes.
        if (static_cast<std::int64_t>(buffer.size()) > keep) {
            const auto at = buffer.begin() + (keep - 1);
            std::nth_element(buffer.begin(), at, buffer.end());
            kth = *at;
        }
    }
    // The slack grows with the row count, widening the cutoff in proportion to the rows so that
    // columns whose estimates sit just above the keep-th lowest still get an exact gain.
    return kth + kGainSlack * rows;
}

// Scores of columns[0 .. p) (0 .. p - 1 when `columns` is null), whose cells
// fill(column, cell, negatives, positives) gives in visiting order, as
// score_kept_columns describes them (kept_gains.hpp).
template <class Fill>
void score_cells(std::size_t n_cells, const std::int64_t* columns, std::int64_t p,
                 std::int64_t min_samples_leaf, const KeepBest& keep, CellScratch& scratch,
                 std::vector<double>& scores, Fill&& fill) {
    const auto width = static_cast<std::size_t>(p);
    scores.resize(width);
    // Pruning only pays when it can remove columns: it needs a table and 0 < keep < p, and
    // otherwise every usable column gets its exact gain in the first pass.
    const bool prune = keep.table != nullptr && keep.keep > 0 && keep.keep < p;
    // Cells are stored column-major, column q's n_cells cells at q * n_cells, so the second pass
    // can find them again without refilling.
    scratch.negatives.resize(width * n_cells);
    scratch.positives.resize(width * n_cells);
    if (prune) scratch.estimates.resize(width);
    double rows = 0.0;
    for (std::size_t q = 0; q < width; ++q) {
        // A null columns pointer means the identity mapping, so position q scores column q.
        const std::int64_t column = columns != nullptr ? columns[q] : static_cast<std::int64_t>(q);
        double* negatives = scratch.negatives.data() + q * n_cells;
        double* positives = scratch.positives.data() + q * n_cells;
        for (std::size_t k = 0; k < n_cells; ++k) fill(column, k, negatives[k], positives[k]);
        // Unusable columns get kUnusable and an infinite estimate; kept_cutoff skips infinite
        // estimates, so they never count towards the keep-th lowest.
        if (!usable_cells(negatives, positives, n_cells, min_samples_leaf, &rows)) {
            scores[q] = kUnusable;
            if (prune) scratch.estimates[q] = std::numeric_limits<double>::infinity();
            continue;
        }
        if (!prune) {
            scores[q] = gain_from_cells(negatives, positives, n_cells);
            continue;
        }
        // The estimate sums t(cell) - t(neg) - t(pos) over cells, with t(k) = k·log2 k, which
        // equals the rows times the weighted cell entropy. Since all columns share the same rows
        // and parent term, a lower estimate means a higher gain.
        const CountLog2Table& t = *keep.table;
        double estimate = 0.0;
        for (std::size_t k = 0; k < n_cells; ++k)
            estimate += t.at(static_cast<std::int64_t>(negatives[k] + positives[k])) -
                        t.at(static_cast<std::int64_t>(negatives[k])) -
                        t.at(static_cast<std::int64_t>(positives[k]));
        // Counts are cast to integers for the table lookup; they come from whole row counts, so
        // the cast loses nothing, and each must not exceed the table's max_count.
        scratch.estimates[q] = estimate;
    }
    if (!prune) return;

    // rows holds the last usable column's total, which is the same for every column of one
    // scoring, so the slack uses the row count of the rows being split.
    const double cutoff = kept_cutoff(scratch.estimates, keep.keep, rows, scratch.best_estimates);
    for (std::size_t q = 0; q < width; ++q) {
        const double estimate = scratch.estimates[q];
        // Columns already marked unusable in the first pass keep their kUnusable score.
        if (estimate == std::numeric_limits<double>::infinity()) continue;  // unusable
        scores[q] = estimate <= cutoff
                        ? gain_from_cells(scratch.negatives.data() + q * n_cells,
                                          scratch.positives.data() + q * n_cells, n_cells)
                        : kUnusable;
    }
}

// Cells (base group b, child bit c) for b < n_base, in the order
// (0, 0), (0, 1), (1, 0), ...; counts grouped as 2 * b + class.
struct SplitCells {
    const ChildBitCounts& counts;
    void operator()(std::int64_t column, std::size_t cell, double& negatives,
                    double& positives) const {
        // Cell 5, for example, is base group 2 with child bit 1, read from count groups 4
        // (negatives) and 5 (positives).
        const auto base = static_cast<std::int64_t>(cell / 2);
        const bool bit = (cell % 2) != 0;
        negatives = counts.rows_with_bit(2 * base, column, bit);
        positives = counts.rows_with_bit(2 * base + 1, column, bit);
    }
};

// Bytes of the count table of n_base_cells x p columns, one double for each
// of the 4 (child bit, class) cells; false when it cannot be expressed.
bool extension_table_fits(std::int64_t n_base_cells, std::int64_t p) {
    if (p <= 0) return true;
    // limit is the largest element count whose 4 doubles fit in size_t bytes. Comparing
    // n_base_cells with limit / p avoids forming the product, which could wrap.
    const std::size_t limit = static_cast<std::size_t>(-1) / (4 * sizeof(double));
    return static_cast<std::uint64_t>(n_base_cells) <= limit / static_cast<std::uint64_t>(p);
}

// The base cells that hold at least one row, numbered 0, 1, ... in
// ascending code order, and each row's number.
struct OccupiedCells {
    std::int64_t n_cells = 0;
    std::vector<std::int64_t> row_cell;
};

OccupiedCells occupied_cells(const std::int64_t* codes, std::int64_t n, std::int64_t n_codes) {
    OccupiedCells out;
    out.row_cell.resize(static_cast<std::size_t>(n));
    // The dense path needs every code within [0, n_codes), which shared_extension_scores checks.
    // It is chosen when a table of n_codes entries is no larger than the rows; otherwise sorting
    // the row codes costs less memory.
    if (n_codes <= n) {
        std::vector<std::int64_t> number(static_cast<std::size_t>(n_codes), -1);
        // Marks each occupied code with 0; codes that never occur keep -1.
        for (std::int64_t i = 0; i < n; ++i) number[static_cast<std::size_t>(codes[i])] = 0;
        // Occupied entries are renumbered in ascending code order. For codes {3, 0, 3} with
        // n_codes 4, number becomes [0, -1, -1, 1], row_cell is {1, 0, 1} and n_cells is 2.
        for (auto& cell : number)
            if (cell == 0) cell = out.n_cells++;
        for (std::int64_t i = 0; i < n; ++i)
            out.row_cell[static_cast<std::size_t>(i)] = number[static_cast<std::size_t>(codes[i])];
        return out;
    }
    // Sorted distinct codes give the same ascending numbering as the dense path, with lower_bound
    // finding each row's position.
    std::vector<std::int64_t> distinct(codes, codes + n);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    out.n_cells = static_cast<std::int64_t>(distinct.size());
    for (std::int64_t i = 0; i < n; ++i)
        out.row_cell[static_cast<std::size_t>(i)] =
            std::lower_bound(distinct.begin(), distinct.end(), codes[i]) - distinct.begin();
    return out;
}

}  // namespace

void score_children_under_root(const std::uint8_t* root_bit, const std::uint8_t* child_bits,
                               std::int64_t n, std::int64_t p, const std::int8_t* y,
                               std::int64_t min_samples_leaf, ChildBitCounts& counts,
                               std::vector<double>& scores) {
    // Four groups, 2 * root bit + class, so the root bit splits the rows into two base groups for
    // the (root, child) cells.
    counts.count(child_bits, n, p, 4,
                 [&](std::int64_t i) { return bit_class_group(root_bit[i], y[i]); });
    CellScratch scratch;
    // Two base groups give the four cells (0, 0), (0, 1), (1, 0), (1, 1), with a default KeepBest
    // and a fresh local scratch.
    score_kept_columns(counts, 2, nullptr, p, min_samples_leaf, KeepBest{}, scratch, scores);
}

void score_kept_columns(const ChildBitCounts& counts, std::int64_t n_base,
                        const std::int64_t* columns, std::int64_t p, std::int64_t min_samples_leaf,
                        const KeepBest& keep, CellScratch& scratch, std::vector<double>& scores) {
    // Each base group splits into child bit 0 and 1, hence 2 * n_base cells per column.
    score_cells(static_cast<std::size_t>(2 * n_base), columns, p, min_samples_leaf, keep, scratch,
                scores, SplitCells{counts});
}

// Wraps score_children_under_root with its own counts and returns the scores by value.
std::vector<double> shared_child_scores(const std::uint8_t* root_bit,
                                        const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y,
                                        std::int64_t min_samples_leaf) {
    ChildBitCounts counts;
    std::vector<double> scores;
    score_children_under_root(root_bit, child_bits, n, p, y, min_samples_leaf, counts, scores);
    return scores;
}

void extension_kept_scores(const std::int64_t* base_codes, std::int64_t n_base_cells,
                           const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                           const std::int64_t* columns, std::int64_t p_out, const std::int8_t* y,
                           std::int64_t min_samples_leaf, const KeepBest& keep,
                           ChildBitCounts& counts, CellScratch& scratch,
                           std::vector<double>& scores) {
    // Only occupied base cells get counters. An unoccupied one holds no rows:
    // with a leaf minimum of at least one row it makes every column unusable,
    // and otherwise it adds nothing to any sum, so leaving it out changes no
    // score while the counters stay within the row count.
    const OccupiedCells occupied = occupied_cells(base_codes, n, n_base_cells);
    // An unoccupied base cell with a positive leaf minimum makes every column unusable, so all
    // p_out scores are set at once and no counting is done.
    if (occupied.n_cells < n_base_cells && static_cast<double>(min_samples_leaf) > 0.0) {
        scores.assign(static_cast<std::size_t>(p_out), kUnusable);
        return;
    }
    // Groups are 2 * occupied cell number + class, so the count table has rows only for occupied
    // cells.
    counts.count(child_bits, n, p, 2 * occupied.n_cells, [&](std::int64_t i) {
        return 2 * occupied.row_cell[static_cast<std::size_t>(i)] + std::int64_t{y[i] != 0};
    });
    score_kept_columns(counts, occupied.n_cells, columns, p_out, min_samples_leaf, keep, scratch,
                       scores);
}

std::vector<double> shared_extension_scores(const std::int64_t* base_codes,
                                            std::int64_t n_base_cells,
                                            const std::uint8_t* child_bits, std::int64_t n,
                                            std::int64_t p, const std::int8_t* y,
                                            std::int64_t min_samples_leaf) {
    // With no base cells, every column is unusable; this returns before the codes are checked,
    // since no code could lie in an empty range.
    if (n_base_cells <= 0) return std::vector<double>(static_cast<std::size_t>(p), kUnusable);
    // The range check guards occupied_cells, whose dense path indexes a table of n_base_cells
    // entries by code.
    for (std::int64_t i = 0; i < n; ++i) {
        if (base_codes[i] < 0 || base_codes[i] >= n_base_cells)
            throw std::invalid_argument("base_codes entries must lie in [0, n_base_cells).");
    }
    // No columns give an empty result, after the codes are still checked.
    if (p <= 0) return {};
    // Rejects sizes whose 4-double-per-cell count table would overflow size_t before any
    // allocation.
    if (!extension_table_fits(n_base_cells, p))
        throw std::invalid_argument("n_base_cells is too large for a count table of p columns.");
    ChildBitCounts counts;
    CellScratch scratch;
    std::vector<double> scores;
    extension_kept_scores(base_codes, n_base_cells, child_bits, n, p, nullptr, p, y,
                          min_samples_leaf, KeepBest{}, counts, scratch, scores);
    return scores;
}

// Entry k holds k·log2 k, with entries 0 and 1 left at zero, since 1·log2 1 = 0 and the 0·log 0
// term is taken as 0. For max_count 4 the table is about [0, 0, 2, 4.755, 8]; a negative max_count
// gives one entry.
CountLog2Table::CountLog2Table(std::int64_t max_count)
    : values_(static_cast<std::size_t>(std::max<std::int64_t>(max_count, 0)) + 1, 0.0) {
    for (std::size_t k = 2; k < values_.size(); ++k) {
        const double count = static_cast<double>(k);
        values_[k] = count * std::log2(count);
    }
}

// Records per row its band, the number of thresholds strictly below its value, along with
// per-class row counts per threshold and a grouping of rows by class and band. When thresholds
// ascend, the bands above k are exactly the rows above thresholds[k]. A NaN value is above no
// threshold and lands in band 0.
void NestedRootCounts::split_rows(const double* values, std::int64_t n,
                                  const std::vector<double>& thresholds, const std::int8_t* y) {
    n_thresholds_ = thresholds.size();
    const std::size_t bands = n_thresholds_ + 1;
    band_.assign(static_cast<std::size_t>(n), 0);
    // Threshold by threshold over all rows: a loop the compiler vectorises.
    std::int64_t* __restrict row_band = band_.data();
    for (const double t : thresholds)
        for (std::int64_t i = 0; i < n; ++i) row_band[i] += t < values[i] ? 1 : 0;
    // Laid out as class * bands + band; any nonzero label is class 1.
    std::vector<std::int64_t> band_rows(2 * bands, 0);  // per class, band
    for (std::int64_t i = 0; i < n; ++i)
        ++band_rows[std::size_t{y[i] != 0} * bands + static_cast<std::size_t>(row_band[i])];
    y_ = y;
    n_rows_ = n;
    // Rows going right under threshold k: those of the bands above k.
    right_rows_.assign(2 * n_thresholds_, 0);
    // Walking k downward accumulates the bands above each threshold. For thresholds {1.0, 2.5}, a
    // value of 3.0 (band 2) counts right under both, and 2.0 (band 1) only under k = 0.
    for (std::size_t c = 0; c < 2; ++c) {
        std::int64_t right = 0;
        for (std::size_t k = n_thresholds_; k-- > 0;) {
            right += band_rows[c * bands + k + 1];
            right_rows_[2 * k + c] = right;
        }
        // After the loop, right holds the rows of bands 1 and up, so adding band 0 gives the
        // class's total rows.
        class_rows_[c] = right + band_rows[c * bands];
    }
    // Runs of rows per class, bands from the top down (a counting sort).
    group_end_.resize(2 * bands);
    // Groups run class 0 from top band down, then class 1 the same way, and group_end_ holds each
    // group's exclusive end. For class-0 band sizes {2, 1, 4}, the ends are 4, 5, 7, and class 1
    // starts at 7.
    std::int64_t end = 0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t band = bands; band-- > 0;) {
            end += band_rows[c * bands + band];
            group_end_[c * bands + (bands - 1 - band)] = end;
        }
    // Row order is only built when count_children will walk by band; y_ and n_rows_ were stored
    // above for the row-order path.
    if (bands <= kRowOrderBands) return;  // count_children reads the rows in order
    band_order_.resize(static_cast<std::size_t>(n));
    std::vector<std::int64_t> next(2 * bands);
    for (std::size_t g = 0; g < 2 * bands; ++g)
        next[g] = group_end_[g] - band_rows[(g / bands) * bands + (bands - 1 - g % bands)];
    // A stable counting sort: rows keep their original order inside each class-and-band group.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t g = std::size_t{y[i] != 0} * bands + (bands - 1) -
                              static_cast<std::size_t>(band_[static_cast<std::size_t>(i)]);
        band_order_[static_cast<std::size_t>(next[g]++)] = i;
    }
}

// Returns bits unchanged when every byte is 0 or 1, or else a 0/1 copy in copy, whose pointer
// stays valid while copy is not changed. The counting loops add bytes as they are, so a byte of 2
// would count as two set bits.
const std::uint8_t* zero_one_bits(const std::uint8_t* bits, std::size_t size,
                                  std::vector<std::uint8_t>& copy) {
    bool zero_one = true;
    for (std::size_t i = 0; i < size; ++i) zero_one &= bits[i] <= 1;
    if (zero_one) return bits;
    copy.resize(size);
    for (std::size_t i = 0; i < size; ++i) copy[i] = bits[i] != 0 ? 1 : 0;
    return copy.data();
}

// Needs split_rows first. Fills right_set_, laid out (2 * threshold + class) * p, with set bits
// going right, and class_set_, laid out class * p, with set bits per class.
void NestedRootCounts::count_children(const std::uint8_t* child_bits, std::int64_t p) {
    p_ = p;
    const auto width = static_cast<std::size_t>(p);
    const std::size_t bands = n_thresholds_ + 1;
    right_set_.resize(2 * n_thresholds_ * width);
    class_set_.resize(2 * width);
    if (bands <= kRowOrderBands) {
        count_children_in_row_order(child_bits);
        return;
    }
    small_.resize(width);
    running_.resize(width);
    // Each class walks its rows from the top band down, adding their bits to
    // byte counters (flushed into 64-bit totals every 255 rows); when the
    // rows of the bands above threshold k are in, the totals are the set
    // bits going right under k.
    std::int64_t start = 0;
    // start is not reset between classes because class 1's rows follow class 0's in band_order_.
    for (std::size_t c = 0; c < 2; ++c) {
        std::fill(small_.begin(), small_.end(), std::uint8_t{0});
        std::fill(running_.begin(), running_.end(), std::int64_t{0});
        // pending counts rows added since the last flush and runs across bands, so the byte
        // counters never take more than 255 rows of bits.
        std::uint32_t pending = 0;
        for (std::size_t step = 0; step < bands; ++step) {
            const std::int64_t end = group_end_[c * bands + step];
            for (std::int64_t r = start; r < end; ++r) {
                const std::uint8_t* __restrict bits =
                    child_bits + band_order_[static_cast<std::size_t>(r)] * p;
                std::uint8_t* __restrict small = small_.data();
                for (std::size_t j = 0; j < width; ++j)
                    small[j] = static_cast<std::uint8_t>(small[j] + bits[j]);
                // A byte counter holds at most 255, so after 255 rows whose bits are each 0 or 1
                // it is flushed into running_ before it can wrap.
                if (++pending == 255) {
                    for (std::size_t j = 0; j < width; ++j) {
                        running_[j] += small_[j];
                        small_[j] = 0;
                    }
                    pending = 0;
                }
            }
            start = end;
            // After the band above threshold k = bands - 2 - step ... 0.
            std::int64_t* out = step + 1 < bands
                                    ? right_set_.data() + (2 * (bands - 2 - step) + c) * width
                                    : class_set_.data() + c * width;
            // The unflushed byte counts are added to the snapshot without resetting them. With 3
            // bands, step 0 (band 2) gives threshold 1, step 1 (bands 2 and 1) gives threshold 0,
            // and step 2 gives the class totals.
            for (std::size_t j = 0; j < width; ++j) out[j] = running_[j] + small_[j];
        }
    }
}

void NestedRootCounts::count_children_in_row_order(const std::uint8_t* child_bits) {
    // The rows in their own order (the bits read front to back), each counted
    // in the group of its class and band; then each threshold's counts are
    // the sums over the bands above it, from the top band down.
    const auto width = static_cast<std::size_t>(p_);
    const std::size_t bands = n_thresholds_ + 1;
    const std::int64_t n = n_rows_;
    const std::int64_t* band = band_.data();
    const std::int8_t* y = y_;
    // Groups are class * bands + band, so one pass over the rows in stored order counts set bits
    // for every class and band pair.
    by_band_.count(child_bits, n, p_, static_cast<std::int64_t>(2 * bands), [&](std::int64_t i) {
        return static_cast<std::int64_t>(std::size_t{y[i] != 0} * bands) + band[i];
    });
    running_.resize(width);
    for (std::size_t c = 0; c < 2; ++c) {
        std::fill(running_.begin(), running_.end(), std::int64_t{0});
        // Adding bands from the top down, the running sum after band b is the set bits above
        // threshold b - 1, and after band 0 it is the class total.
        for (std::size_t b = bands; b-- > 0;) {
            const auto group = static_cast<std::int64_t>(c * bands + b);
            for (std::size_t j = 0; j < width; ++j)
                running_[j] += by_band_.set_bits(group, static_cast<std::int64_t>(j));
            // After the band above threshold k = b - 1; all rows after band 0.
            std::int64_t* out = b > 0 ? right_set_.data() + (2 * (b - 1) + c) * width
                                      : class_set_.data() + c * width;
            std::copy(running_.begin(), running_.end(), out);
        }
    }
}

namespace {

// The integer counts of four (root bit, child bit) cells, in the order
// (0, 0), (0, 1), (1, 0), (1, 1).
struct FourCells {
    // Cell order is (root, child) = (0, 0), (0, 1), (1, 0), (1, 1), and index 2 and up means the
    // rows going right under the threshold.
    std::int64_t negatives[4];
    std::int64_t positives[4];

    // The usability rule of usable_cells, but for the classes' presence.
    bool large_enough(double floor) const {
        // Class presence is not tested per column: keep_best checks it once, since every column
        // shares the same rows per class.
        bool large = true;
        for (int cell = 0; cell < 4; ++cell)
            large &= !(static_cast<double>(negatives[cell] + positives[cell]) < floor);
        return large;
    }
    // Converts to doubles so the exact gain runs through gain_from_cells like the other kernels.
    double gain() const {
        double n[4];
        double q[4];
        for (int cell = 0; cell < 4; ++cell) {
            n[cell] = static_cast<double>(negatives[cell]);
            q[cell] = static_cast<double>(positives[cell]);
        }
        return gain_from_cells(n, q, 4);
    }
    // The same k·log2 k sum as score_cells's estimate, added in pairs; grouping can change the
    // last bits but not the cutoff's slack scale.
    double estimate(const CountLog2Table& t) const {
        const std::int64_t* n = negatives;
        const std::int64_t* q = positives;
        return (t.at(n[0] + q[0]) + t.at(n[1] + q[1])) + (t.at(n[2] + q[2]) + t.at(n[3] + q[3])) -
               ((t.at(n[0]) + t.at(q[0])) + (t.at(n[1]) + t.at(q[1]))) -
               ((t.at(n[2]) + t.at(q[2])) + (t.at(n[3]) + t.at(q[3])));
    }
};

}  // namespace

// Needs count_children first. Fills kept with column indices in ascending order and their exact
// gains for threshold k, leaving both empty when a class is absent.
void NestedRootCounts::keep_best(std::size_t k, std::int64_t min_samples_leaf, const KeepBest& keep,
                                 CellScratch& scratch, KeptColumns& kept) const {
    kept.columns.clear();
    kept.scores.clear();
    // Both classes must occur among the rows, or no column is usable.
    if (!(class_rows_[0] > 0) || !(class_rows_[1] > 0)) return;
    // Rows and set bits going left are the class totals minus those going right.
    const auto width = static_cast<std::size_t>(p_);
    const std::int64_t* __restrict right_neg = right_set_.data() + (2 * k) * width;
    const std::int64_t* __restrict right_pos = right_set_.data() + (2 * k + 1) * width;
    const std::int64_t* __restrict all_neg = class_set_.data();
    const std::int64_t* __restrict all_pos = class_set_.data() + width;
    const std::int64_t right_rows[2] = {right_rows_[2 * k], right_rows_[2 * k + 1]};
    const std::int64_t left_rows[2] = {class_rows_[0] - right_rows[0],
                                       class_rows_[1] - right_rows[1]};
    const double floor = static_cast<double>(min_samples_leaf);
    // The cells of score_children_under_root for column j; false when one
    // holds fewer than min_samples_leaf rows.
    auto cells_of = [&](std::size_t j, FourCells& cells) {
        // For example, 10 class-0 rows with 4 going right and a column with 6 set bits, 3 of them
        // right, give left0 = 3 and negatives {3, 3, 1, 3}.
        const std::int64_t right0 = right_neg[j];
        const std::int64_t right1 = right_pos[j];
        const std::int64_t left0 = all_neg[j] - right0;
        const std::int64_t left1 = all_pos[j] - right1;
        cells = FourCells{{left_rows[0] - left0, left0, right_rows[0] - right0, right0},
                          {left_rows[1] - left1, left1, right_rows[1] - right1, right1}};
        return cells.large_enough(floor);
    };
    auto keep_column = [&](std::size_t j, const FourCells& cells) {
        kept.columns.push_back(static_cast<std::int64_t>(j));
        kept.scores.push_back(cells.gain());
    };

    FourCells cells;
    // Without a table, or with keep outside (0, p_), pruning cannot drop anything, so every column
    // large enough is kept with its exact gain.
    if (keep.table == nullptr || keep.keep <= 0 || keep.keep >= p_) {
        for (std::size_t j = 0; j < width; ++j)
            if (cells_of(j, cells)) keep_column(j, cells);
        return;
    }
    constexpr double kNone = std::numeric_limits<double>::infinity();
    auto& estimates = scratch.estimates;
    estimates.resize(width);
    for (std::size_t j = 0; j < width; ++j)
        estimates[j] = cells_of(j, cells) ? cells.estimate(*keep.table) : kNone;
    // The slack uses all rows, the same total usable_cells would report for these cells.
    const double cutoff =
        kept_cutoff(estimates, keep.keep, static_cast<double>(class_rows_[0] + class_rows_[1]),
                    scratch.best_estimates);
    for (std::size_t j = 0; j < width; ++j) {
        const double estimate = estimates[j];
        // !(estimate <= cutoff) also drops a NaN estimate.
        if (estimate == kNone || !(estimate <= cutoff)) continue;
        // cells is overwritten by every cells_of call, so it is rebuilt for the kept column before
        // its gain is taken.
        cells_of(j, cells);
        keep_column(j, cells);
    }
}

// Scores the listed columns, or 0 .. p - 1 when columns is null, for threshold k through
// score_cells. Each column must be below p_, the width count_children used.
void NestedRootCounts::score(std::size_t k, const std::int64_t* columns, std::int64_t p,
                             std::int64_t min_samples_leaf, const KeepBest& keep,
                             CellScratch& scratch, std::vector<double>& scores) const {
    const auto width = static_cast<std::size_t>(p_);
    const std::int64_t* right_set[2] = {right_set_.data() + (2 * k) * width,
                                        right_set_.data() + (2 * k + 1) * width};
    const std::int64_t right_rows[2] = {right_rows_[2 * k], right_rows_[2 * k + 1]};
    // The cells of score_children_under_root: (root bit, child bit) in the
    // order (0, 0), (0, 1), (1, 0), (1, 1), the same integer counts.
    score_cells(4, columns, p, min_samples_leaf, keep, scratch, scores,
                [&](std::int64_t column, std::size_t cell, double& negatives, double& positives) {
                    // Cells 2 and 3 are the rows going right under threshold k, which play the
                    // part of root bit 1.
                    const bool root = cell >= 2;
                    const bool bit = (cell % 2) != 0;
                    std::int64_t counts[2];
                    for (int c = 0; c < 2; ++c) {
                        const std::int64_t all = class_set_[static_cast<std::size_t>(c) * width +
                                                            static_cast<std::size_t>(column)];
                        const std::int64_t right = right_set[c][column];
                        // The set bits on the left side are the class total minus those going
                        // right.
                        const std::int64_t set = root ? right : all - right;
                        const std::int64_t rows =
                            root ? right_rows[c] : class_rows_[c] - right_rows[c];
                        // Clear bits are the side's rows of this class minus its set bits.
                        counts[c] = bit ? set : rows - set;
                    }
                    negatives = static_cast<double>(counts[0]);
                    positives = static_cast<double>(counts[1]);
                });
}

namespace {

// Gain of each child column over the rows that group_of keeps (group = class).
template <class GroupOf>
std::vector<double> branch_scores(const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                                  std::int64_t min_samples_leaf, GroupOf&& group_of) {
    ChildBitCounts counts;
    // Two groups, 0 and 1, and the caller's group_of decides each row's group.
    counts.count(child_bits, n, p, 2, group_of);
    const double floor = static_cast<double>(min_samples_leaf);
    std::vector<double> scores(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j) {
        const double neg0 = counts.rows_with_bit(0, j, false);
        const double pos0 = counts.rows_with_bit(1, j, false);
        const double neg1 = counts.rows_with_bit(0, j, true);
        const double pos1 = counts.rows_with_bit(1, j, true);
        // h counts the rows with bit 0 and l those with bit 1, the two sides of the split, each
        // needing at least min_samples_leaf rows.
        const double h = neg0 + pos0;
        const double l = neg1 + pos1;
        const double negatives = neg0 + neg1;
        const double positives = pos0 + pos1;
        double score = kUnusable;
        if (!(h < floor) && !(l < floor) && negatives > 0.0 && positives > 0.0) {
            const double parent = binary_entropy_bits(negatives, positives);
            const double left = binary_entropy_bits(neg0, pos0);
            const double right = binary_entropy_bits(neg1, pos1);
            // Weighted child entropy: with h = 3 and l = 1, the weights are 0.75 and 0.25. Clamped
            // at zero like gain_from_cells.
            score = std::max(parent - std::fma(h / (h + l), left, (l / (h + l)) * right), 0.0);
        }
        scores[static_cast<std::size_t>(j)] = score;
    }
    return scores;
}

}  // namespace

// All rows take part and each row's group is its class (nonzero label means 1).
std::vector<double> single_branch_child_scores(const std::uint8_t* child_bits, std::int64_t n,
                                               std::int64_t p, const std::int8_t* y,
                                               std::int64_t min_samples_leaf) {
    return branch_scores(child_bits, n, p, min_samples_leaf,
                         [&](std::int64_t i) { return std::int64_t{y[i] != 0}; });
}

// Returns the child column with the highest gain over the rows whose root bit equals branch, with
// its score, or (-1, kUnusable) when there is none.
std::pair<std::int64_t, double> best_branch_child(const std::uint8_t* root_bit,
                                                  const std::uint8_t* child_bits, std::int64_t n,
                                                  std::int64_t p, const std::int8_t* y, bool branch,
                                                  std::int64_t min_samples_leaf) {
    const std::pair<std::int64_t, double> none{-1, kUnusable};
    // Empty input returns before any array is read.
    if (n <= 0) return none;
    std::int64_t selected = 0;
    bool has_negative = false;
    bool has_positive = false;
    // Counts the branch's rows and records which classes occur, so hopeless branches return before
    // the count table is built.
    for (std::int64_t i = 0; i < n; ++i) {
        if ((root_bit[i] != 0) != branch) continue;
        ++selected;
        (y[i] != 0 ? has_positive : has_negative) = true;
    }
    // selected < 2 * min_samples_leaf, without forming the product.
    if (selected / 2 < min_samples_leaf || !has_negative || !has_positive) return none;

    // Scoring only the rows of the branch is the same as scoring a compact
    // copy of them: the counts do not depend on where the rows sit.
    const std::vector<double> scores =
        branch_scores(child_bits, n, p, min_samples_leaf, [&](std::int64_t i) -> std::int64_t {
            if ((root_bit[i] != 0) != branch) return -1;
            return y[i] != 0 ? 1 : 0;
        });
    // Scores that are not finite are skipped. The strict > keeps the lowest index on ties, and -1
    // stays when nothing qualifies.
    std::pair<std::int64_t, double> best = none;
    for (std::int64_t j = 0; j < p; ++j) {
        const double score = scores[static_cast<std::size_t>(j)];
        if (std::isfinite(score) && (best.first < 0 || score > best.second)) best = {j, score};
    }
    return best;
}

// Gain of splitting the rows by their code, one cell per distinct code; 0 when n ≤ 0 or one class
// is absent.
double partition_ig_bits(const std::int64_t* codes, std::int64_t n, const std::int8_t* y) {
    if (n <= 0) return 0.0;
    const auto [low, high] = std::minmax_element(codes, codes + n);
    // The span is taken in unsigned arithmetic so codes spread across the whole int64 range cannot
    // overflow the subtraction.
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    std::vector<double> negatives;
    std::vector<double> positives;
    // Dense when the span is below n + 64, e.g. codes {5, 7, 5} give 3 cells with cell 1 empty;
    // gain_from_cells skips empty cells.
    if (span < static_cast<std::uint64_t>(n) + 64) {
        // Few distinct ids in a narrow range (bits, cell codes): a dense table
        // visited in id order.
        negatives.assign(static_cast<std::size_t>(span) + 1, 0.0);
        positives.assign(static_cast<std::size_t>(span) + 1, 0.0);
        for (std::int64_t i = 0; i < n; ++i) {
            // Offsets are formed in unsigned arithmetic, giving code - low in [0, span].
            const std::size_t cell = static_cast<std::size_t>(static_cast<std::uint64_t>(codes[i]) -
                                                              static_cast<std::uint64_t>(*low));
            (y[i] != 0 ? positives : negatives)[cell] += 1.0;
        }
    } else {
        // Wide spans use a hash map sized for about n / 2 distinct codes, so memory follows the
        // rows, not the span.
        std::unordered_map<std::int64_t, std::pair<double, double>> by_id;
        by_id.reserve(static_cast<std::size_t>(n / 2 + 1));
        for (std::int64_t i = 0; i < n; ++i) {
            auto& cell = by_id[codes[i]];
            (y[i] != 0 ? cell.second : cell.first) += 1.0;
        }
        std::vector<std::int64_t> ids;
        ids.reserve(by_id.size());
        for (const auto& entry : by_id) ids.push_back(entry.first);
        // Cells are laid out in ascending id, the same order the dense table uses, so both paths
        // sum in the same order.
        std::sort(ids.begin(), ids.end());
        negatives.reserve(ids.size());
        positives.reserve(ids.size());
        for (const std::int64_t id : ids) {
            const auto& cell = by_id.find(id)->second;
            negatives.push_back(cell.first);
            positives.push_back(cell.second);
        }
    }
    double n0 = 0.0;
    double n1 = 0.0;
    for (std::size_t k = 0; k < negatives.size(); ++k) {
        n0 += negatives[k];
        n1 += positives[k];
    }
    // One class absent means no split can gain, so 0 is returned directly.
    if (!(n0 > 0.0) || !(n1 > 0.0)) return 0.0;
    return gain_from_cells(negatives.data(), positives.data(), negatives.size());
}

// Each leaf's value is its summed r over ridge plus its summed w. For example, r {0.5, -0.2}, w
// {0.25, 0.25} and ridge 1 give 0.3 / 1.5 = 0.2.
std::unordered_map<std::int64_t, double> newton_leaf_values(const std::int64_t* leaf_ids,
                                                            const double* r, const double* w,
                                                            std::int64_t n, double ridge) {
    std::unordered_map<std::int64_t, std::pair<double, double>> sums;
    for (std::int64_t i = 0; i < n; ++i) {
        auto& leaf = sums[leaf_ids[i]];
        leaf.first += r[i];
        leaf.second += w[i];
    }
    std::unordered_map<std::int64_t, double> values;
    values.reserve(sums.size());
    // Only leaves that appear in leaf_ids get a value.
    for (const auto& [leaf, sum] : sums) values[leaf] = sum.first / (ridge + sum.second);
    return values;
}

// Mean binomial deviance, -2 / n times the summed log likelihood; 0 when n ≤ 0.
double binomial_deviance(const double* y, const double* p, std::int64_t n, double eps) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        // Probabilities are clamped to [eps, 1 - eps] so neither log sees 0.
        const double q = std::min(std::max(p[i], eps), 1.0 - eps);
        sum += std::fma(y[i], std::log(q), (1.0 - y[i]) * std::log(1.0 - q));
    }
    // For y = 1 and p = 0.5, the term is log 0.5 ≈ -0.693, adding 1.386 / n to the result.
    return -2.0 * sum / static_cast<double>(n);
}

}  // namespace vormik::rpte_core
