// Binning and column statistics: quantile binning of one column, the choice
// of a bin count by information gain, the elbow choice among candidate bin
// counts, and entropy, information gain, Pearson correlation and normalised
// mutual information.
//
// Missing values: binning takes its edges and its distinct-value count from
// the finite values of a column only; NaN never enters a sort or a
// percentile position. A column without any finite value gets the edges
// [0.0, 1.0] (a single bin).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/entropy.hpp"

namespace vormik {

// ---------------------------------------------------------------------------
// The bin code rule, shared by training-time binning and the mapping of new
// rows onto training bins.
//
// Edges e0 < e1 < ... < eK describe K bins; the 0-based bin of x is the
// number of interior edges e1..e(K-1) that are <= x (an upper-bound search),
// so a value equal to an interior edge belongs to the bin above it, values
// below e0 fall into bin 0 and values above eK into bin K-1. NaN is never
// less than an edge and lands in the last bin. Fewer than two edges give
// bin 0.
inline std::int32_t bin_code_of(const double* edges, std::size_t n_edges, double x) {
    if (n_edges < 3) return 0;
    const double* first = edges + 1;
    std::size_t len = n_edges - 2;  // interior edges
    if (len <= 8) {
        // Branch-free count over a short list: same answer as upper_bound,
        // including NaN (never less than an edge, so every edge counts).
        std::int32_t code = 0;
        for (std::size_t k = 0; k < len; ++k) code += !(x < first[k]);
        return code;
    }
    // Branch-free upper bound.
    const double* base = first;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (x < base[half]) ? base : base + half;
        len -= half;
    }
    return static_cast<std::int32_t>(base - first) + (!(x < *base) ? 1 : 0);
}

inline std::int32_t bin_code_of(const std::vector<double>& edges, double x) {
    return bin_code_of(edges.data(), edges.size(), x);
}

// The code used when encoding rows: -1 (missing) for a non-finite value,
// else bin_code_of clamped to 0..n_bins-1 (n_bins <= 0 gives -1).
inline std::int32_t bin_code_or_missing(const double* edges, std::size_t n_edges,
                                        std::int32_t n_bins, double x) {
    if (!std::isfinite(x) || n_bins <= 0) return -1;
    const std::int32_t code = bin_code_of(edges, n_edges, x);
    return code >= n_bins ? n_bins - 1 : code;
}

inline std::int32_t bin_code_or_missing(const std::vector<double>& edges, std::int32_t n_bins,
                                        double x) {
    return bin_code_or_missing(edges.data(), edges.size(), n_bins, x);
}

// ---------------------------------------------------------------------------
// Quantile binning.

// Codes of every element of x (input order, by bin_code_of, so NaN lands in
// the last bin) and the edges: linear-percentile edges at 100*i/nb percent
// of the sorted finite values, sorted and with equal neighbours collapsed;
// fewer than two distinct edges (or nb < 1, such as -1) give
// [s0, s0 + 1e-9], and no finite value at all gives [0.0, 1.0]. The number
// of bins is edges.size() - 1.
std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                                    int nb);

// Linear-percentile edges of ascending values (no codes); empty input gives
// [0.0, 1.0].
std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, int nb);

// Bin count for a column: min(B, n_unique - 1) raised to 2 when below 3 for
// B != -1; for B = -1 the count among the candidates 2..20 (capped the same
// way) whose codes carry the largest information gain, ties to the smaller.
int choose_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls, int B,
                  int n_unique);

// Elbow choice among candidate bin counts: scores each candidate by the
// information gain (bits) of nearest-rank bins and stops when the relative
// gain over the previous candidate falls below `ratio`. Fills the scores and
// the linear-percentile edges of the chosen count.
int elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls,
                      const std::vector<int>& candidates, double ratio, std::vector<double>& edges,
                      std::vector<double>& ig_scores);

