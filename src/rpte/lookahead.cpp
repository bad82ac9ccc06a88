// The lookahead search of a leaf whose greedy split stalls: a root split plus
// one child split per branch, found jointly on the grow rows, re-scored on
// the probe rows, possibly extended by a shared split of the four
// grandchildren, and accepted by probe-gain thresholds and chi-square tests.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "rpte/chi2.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/split_thresholds.hpp"
#include "rpte/raw_pair_search.hpp"
#include "rpte/tree_builder_state.hpp"

namespace vormik::rpte {
namespace {

// A raw column that can take part in the lookahead of one leaf.
struct UsableRaw {
    std::int32_t column;
    double threshold;  // binary_or_median_threshold on the leaf's grow rows
    bool is_binary;    // at most two distinct finite values on the grow rows
};

bool contains_sorted(const std::vector<std::int32_t>& sorted, std::int32_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

bool at_most_two_distinct_finite(const std::vector<double>& values) {
    int seen = 0;
    double first = 0.0, second = 0.0;
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        if (seen == 0) {
            first = v;
            seen = 1;
        } else if (v == first) {
            continue;
        } else if (seen == 1) {
            second = v;
            seen = 2;
        } else if (v != second) {
            return false;
        }
    }
    return true;
}

// Columns `selected` of a row-major n x m byte matrix, as a row-major
// n x |selected| matrix.
std::vector<std::uint8_t> gather_columns(const std::vector<std::uint8_t>& bits, std::size_t n,
                                         std::size_t m, const std::vector<std::size_t>& selected) {
    const std::size_t p = selected.size();
    std::vector<std::uint8_t> out(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* row = bits.data() + i * m;
        std::uint8_t* dst = out.data() + i * p;
        for (std::size_t j = 0; j < p; ++j) dst[j] = row[selected[j]];
    }
    return out;
}

// Position of the first strictly highest finite score, or -1.
std::int64_t first_best_finite(const std::vector<double>& scores) {
    std::int64_t best = -1;
    for (std::size_t j = 0; j < scores.size(); ++j) {
        if (!std::isfinite(scores[j])) continue;
        if (best < 0 || scores[j] > scores[static_cast<std::size_t>(best)])
            best = static_cast<std::int64_t>(j);
    }
    return best;
}

// True when each of the cells 0 .. n_cells - 1 (at most 8) holds at least
// `minimum` of the codes.
bool every_cell_holds(const std::vector<std::int64_t>& codes, std::size_t n_cells,
                      std::int64_t minimum) {
    std::array<std::int64_t, 8> counts{};
    for (const std::int64_t code : codes) ++counts[static_cast<std::size_t>(code)];
    for (std::size_t k = 0; k < n_cells; ++k)
        if (counts[k] < minimum) return false;
    return true;
}

// 4-cell code of each row: the left child's bit under a 0 root bit, two plus
// the right child's bit under a 1 root bit.
std::vector<std::int64_t> four_cell_codes(const std::vector<std::uint8_t>& root,
                                          const std::vector<std::uint8_t>& left,
                                          const std::vector<std::uint8_t>& right) {
    std::vector<std::int64_t> codes(root.size());
    for (std::size_t i = 0; i < root.size(); ++i)
        codes[i] = root[i] ? 2 + (right[i] ? 1 : 0) : (left[i] ? 1 : 0);
    return codes;
}

std::vector<std::int64_t> as_codes(const std::vector<std::uint8_t>& bits) {
    std::vector<std::int64_t> codes(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) codes[i] = bits[i] ? 1 : 0;
    return codes;
}

const std::vector<std::int32_t> kAllOps = {kPairAbsDiff, kPairSignedDiff, kPairSum, kPairProduct};

}  // namespace

std::vector<std::uint8_t> TreeBuilder::root_bit_values(const GrowCandidateItem& item,
                                                       const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t r = rows[i];
        const double v = item.root_is_pair
                             ? pair_value(value(item.a_idx, r), value(item.b_idx, r),
                                          item.operation, item.a_threshold, item.b_threshold,
                                          item.is_binarized)
                             : value(item.root_column, r);
        bits[i] = goes_right(v, item.root_threshold) ? 1 : 0;
    }
    return bits;
}

