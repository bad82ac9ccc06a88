#include "rpte/partition_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "rpte/child_bit_counts.hpp"

namespace vormik::rpte_core {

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
        if (cell > 0.0)
            conditional = std::fma(cell / total, binary_entropy_bits(negatives[k], positives[k]),
                                   conditional);
    }
    return std::max(parent - conditional, 0.0);
}

namespace {

// Group of a row when the rows are split by a bit and the class: 2 * bit + class.
inline std::int64_t bit_class_group(std::uint8_t bit, std::int8_t label) {
    return 2 * std::int64_t{bit != 0} + std::int64_t{label != 0};
}

// Cells of a partition for one candidate column, in visiting order, and the
// usability rule shared by the per-candidate kernels: every cell holds at
// least min_samples_leaf rows and both classes occur.
class CellList {
public:
    explicit CellList(std::size_t n_cells) : negatives_(n_cells), positives_(n_cells) {}

    void set(std::size_t cell, double negatives, double positives) {
        negatives_[cell] = negatives;
        positives_[cell] = positives;
    }

    double score(std::int64_t min_samples_leaf) const {
        const double floor = static_cast<double>(min_samples_leaf);
        double n0 = 0.0;
        double n1 = 0.0;
        for (std::size_t k = 0; k < negatives_.size(); ++k) {
            if (negatives_[k] + positives_[k] < floor) return kUnusable;
            n0 += negatives_[k];
            n1 += positives_[k];
        }
        if (!(n0 > 0.0) || !(n1 > 0.0)) return kUnusable;
        return gain_from_cells(negatives_.data(), positives_.data(), negatives_.size());
    }

private:
    std::vector<double> negatives_;
    std::vector<double> positives_;
};

// Cells (base group b, child bit c) for b < n_base, in the order
// (0, 0), (0, 1), (1, 0), ...; counts grouped as 2 * b + class.
double score_split_cells(const ChildBitCounts& counts, std::int64_t n_base, std::int64_t column,
                         std::int64_t min_samples_leaf, CellList& cells) {
    for (std::int64_t base = 0; base < n_base; ++base) {
        for (int bit = 0; bit < 2; ++bit) {
            cells.set(static_cast<std::size_t>(2 * base + bit),
                      counts.rows_with_bit(2 * base, column, bit != 0),
                      counts.rows_with_bit(2 * base + 1, column, bit != 0));
        }
    }
    return cells.score(min_samples_leaf);
}

// Bytes of the count table of n_base_cells x p columns, one double for each
// of the 4 (child bit, class) cells; false when it cannot be expressed.
bool extension_table_fits(std::int64_t n_base_cells, std::int64_t p) {
    if (p <= 0) return true;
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
    if (n_codes <= n) {
        std::vector<std::int64_t> number(static_cast<std::size_t>(n_codes), -1);
        for (std::int64_t i = 0; i < n; ++i) number[static_cast<std::size_t>(codes[i])] = 0;
        for (auto& cell : number)
            if (cell == 0) cell = out.n_cells++;
        for (std::int64_t i = 0; i < n; ++i)
            out.row_cell[static_cast<std::size_t>(i)] = number[static_cast<std::size_t>(codes[i])];
        return out;
    }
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
    counts.count(child_bits, n, p, 4,
                 [&](std::int64_t i) { return bit_class_group(root_bit[i], y[i]); });
    scores.resize(static_cast<std::size_t>(p));
    CellList cells(4);
    for (std::int64_t j = 0; j < p; ++j)
        scores[static_cast<std::size_t>(j)] = score_split_cells(counts, 2, j, min_samples_leaf, cells);
}

std::vector<double> shared_child_scores(const std::uint8_t* root_bit,
                                        const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y,
                                        std::int64_t min_samples_leaf) {
    ChildBitCounts counts;
    std::vector<double> scores;
    score_children_under_root(root_bit, child_bits, n, p, y, min_samples_leaf, counts, scores);
    return scores;
}

std::vector<double> shared_extension_scores(const std::int64_t* base_codes,
                                            std::int64_t n_base_cells,
                                            const std::uint8_t* child_bits, std::int64_t n,
                                            std::int64_t p, const std::int8_t* y,
                                            std::int64_t min_samples_leaf) {
    if (n_base_cells <= 0) return std::vector<double>(static_cast<std::size_t>(p), kUnusable);
    for (std::int64_t i = 0; i < n; ++i) {
        if (base_codes[i] < 0 || base_codes[i] >= n_base_cells)
            throw std::invalid_argument("base_codes entries must lie in [0, n_base_cells).");
    }
    if (p <= 0) return {};
    if (!extension_table_fits(n_base_cells, p))
        throw std::invalid_argument("n_base_cells is too large for a count table of p columns.");

    // Only occupied base cells get counters. An unoccupied one holds no rows:
    // with a leaf minimum of at least one row it makes every column unusable,
    // and otherwise it adds nothing to any sum, so leaving it out changes no
    // score while the counters stay within the row count.
    const OccupiedCells occupied = occupied_cells(base_codes, n, n_base_cells);
    if (occupied.n_cells < n_base_cells && static_cast<double>(min_samples_leaf) > 0.0)
        return std::vector<double>(static_cast<std::size_t>(p), kUnusable);

    ChildBitCounts counts;
    counts.count(child_bits, n, p, 2 * occupied.n_cells, [&](std::int64_t i) {
        return 2 * occupied.row_cell[static_cast<std::size_t>(i)] + std::int64_t{y[i] != 0};
    });
    std::vector<double> scores(static_cast<std::size_t>(p));
    CellList cells(static_cast<std::size_t>(2 * occupied.n_cells));
    for (std::int64_t j = 0; j < p; ++j)
        scores[static_cast<std::size_t>(j)] =
            score_split_cells(counts, occupied.n_cells, j, min_samples_leaf, cells);
    return scores;
}

namespace {

// Gain of each child column over the rows that group_of keeps (group = class).
template <class GroupOf>
std::vector<double> branch_scores(const std::uint8_t* child_bits, std::int64_t n,
                                  std::int64_t p, std::int64_t min_samples_leaf,
                                  GroupOf&& group_of) {
    ChildBitCounts counts;
    counts.count(child_bits, n, p, 2, group_of);
    const double floor = static_cast<double>(min_samples_leaf);
    std::vector<double> scores(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j) {
        const double neg0 = counts.rows_with_bit(0, j, false);
        const double pos0 = counts.rows_with_bit(1, j, false);
        const double neg1 = counts.rows_with_bit(0, j, true);
        const double pos1 = counts.rows_with_bit(1, j, true);
        const double h = neg0 + pos0;
        const double l = neg1 + pos1;
        const double negatives = neg0 + neg1;
        const double positives = pos0 + pos1;
        double score = kUnusable;
        if (!(h < floor) && !(l < floor) && negatives > 0.0 && positives > 0.0) {
            const double parent = binary_entropy_bits(negatives, positives);
            const double left = binary_entropy_bits(neg0, pos0);
            const double right = binary_entropy_bits(neg1, pos1);
            score = std::max(parent - std::fma(h / (h + l), left, (l / (h + l)) * right), 0.0);
        }
        scores[static_cast<std::size_t>(j)] = score;
    }
    return scores;
}

}  // namespace

std::vector<double> single_branch_child_scores(const std::uint8_t* child_bits, std::int64_t n,
                                               std::int64_t p, const std::int8_t* y,
                                               std::int64_t min_samples_leaf) {
    return branch_scores(child_bits, n, p, min_samples_leaf,
                         [&](std::int64_t i) { return std::int64_t{y[i] != 0}; });
}

std::pair<std::int64_t, double> best_branch_child(const std::uint8_t* root_bit,
                                                  const std::uint8_t* child_bits,
                                                  std::int64_t n, std::int64_t p,
                                                  const std::int8_t* y, bool branch,
                                                  std::int64_t min_samples_leaf) {
    const std::pair<std::int64_t, double> none{-1, kUnusable};
    if (n <= 0) return none;
    std::int64_t selected = 0;
    bool has_negative = false;
    bool has_positive = false;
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
    std::pair<std::int64_t, double> best = none;
    for (std::int64_t j = 0; j < p; ++j) {
        const double score = scores[static_cast<std::size_t>(j)];
        if (std::isfinite(score) && (best.first < 0 || score > best.second)) best = {j, score};
    }
    return best;
}

double partition_ig_bits(const std::int64_t* codes, std::int64_t n, const std::int8_t* y) {
    if (n <= 0) return 0.0;
    const auto [low, high] = std::minmax_element(codes, codes + n);
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    std::vector<double> negatives;
    std::vector<double> positives;
    if (span < static_cast<std::uint64_t>(n) + 64) {
        // Few distinct ids in a narrow range (bits, cell codes): a dense table
        // visited in id order.
        negatives.assign(static_cast<std::size_t>(span) + 1, 0.0);
        positives.assign(static_cast<std::size_t>(span) + 1, 0.0);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::size_t cell = static_cast<std::size_t>(
                static_cast<std::uint64_t>(codes[i]) - static_cast<std::uint64_t>(*low));
            (y[i] != 0 ? positives : negatives)[cell] += 1.0;
        }
    } else {
        std::unordered_map<std::int64_t, std::pair<double, double>> by_id;
        by_id.reserve(static_cast<std::size_t>(n / 2 + 1));
        for (std::int64_t i = 0; i < n; ++i) {
            auto& cell = by_id[codes[i]];
            (y[i] != 0 ? cell.second : cell.first) += 1.0;
        }
        std::vector<std::int64_t> ids;
        ids.reserve(by_id.size());
        for (const auto& entry : by_id) ids.push_back(entry.first);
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
    if (!(n0 > 0.0) || !(n1 > 0.0)) return 0.0;
    return gain_from_cells(negatives.data(), positives.data(), negatives.size());
}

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
    for (const auto& [leaf, sum] : sums) values[leaf] = sum.first / (ridge + sum.second);
    return values;
}

double binomial_deviance(const double* y, const double* p, std::int64_t n, double eps) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double q = std::min(std::max(p[i], eps), 1.0 - eps);
        sum += std::fma(y[i], std::log(q), (1.0 - y[i]) * std::log(1.0 - q));
    }
    return -2.0 * sum / static_cast<double>(n);
}

}  // namespace vormik::rpte_core