// The result of choosing a bin count and binning a column with it.
struct ColumnBinning {
    int nb = 2;  // the chosen bin count
    // Distinct finite values of the column, exact up to 101; a larger count
    // may be reported as 102 (no bin count depends on more).
    int n_unique = 0;
    std::vector<std::int32_t> codes;  // kbins_cpp codes, input order
    std::vector<double> edges;        // kbins_cpp edges
    // B = -1: the distinct bin counts the rounds try, in first-use order,
    // and the information gain of each (empty for a fixed B).
    std::vector<int> candidates;
    std::vector<double> candidate_ig;
};

// choose_nb_cpp(x, y, n_cls, B, n_unique) followed by kbins_cpp(x, nb), with
// n_unique the number of distinct finite values of x: the same bin count,
// edges and codes as those two calls, without re-binning the column per
// candidate. A large column is counted per value cell and only the few cells
// holding the ranks the edges read are sorted; otherwise one sorted copy of
// the column (with its labels) gives every candidate's edges and, in one
// walk, its per-(bin, class) counts. The gains come from those counts through
// the same entropy in the same order as ig_col_cpp, so they are bit for bit
// the gains of the definition and the strict comparisons cannot differ.
ColumnBinning choose_and_kbins_cpp(const std::vector<double>& x, const std::vector<int>& y,
                                   int n_cls, int B);

// Buffers reused by choose_and_kbins_cpp from one column to the next.
struct BinningScratch {
    std::vector<std::uint64_t> keys;  // sorted finite values, as order keys
    std::vector<std::uint64_t> key_tmp;
    std::vector<std::uint8_t> small_labels, small_label_tmp;  // labels in key order (< 256 classes)
    std::vector<std::uint32_t> labels, label_tmp;             // labels in key order (otherwise)
    std::vector<std::uint16_t> cells;                         // value cell per row (large columns)
};

// The same over n values at x with labels y (y may be null when B != -1);
// fills `out`, reusing its vectors and the scratch buffers.
void choose_and_kbins_cpp(const double* x, const int* y, std::size_t n, int n_cls, int B,
                          BinningScratch& scratch, ColumnBinning& out);

// ---------------------------------------------------------------------------
// Statistics (natural logarithm).

// Every entropy below is entropy_from_counts (core/entropy.hpp: nats, a
// division per class, clamped at 0).

// -sum p ln p over the non-zero label counts, at least 0; 0 for no labels.
// The int argument is ignored.
double entropy_vec(const std::vector<int>& labels, int);

// entropy_vec(y) minus the size-weighted entropies of the labels grouped by
// code (groups taken in ascending code order).
double ig_col_cpp(const std::vector<int>& codes, const std::vector<int>& y, int n_cls);

// Pearson correlation; 0 for empty input, a constant side or a non-finite
// result.
double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y);
double pearson_cpp(const double* x, const double* y, std::size_t n);
// Pearson correlation of integer codes (as doubles) with y.
double pearson_cpp(const std::int32_t* x, const double* y, std::size_t n);

// The y side of pearson_cpp (its sum, mean and sum of squared deviations,
// accumulated in the same order), computed once for many columns.
struct PearsonTarget {
    const double* y = nullptr;
    std::size_t n = 0;
    double mean = 0.0;
    double ss = 0.0;
};
PearsonTarget pearson_target(const double* y, std::size_t n);

// pearson_cpp(codes, target.y, target.n), bit for bit: the sum of the codes
// is an exact integer sum (every partial sum is an integer below 2^53, so
// the sequential double sum has the same value), and the y side is reused.
double pearson_cpp(const std::vector<std::int32_t>& codes, const PearsonTarget& target);

// Mutual information of a (any int values, usually 0/1) and the labels,
// normalised by sqrt(H_a * H_y) and clamped to [0, 1]. The int argument is
// ignored.
double nmi_binary_cpp(const std::vector<int>& a, const std::vector<int>& y, int);

// nmi_binary_cpp of the 0/1 indicator "row is in the group" for a table of
// n rows whose labels are counted in `class_counts` (n_classes entries, the
// rows with a negative label left out), when the group holds `group_size`
// rows, `group_counts[c]` of them with label c: the same value, from counts.
double nmi_indicator_from_counts(const std::int64_t* group_counts, std::int64_t group_size,
                                 const std::int64_t* class_counts, std::size_t n_classes,
                                 std::int64_t n);

}  // namespace vormik