std::vector<std::uint8_t> TreeBuilder::child_bit_values(const ChildDescriptor& child,
                                                        const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t r = rows[i];
        const double v = child.child_kind == kPairChild
                             ? pair_value(child.spec, value(child.spec.a_idx, r),
                                          value(child.spec.b_idx, r))
                             : value(child.column, r);
        bits[i] = goes_right(v, child.threshold) ? 1 : 0;
    }
    return bits;
}

std::optional<Candidate> TreeBuilder::lookahead_candidate(std::int32_t leaf) {
    const TreeNodeData& node = nodes_[static_cast<std::size_t>(leaf)];
    if (raw_indices_.empty()) return std::nullopt;
    if (roots_.empty() && !params_.raw_pair_fallback) return std::nullopt;

    const auto& G = node.grow_rows;
    const std::size_t n_grow = G.size();
    const std::vector<std::int8_t> y_grow = labels_on(G);
    const auto msl = static_cast<std::int64_t>(params_.min_samples_leaf);

    std::vector<UsableRaw> usable;
    for (const std::int32_t c : raw_indices_) {
        if (contains_sorted(node.path_columns, c)) continue;
        const std::vector<double> values = column_values(c, G);
        const double threshold = rpte_core::binary_or_median_threshold(values);
        if (std::isnan(threshold)) continue;
        usable.push_back({c, threshold, at_most_two_distinct_finite(values)});
    }
    if (usable.empty()) return std::nullopt;

    const std::uint64_t seed =
        params_.random_state + static_cast<std::uint64_t>(static_cast<std::int64_t>(leaf));
    std::mt19937_64 rng(seed);
    const std::vector<std::int32_t>& ops =
        params_.lookahead_ops.empty() ? kAllOps : params_.lookahead_ops;
    auto owners_of = [&](std::int32_t column) -> const std::vector<std::int32_t>& {
        return owner_by_column_[static_cast<std::size_t>(column)];
    };

    // Child pool: raw columns, then augmented columns and raw-feature pairs.
    ChildPool pool;
    for (const UsableRaw& raw : usable) {
        ChildDescriptor child;
        child.child_kind = kRawChild;
        child.column = raw.column;
        child.threshold = raw.threshold;
        child.owners = owners_of(raw.column);
        pool.children.push_back(std::move(child));
    }
    if (params_.aug_child_enabled) {
        for (const std::int32_t c : roots_) {
            if (contains_sorted(node.path_columns, c)) continue;
            const double threshold =
                rpte_core::binary_or_median_threshold(column_values(c, G));
            if (std::isnan(threshold)) continue;
            ChildDescriptor child;
            child.child_kind = kAugmentedChild;
            child.column = c;
            child.threshold = threshold;
            child.owners = owners_of(c);
            pool.children.push_back(std::move(child));
        }
        if (params_.raw_pair_fallback && usable.size() >= 2) {
            std::vector<rpte_core::PairIndex> pairs =
                rpte_core::all_index_pairs(static_cast<std::int64_t>(usable.size()));
            // A cap of 0 keeps no pair (sample_pairs leaves the list whole then).
            if (params_.aug_child_max_candidates == 0) pairs.clear();
            rpte_core::sample_pairs(pairs, params_.aug_child_max_candidates, rng);
            std::vector<double> values(n_grow);
            for (const auto& [i, j] : pairs) {
                const UsableRaw& a = usable[static_cast<std::size_t>(i)];
                const UsableRaw& b = usable[static_cast<std::size_t>(j)];
                for (const std::int32_t op : ops) {
                    ColumnSpec spec;
                    spec.a_idx = a.column;
                    spec.b_idx = b.column;
                    spec.op = op;
                    spec.a_threshold = a.threshold;
                    spec.b_threshold = b.threshold;
                    spec.is_binarized = a.is_binary && b.is_binary;
                    spec.owners = owners_union(owners_of(a.column), owners_of(b.column));
                    for (std::size_t k = 0; k < n_grow; ++k)
                        values[k] = pair_value(spec, value(a.column, G[k]), value(b.column, G[k]));
                    const double threshold = rpte_core::binary_or_median_threshold(values);
                    if (std::isnan(threshold)) continue;
                    ChildDescriptor child;
                    child.child_kind = kPairChild;
                    child.column = -1;
                    child.threshold = threshold;
                    child.owners = spec.owners;
                    child.spec = std::move(spec);
                    pool.children.push_back(std::move(child));
                }
            }
        }
    }
    const std::size_t m = pool.children.size();
    pool.bits.assign(n_grow * m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const std::vector<std::uint8_t> bits = child_bit_values(pool.children[j], G);
        for (std::size_t i = 0; i < n_grow; ++i) pool.bits[i * m + j] = bits[i];
    }

    std::vector<GrowCandidateItem> items;

    // Stage 1: augmented roots.
    for (const std::int32_t r : roots_) {
        if (m == 0) break;
        if (contains_sorted(node.path_columns, r)) continue;
        std::vector<std::size_t> compatible;
        for (std::size_t j = 0; j < m; ++j)
            if (!owners_conflict(pool.children[j].owners, owners_of(r))) compatible.push_back(j);
        if (compatible.empty()) continue;
        const std::size_t p = compatible.size();
        const std::vector<std::uint8_t> compatible_bits =
            gather_columns(pool.bits, n_grow, m, compatible);
        const std::vector<double> values = column_values(r, G);
        const std::vector<double> thresholds =
            rpte_core::candidate_thresholds(values, params_.max_root_thresholds);
        std::vector<std::uint8_t> root_bits(n_grow);
        for (const double t : thresholds) {
            std::int64_t ones = 0;
            for (std::size_t i = 0; i < n_grow; ++i) {
                root_bits[i] = goes_right(values[i], t) ? 1 : 0;
                ones += root_bits[i];
            }
            const std::int64_t zeros = static_cast<std::int64_t>(n_grow) - ones;
            if (std::min(ones, zeros) < 2 * msl) continue;

            GrowCandidateItem item;
            item.root_column = r;
            item.root_threshold = t;
            item.source_features = owners_of(r);
            item.operation = -1;
            if (params_.lookahead_child_mode_shared) {
                const std::vector<double> scores = rpte_core::shared_child_scores(
                    root_bits.data(), compatible_bits.data(), static_cast<std::int64_t>(n_grow),
                    static_cast<std::int64_t>(p), y_grow.data(), msl);
                const std::int64_t best = first_best_finite(scores);
                if (best < 0) continue;
                item.score = scores[static_cast<std::size_t>(best)];
                item.left_child = pool.children[compatible[static_cast<std::size_t>(best)]];
                item.right_child = item.left_child;
            } else {
                const auto left = rpte_core::best_branch_child(
                    root_bits.data(), compatible_bits.data(), static_cast<std::int64_t>(n_grow),
                    static_cast<std::int64_t>(p), y_grow.data(), false, msl);
                const auto right = rpte_core::best_branch_child(
                    root_bits.data(), compatible_bits.data(), static_cast<std::int64_t>(n_grow),
                    static_cast<std::int64_t>(p), y_grow.data(), true, msl);
                if (left.first < 0 || right.first < 0) continue;
                const std::size_t lj = compatible[static_cast<std::size_t>(left.first)];
                const std::size_t rj = compatible[static_cast<std::size_t>(right.first)];
                std::vector<std::int64_t> cells(n_grow);
                for (std::size_t i = 0; i < n_grow; ++i)
                    cells[i] = root_bits[i] ? 2 + pool.bits[i * m + rj] : pool.bits[i * m + lj];
                if (!every_cell_holds(cells, 4, msl)) continue;
                item.score = rpte_core::partition_ig_bits(cells, y_grow);
                item.left_child = pool.children[lj];
                item.right_child = pool.children[rj];
            }
            items.push_back(std::move(item));
        }
    }

    // Stage 2: roots made from pairs of raw features, searched in parallel.
    if (params_.raw_pair_fallback && usable.size() >= 2) {
        const std::size_t q = usable.size();
        std::vector<double> raw_matrix(n_grow * q);
        std::vector<std::int32_t> positions(q);
        std::vector<double> raw_thresholds(q);
        std::vector<std::uint8_t> raw_is_binary(q);
        for (std::size_t j = 0; j < q; ++j) {
            positions[j] = static_cast<std::int32_t>(j);
            raw_thresholds[j] = usable[j].threshold;
            raw_is_binary[j] = usable[j].is_binary ? 1 : 0;
            for (std::size_t i = 0; i < n_grow; ++i)
                raw_matrix[i * q + j] = value(usable[j].column, G[i]);
        }
        rpte_core::RawPairSearchInputs search;
        search.Xg = raw_matrix.data();
        search.n = static_cast<std::int64_t>(n_grow);
        search.p_full = static_cast<std::int64_t>(q);
        search.yg = y_grow.data();
        search.raw_col_positions = std::move(positions);
        search.raw_thresholds = std::move(raw_thresholds);
        search.raw_is_binary = std::move(raw_is_binary);
        search.Cg_pool = pool.bits.data();
        search.m = static_cast<std::int64_t>(m);
        search.ops = ops;
        search.max_root_thresholds = params_.max_root_thresholds;
        search.min_samples_leaf = msl;
        search.max_pairs = params_.raw_pair_max_candidates;
        search.top_children_per_candidate = 5;
        search.seed = seed;
        const rpte_core::PairSearchResult found = rpte_core::raw_pair_root_search_core(search);
        for (std::size_t k = 0; k < found.a_idx.size(); ++k) {
            const UsableRaw& a = usable[static_cast<std::size_t>(found.a_idx[k])];
            const UsableRaw& b = usable[static_cast<std::size_t>(found.b_idx[k])];
            const std::vector<std::int32_t> owners =
                owners_union(owners_of(a.column), owners_of(b.column));
            const auto& kept = found.child_positions[k];
            std::int64_t chosen = -1;
            for (std::size_t s = 0; s < kept.size(); ++s) {
                if (kept[s] < 0) continue;
                if (!owners_conflict(pool.children[static_cast<std::size_t>(kept[s])].owners,
                                     owners)) {
                    chosen = static_cast<std::int64_t>(s);
                    break;
                }
            }
            if (chosen < 0) continue;
            GrowCandidateItem item;
            item.score = found.child_scores[k][static_cast<std::size_t>(chosen)];
            item.root_column = -1;
            item.root_threshold = found.threshold[k];
            item.source_features = owners;
            item.operation = found.op[k];
            item.left_child =
                pool.children[static_cast<std::size_t>(kept[static_cast<std::size_t>(chosen)])];
            item.right_child = item.left_child;
            item.root_is_pair = true;
            item.a_idx = a.column;
            item.b_idx = b.column;
            item.a_threshold = a.threshold;
            item.b_threshold = b.threshold;
            item.is_binarized = found.is_binarized[k] != 0;
            items.push_back(std::move(item));
        }
    }

    if (items.empty()) return std::nullopt;
    std::stable_sort(items.begin(), items.end(),
                     [](const GrowCandidateItem& a, const GrowCandidateItem& b) {
                         return a.score > b.score;
                     });
    return evaluate_lookahead_items(node, leaf, items, pool);
}

