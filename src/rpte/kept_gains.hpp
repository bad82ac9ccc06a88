// Gains of the candidate columns a caller keeps, for the lookahead's hot
// loops. Those loops score hundreds of child columns per root split but keep
// only the best few (the best one, or the five best of a raw-pair root), and
// the exact gain costs about ten log2 calls per column.
//
// So every usable column first gets a cheap estimate of its conditional
// entropy from a table of k * log2(k) over integer counts:
//     S = sum over cells of T(rows) - T(negatives) - T(positives),
// which in exact arithmetic is N times the conditional entropy, N being the
// rows counted (the same for every column of one scoring). The exact gain of
// gain_from_cells then goes only to the columns whose estimate lies within
// kGainSlack of the keep-th best; every other column scores kUnusable. The
// estimate only decides which columns to score: the scores of the kept
// columns are exactly those of the plain kernels, and so is their order.
//
// Why the kept columns are those of the plain kernels: for up to 8 cells and
// any row count N below 2^62, the estimate S / N is off by less than 1e-11
// bits (at most 48 table terms and sums, each off by a few units in the last
// place of a value below 3 * N * 62, divided by N), and the computed exact
// gain by less than 1e-12 (shares and log2 calls off by a few units in the
// last place of values below 62), so an estimated and an exact gain differ by
// far less than kGainSlack / 2. A column left out has an estimate more than
// kGainSlack below that of `keep` others, hence an exact gain strictly below
// each of theirs: it is neither among the best `keep` nor tied with them.
#pragma once

#include <cstdint>
#include <vector>

#include "rpte/child_bit_counts.hpp"

namespace vormik::rpte_core {

// k * log2(k) for the integer counts k = 0 .. max_count (0 for k = 0).
class CountLog2Table {
public:
    CountLog2Table() = default;
    explicit CountLog2Table(std::int64_t max_count);

    std::int64_t max_count() const { return static_cast<std::int64_t>(values_.size()) - 1; }
    // count in [0, max_count].
    double at(std::int64_t count) const { return values_[static_cast<std::size_t>(count)]; }

private:
    std::vector<double> values_;
};

// Twice the largest distance between an estimate and the exact gain it
// stands for (see above), with a wide margin.
constexpr double kGainSlack = 1e-9;

// How many of the best columns the caller keeps. With keep <= 0 or no table
// every usable column is scored exactly, as the plain kernels do.
struct KeepBest {
    std::int64_t keep = 0;
    const CountLog2Table* table = nullptr;  // max_count at least the rows counted
};

// The columns a scoring keeps (ascending) and their exact gains.
struct KeptColumns {
    std::vector<std::int64_t> columns;
    std::vector<double> scores;
};

// Buffers of one scoring, reused between calls.
struct CellScratch {
    std::vector<double> negatives;  // column-major: n_cells per column
    std::vector<double> positives;
    std::vector<double> estimates;
    std::vector<double> best_estimates;
};

// Scores of the columns columns[0 .. p) (columns 0 .. p - 1 of `counts` when
// `columns` is null) for the cells (base group b, child bit c), b < n_base,
// counts grouped as 2 * b + class: the plain kernels' scores for the columns
// that may be among the `keep.keep` best, kUnusable for the others.
void score_kept_columns(const ChildBitCounts& counts, std::int64_t n_base,
                        const std::int64_t* columns, std::int64_t p, std::int64_t min_samples_leaf,
                        const KeepBest& keep, CellScratch& scratch, std::vector<double>& scores);

// The child columns under a family of nested root splits of one set of rows:
// under threshold k a row goes right when thresholds[k] < value, as
// goes_right decides. The thresholds do not decrease, so a row that goes
// right under one threshold goes right under every smaller one, and one
// counting pass over the rows serves them all: each row is counted in the
// group of its band (how many thresholds lie below its value) and class,
// and each threshold's counts are sums over bands.
class NestedRootCounts {
public:
    // Bands and right-going rows of every threshold; no child counted yet.
    // The labels are read again by count_children: they must outlive it.
    void split_rows(const double* values, std::int64_t n, const std::vector<double>& thresholds,
                    const std::int8_t* y);
    // Counts the n x p child bits of the rows given to split_rows; every
    // byte is 0 or 1 here (zero_one_bits makes such a copy).
    void count_children(const std::uint8_t* child_bits, std::int64_t p);

    // Rows going right under threshold k.
    std::int64_t ones(std::size_t k) const { return right_rows_[2 * k] + right_rows_[2 * k + 1]; }

    // As score_kept_columns, with the 4 cells (root bit, child bit) of
    // threshold k: the scores of score_children_under_root for its root bits.
    void score(std::size_t k, const std::int64_t* columns, std::int64_t p,
               std::int64_t min_samples_leaf, const KeepBest& keep, CellScratch& scratch,
               std::vector<double>& scores) const;

    // The columns of threshold k that `score` gives a finite score, except
    // those it gives kUnusable for the pruning alone, with their scores.
    void keep_best(std::size_t k, std::int64_t min_samples_leaf, const KeepBest& keep,
                   CellScratch& scratch, KeptColumns& kept) const;

private:
    // Up to this many bands the rows are counted in their own order, one
    // group of counters per (class, band); beyond, in band order.
    static constexpr std::size_t kRowOrderBands = 16;
    void count_children_in_row_order(const std::uint8_t* child_bits);

    const std::int8_t* y_ = nullptr;  // the labels given to split_rows
    std::int64_t n_rows_ = 0;
    ChildBitCounts by_band_;
    std::vector<std::int64_t> band_;        // per row: thresholds below its value
    std::vector<std::int64_t> band_order_;  // rows by class, then band from the top down
    std::vector<std::int64_t> group_end_;   // end of each (class, band) run in band_order_
    std::size_t n_thresholds_ = 0;
    std::vector<std::uint8_t> small_;  // running byte counts, flushed before they wrap
    std::vector<std::int64_t> running_;
    std::vector<std::int64_t> right_rows_;  // per threshold, class: rows going right
    std::vector<std::int64_t> right_set_;   // per threshold, class, column: their set bits
    std::int64_t class_rows_[2] = {0, 0};
    std::vector<std::int64_t> class_set_;  // per class, column: set bits of all rows
    std::int64_t p_ = 0;
};

// The bits as 0 or 1 bytes: `bits` itself when they all are, else a copy in
// `copy` with every non-zero byte made 1.
const std::uint8_t* zero_one_bits(const std::uint8_t* bits, std::size_t size,
                                  std::vector<std::uint8_t>& copy);

// shared_extension_scores of the columns columns[0 .. p_out) of the n x p
// matrix `child_bits`, as score_kept_columns keeps them; the codes already
// lie in [0, n_base_cells).
void extension_kept_scores(const std::int64_t* base_codes, std::int64_t n_base_cells,
                           const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                           const std::int64_t* columns, std::int64_t p_out, const std::int8_t* y,
                           std::int64_t min_samples_leaf, const KeepBest& keep,
                           ChildBitCounts& counts, CellScratch& scratch,
                           std::vector<double>& scores);

}  // namespace vormik::rpte_core