std::optional<Candidate> TreeBuilder::evaluate_lookahead_items(
    const TreeNodeData& node, std::int32_t leaf, const std::vector<GrowCandidateItem>& items,
    const ChildPool& pool) const {
    const auto& G = node.grow_rows;
    const auto& P = node.probe_rows;
    const std::size_t n_grow = G.size();
    const std::size_t m = pool.children.size();
    const std::int64_t n = static_cast<std::int64_t>(P.size());
    const std::vector<std::int8_t> y_probe = labels_on(P);
    const std::vector<std::int8_t> y_grow = labels_on(G);
    const bool test = params_.use_statistical_acceptance;
    const double E = static_cast<double>(std::max<std::int64_t>(n, 1)) * 2.0 * kLn2;
    const auto min_probe = static_cast<std::int64_t>(params_.min_probe_leaf);
    const auto msl = static_cast<std::int64_t>(params_.min_samples_leaf);

    double T3 = 0.0, T2 = 0.0;
    if (test) {
        const double alpha = corrected_alpha(params_.significance_alpha,
                                             static_cast<std::int64_t>(items.size()));
        T3 = chi2::isf(alpha, 3) / E;
        T2 = chi2::isf(alpha, 2) / E;
    }
    const bool third_level_allowed =
        params_.aug_child_enabled &&
        static_cast<std::int64_t>(node.depth) + 3 <= params_.max_depth;
    const std::size_t beam =
        std::min(items.size(), static_cast<std::size_t>(std::max(params_.lookahead_beam_width, 1)));

    std::optional<Candidate> best;
    for (std::size_t index = 0; index < beam; ++index) {
        const GrowCandidateItem& item = items[index];
        const std::vector<std::uint8_t> root_probe = root_bit_values(item, P);
        const std::vector<std::int64_t> codes4 =
            four_cell_codes(root_probe, child_bit_values(item.left_child, P),
                            child_bit_values(item.right_child, P));
        if (!every_cell_holds(codes4, 4, min_probe)) continue;
        const double g2 = rpte_core::partition_ig_bits(codes4, y_probe);
        const double g1 = rpte_core::partition_ig_bits(as_codes(root_probe), y_probe);
        const bool accept2 = g2 >= params_.lookahead_min_probe_ig &&
                             g2 - g1 >= params_.lookahead_min_increment &&
                             (!test || (g2 - g1 >= T2 && g2 >= T3));

        bool accept3 = false;
        double g3 = 0.0;
        std::optional<ChildDescriptor> grandchild;
        if (third_level_allowed) {
            const std::vector<std::int64_t> codes4_grow =
                four_cell_codes(root_bit_values(item, G), child_bit_values(item.left_child, G),
                                child_bit_values(item.right_child, G));
            const std::vector<std::int32_t> owners = owners_union(
                owners_union(item.source_features, item.left_child.owners),
                item.right_child.owners);
            std::vector<std::size_t> compatible;
            for (std::size_t j = 0; j < m; ++j)
                if (!owners_conflict(pool.children[j].owners, owners)) compatible.push_back(j);
            if (!compatible.empty()) {
                const std::vector<std::uint8_t> compatible_bits =
                    gather_columns(pool.bits, n_grow, m, compatible);
                const std::vector<double> scores = rpte_core::shared_extension_scores(
                    codes4_grow.data(), 4, compatible_bits.data(),
                    static_cast<std::int64_t>(n_grow),
                    static_cast<std::int64_t>(compatible.size()), y_grow.data(), msl);
                const std::int64_t chosen = first_best_finite(scores);
                if (chosen >= 0) {
                    const ChildDescriptor& child =
                        pool.children[compatible[static_cast<std::size_t>(chosen)]];
                    const std::vector<std::uint8_t> g_probe = child_bit_values(child, P);
                    std::vector<std::int64_t> codes8(codes4.size());
                    for (std::size_t i = 0; i < codes4.size(); ++i)
                        codes8[i] = 2 * codes4[i] + (g_probe[i] ? 1 : 0);
                    if (every_cell_holds(codes8, 8, min_probe)) {
                        g3 = rpte_core::partition_ig_bits(codes8, y_probe);
                        const double alpha3 = corrected_alpha(
                            params_.significance_alpha,
                            static_cast<std::int64_t>(compatible.size()));
                        if (accept2)
                            accept3 = g3 - g2 >= params_.lookahead_min_increment &&
                                      (!test || g3 - g2 >= chi2::isf(alpha3, 4) / E);
                        else
                            accept3 = g3 >= params_.lookahead_min_probe_ig &&
                                      (!test || g3 >= chi2::isf(alpha3, 7) / E);
                        if (accept3) grandchild = child;
                    }
                }
            }
        }
        if (!accept2 && !accept3) continue;

        Candidate c;
        c.kind = "lookahead";
        c.leaf_id = leaf;
        c.leaf_depth = node.depth;
        c.grow_gain = item.score;
        c.probe_gain = accept3 ? g3 : g2;
        c.weighted_probe_gain = c.probe_gain * static_cast<double>(n) /
                                static_cast<double>(std::max<std::int32_t>(probe_total_, 1));
        c.leaves_added = accept3 ? 7 : 3;
        c.root_column = item.root_column;
        c.root_threshold = item.root_threshold;
        c.source_features = item.source_features;
        c.operation = item.operation;
        c.root_is_pair = item.root_is_pair;
        c.root_spec.a_idx = item.a_idx;
        c.root_spec.b_idx = item.b_idx;
        c.root_spec.op = item.operation;
        c.root_spec.a_threshold = item.a_threshold;
        c.root_spec.b_threshold = item.b_threshold;
        c.root_spec.is_binarized = item.is_binarized;
        c.root_spec.owners = item.source_features;
        c.left_child = item.left_child;
        c.right_child = item.right_child;
        c.grandchild = std::move(grandchild);
        c.root_probe_gain = g1;
        c.statistically_significant = true;
        if (test) {
            const double g = 2.0 * static_cast<double>(n) * c.probe_gain * kLn2;
            c.significance_p_value = chi2_p_value(g, accept3 ? 3.5 : 1.5);
        }

        const bool better =
            !best || c.probe_gain > best->probe_gain ||
            (c.probe_gain == best->probe_gain &&
             (c.grow_gain > best->grow_gain ||
              (c.grow_gain == best->grow_gain && c.root_column < best->root_column)));
        if (better) best = std::move(c);
    }
    return best;
}

}  // namespace vormik::rpte
