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

#include "core/parallel.hpp"
#include "rpte/chi2.hpp"
#include "rpte/kept_gains.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/raw_pair_search.hpp"
#include "rpte/significance.hpp"
#include "rpte/split_thresholds.hpp"
#include "rpte/tree_builder_state.hpp"

namespace vormik::rpte {
namespace {

// Needs `sorted` in ascending order, as std::binary_search does; node.path_columns is searched
// this way throughout the file.
bool contains_sorted(const std::vector<std::int32_t>& sorted, std::int32_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Scans once, keeping the first two distinct finite values and returning false at the first finite
// value equal to neither. NaN and infinities are skipped, so an empty or all-non-finite column
// counts as having at most two. Example: {1, NaN, 2, 1} gives true, while {1, 2, 3} returns false
// on reaching 3.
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
    // Output column j is input column selected[j], so the output keeps the order of `selected` and
    // the caller can map a result position back through it. Every entry must be below m.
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
    // The strict comparison keeps the earliest of equal best scores, which fixes tie-breaking by
    // column position. Returns -1 when no score is finite, for example on an empty vector.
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
    // Codes index a fixed array of eight counters, so every code must lie in [0, 8). With minimum
    // <= 0 this is always true; with empty codes and minimum > 0 it is false.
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
    // Codes 0 and 1 are the left branch split by its own child, and codes 2 and 3 the right branch
    // split by its child. Example: root 1 and right child 0 give code 2, and the left bit is
    // ignored for that row. All three vectors must have the same length.
    std::vector<std::int64_t> codes(root.size());
    for (std::size_t i = 0; i < root.size(); ++i)
        codes[i] = root[i] ? 2 + (right[i] ? 1 : 0) : (left[i] ? 1 : 0);
    return codes;
}

// The root split alone as a two-cell partition, used for the root-only probe gain g1.
std::vector<std::int64_t> as_codes(const std::vector<std::uint8_t>& bits) {
    std::vector<std::int64_t> codes(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) codes[i] = bits[i] ? 1 : 0;
    return codes;
}

// Operations tried for pair columns when params_.lookahead_ops is empty.
const std::vector<std::int32_t> kAllOps = {kPairAbsDiff, kPairSignedDiff, kPairSum, kPairProduct};

}  // namespace

// A pair root combines the two raw values through pair_value with their own thresholds and
// binarization flag; any other root reads root_column directly. A set bit means the row goes right
// at root_threshold.
std::vector<std::uint8_t> TreeBuilder::root_bit_values(
    const GrowCandidateItem& item, const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t r = rows[i];
        const double v = item.root_is_pair ? pair_value(value(item.a_idx, r), value(item.b_idx, r),
                                                        item.operation, item.a_threshold,
                                                        item.b_threshold, item.is_binarized)
                                           : value(item.root_column, r);
        bits[i] = goes_right(v, item.root_threshold) ? 1 : 0;
    }
    return bits;
}

// Pair children evaluate their ColumnSpec on the two raw columns; raw and augmented children read
// `column` directly.
bool TreeBuilder::child_bit(const ChildDescriptor& child, std::int64_t row) const {
    const double v =
        child.child_kind == kPairChild
            ? pair_value(child.spec, value(child.spec.a_idx, row), value(child.spec.b_idx, row))
            : value(child.column, row);
    return goes_right(v, child.threshold);
}

std::vector<std::uint8_t> TreeBuilder::child_bit_values(
    const ChildDescriptor& child, const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) bits[i] = child_bit(child, rows[i]) ? 1 : 0;
    return bits;
}

// The stages run in order: usable raw columns, then pairs, then the child pool (which contains the
// pair children), then root items, then probe judgement.
std::optional<Candidate> TreeBuilder::lookahead_candidate(std::int32_t leaf) {
    const TreeNodeData& node = nodes_[static_cast<std::size_t>(leaf)];
    // Without raw columns there is no usable child, and without augmented roots and raw-pair
    // fallback there is no root to search.
    if (raw_indices_.empty()) return std::nullopt;
    if (roots_.empty() && !params_.raw_pair_fallback) return std::nullopt;

    std::vector<UsableRaw> usable = usable_raw_columns(node);
    if (usable.empty()) return std::nullopt;
    // The seed depends only on random_state and the leaf id, so a leaf's draws do not depend on
    // the order in which leaves are searched.
    const std::uint64_t seed =
        params_.random_state + static_cast<std::uint64_t>(static_cast<std::int64_t>(leaf));
    // The CountLog2Table covers counts up to the grow-row count, the largest count any scoring
    // over these rows can reach.
    const LookaheadLeaf context{
        node,
        labels_on(node.grow_rows),
        static_cast<std::int64_t>(params_.min_samples_leaf),
        std::move(usable),
        seed,
        params_.lookahead_ops.empty() ? kAllOps : params_.lookahead_ops,
        rpte_core::CountLog2Table(static_cast<std::int64_t>(node.grow_rows.size()))};
    // This generator only samples the child pairs; the raw-pair search uses leaf.seed separately.
    std::mt19937_64 rng(seed);
    const PairColumns pairs = pair_columns(context, rng);
    const ChildPool pool = child_pool(context, pairs);

    std::vector<GrowCandidateItem> items;
    add_augmented_root_items(context, pool, items);
    add_raw_pair_root_items(context, pool, pairs, items);
    if (items.empty()) return std::nullopt;
    // The sort is stable and descending, so equal scores keep insertion order: augmented-root
    // items come before raw-pair items. The beam later takes a prefix of this order.
    std::stable_sort(
        items.begin(), items.end(),
        [](const GrowCandidateItem& a, const GrowCandidateItem& b) { return a.score > b.score; });
    return evaluate_lookahead_items(context, leaf, items, pool);
}

// A raw column already on the path to this leaf is skipped. So is a column whose threshold on the
// grow rows comes back NaN.
std::vector<UsableRaw> TreeBuilder::usable_raw_columns(const TreeNodeData& node) const {
    std::vector<UsableRaw> usable;
    for (const std::int32_t c : raw_indices_) {
        if (contains_sorted(node.path_columns, c)) continue;
        const std::vector<double> values = column_values(c, node.grow_rows);
        const double threshold = rpte_core::binary_or_median_threshold(values);
        if (std::isnan(threshold)) continue;
        usable.push_back({c, threshold, at_most_two_distinct_finite(values)});
    }
    return usable;
}

// The raw-pair search and the pair children both need the usable raw
// columns in pairs (only with raw-pair fallback and two usable columns): the
// children's pairs are drawn first, the search's by its own seed, and every
// pair column of either gets its thresholds from one sort, in parallel.
TreeBuilder::PairColumns TreeBuilder::pair_columns(const LookaheadLeaf& leaf,
                                                   std::mt19937_64& rng) const {
    // raw_matrix is row-major n_grow x q, and column j holds usable[j] on the grow rows. Pair
    // indices therefore refer to positions in `usable`, not to dataset columns.
    PairColumns out;
    if (!params_.raw_pair_fallback || leaf.usable.size() < 2) return out;
    const auto& G = leaf.node.grow_rows;
    const std::size_t n_grow = G.size();
    const std::size_t q = leaf.usable.size();
    out.raw_matrix.resize(n_grow * q);
    for (std::size_t j = 0; j < q; ++j)
        for (std::size_t i = 0; i < n_grow; ++i)
            out.raw_matrix[i * q + j] = value(leaf.usable[j].column, G[i]);
    const auto uq = static_cast<std::int64_t>(q);
    // Child pairs start as every index pair of the usable columns and are then reduced by
    // sample_pairs to the configured cap.
    if (params_.aug_child_enabled) {
        out.child_pairs = rpte_core::all_index_pairs(uq);
        // A cap of 0 keeps no pair (sample_pairs leaves the list whole then).
        if (params_.aug_child_max_candidates == 0) out.child_pairs.clear();
        rpte_core::sample_pairs(out.child_pairs, params_.aug_child_max_candidates, rng);
    }
    // The search's pairs and the child pairs are joined so that one call computes thresholds for
    // both. add_pair_children and the search then read them from out.thresholds.
    std::vector<rpte_core::PairIndex> all =
        rpte_core::searched_pairs(uq, params_.raw_pair_max_candidates, leaf.seed);
    all.insert(all.end(), out.child_pairs.begin(), out.child_pairs.end());
    out.thresholds = rpte_core::pair_column_thresholds(pair_search_inputs(leaf, out), all);
    return out;
}

// The raw-pair search's inputs but for the child pool.
rpte_core::RawPairSearchInputs TreeBuilder::pair_search_inputs(const LookaheadLeaf& leaf,
                                                               const PairColumns& pairs) const {
    // Column positions are 0 .. q - 1 into raw_matrix, not dataset column ids. Xg points into
    // pairs.raw_matrix, so `pairs` must outlive every use of the returned inputs.
    const std::size_t q = leaf.usable.size();
    rpte_core::RawPairSearchInputs search;
    search.raw_col_positions.resize(q);
    search.raw_thresholds.resize(q);
    search.raw_is_binary.resize(q);
    for (std::size_t j = 0; j < q; ++j) {
        search.raw_col_positions[j] = static_cast<std::int32_t>(j);
        search.raw_thresholds[j] = leaf.usable[j].threshold;
        search.raw_is_binary[j] = leaf.usable[j].is_binary ? 1 : 0;
    }
    search.Xg = pairs.raw_matrix.data();
    search.n = static_cast<std::int64_t>(leaf.node.grow_rows.size());
    search.p_full = static_cast<std::int64_t>(q);
    search.yg = leaf.y_grow.data();
    search.ops.assign(leaf.ops.begin(), leaf.ops.end());
    search.max_root_thresholds = params_.max_root_thresholds;
    search.min_samples_leaf = leaf.min_samples_leaf;
    search.max_pairs = params_.raw_pair_max_candidates;
    // Five children are kept per pair root; add_raw_pair_root_items picks among them the first
    // whose owners do not conflict.
    search.top_children_per_candidate = 5;
    search.seed = leaf.seed;
    return search;
}

// Child pool: raw columns, then augmented columns and raw-feature pairs, and
// the bits of every child on the grow rows.
ChildPool TreeBuilder::child_pool(const LookaheadLeaf& leaf, const PairColumns& pairs) const {
    // The order of pool.children fixes the columns of pool.bits: usable raw columns first, then
    // augmented columns not on the path with a non-NaN threshold, then pair children.
    const auto& G = leaf.node.grow_rows;
    ChildPool pool;
    for (const UsableRaw& raw : leaf.usable) {
        pool.children.push_back(
            ChildDescriptor{kRawChild, raw.column, raw.threshold, owners_of(raw.column), {}});
    }
    if (params_.aug_child_enabled) {
        for (const std::int32_t c : roots_) {
            if (contains_sorted(leaf.node.path_columns, c)) continue;
            const double threshold = rpte_core::binary_or_median_threshold(column_values(c, G));
            if (std::isnan(threshold)) continue;
            pool.children.push_back(
                ChildDescriptor{kAugmentedChild, c, threshold, owners_of(c), {}});
        }
        add_pair_children(leaf, pairs, pool);
    }
    // Blocks of rows on all threads, each block's rows x children in cache.
    const std::size_t n_grow = G.size();
    const std::size_t m = pool.children.size();
    // Row-major n_grow x m, so pool.bits[i * m + j] is child j on grow row G[i].
    pool.bits.assign(n_grow * m, 0);
    constexpr std::size_t kBlockRows = 256;
    // Ceiling division. Example: 600 grow rows give 3 blocks of 256, 256 and 88 rows.
    const auto n_blocks = static_cast<std::int64_t>((n_grow + kBlockRows - 1) / kBlockRows);
    // Threads are used only when the matrix has at least 2^16 cells. Each block writes only its
    // own rows, so blocks never touch the same bytes.
    parallel_for(n_blocks, LoopOptions{n_grow * m >= (std::size_t{1} << 16), Schedule::dynamic, 1},
                 [&](std::int64_t block, int) {
                     const std::size_t begin = static_cast<std::size_t>(block) * kBlockRows;
                     const std::size_t end = std::min(n_grow, begin + kBlockRows);
                     for (std::size_t j = 0; j < m; ++j) {
                         const ChildDescriptor& child = pool.children[j];
                         for (std::size_t i = begin; i < end; ++i)
                             pool.bits[i * m + j] = child_bit(child, G[i]) ? 1 : 0;
                     }
                 });
    return pool;
}

// Children made of the drawn pairs of usable raw columns, each operation in
// turn, split at the median of their distinct finite values.
void TreeBuilder::add_pair_children(const LookaheadLeaf& leaf, const PairColumns& pairs,
                                    ChildPool& pool) const {
    // Every drawn pair yields one child per operation, and ops[o] must match the slot order
    // pairs.thresholds was built with. A NaN median drops only that operation.
    for (const auto& pair : pairs.child_pairs) {
        const UsableRaw& a = leaf.usable[static_cast<std::size_t>(pair.first)];
        const UsableRaw& b = leaf.usable[static_cast<std::size_t>(pair.second)];
        for (std::size_t o = 0; o < leaf.ops.size(); ++o) {
            const double threshold = pairs.thresholds.medians[pairs.thresholds.slot(pair, o)];
            if (std::isnan(threshold)) continue;
            ColumnSpec spec;
            spec.a_idx = a.column;
            spec.b_idx = b.column;
            spec.op = leaf.ops[o];
            spec.a_threshold = a.threshold;
            spec.b_threshold = b.threshold;
            // The pair is marked binarized only when both raw columns have at most two distinct
            // finite values.
            spec.is_binarized = a.is_binary && b.is_binary;
            spec.owners = owners_union(owners_of(a.column), owners_of(b.column));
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

// Stage 1: augmented roots, each of their thresholds with the best child
// (shared by both branches, or one per branch) among the pool children
// whose owners do not meet the root's.
void TreeBuilder::add_augmented_root_items(const LookaheadLeaf& leaf, const ChildPool& pool,
                                           std::vector<GrowCandidateItem>& items) const {
    // For each augmented root not on the path, every candidate threshold whose branches are large
    // enough yields at most one item.
    const auto& G = leaf.node.grow_rows;
    const std::size_t n_grow = G.size();
    const std::size_t m = pool.children.size();
    const std::int64_t msl = leaf.min_samples_leaf;
    const bool shared = params_.lookahead_child_mode_shared;
    rpte_core::NestedRootCounts nested;
    rpte_core::CellScratch scratch;
    std::vector<double> scores;
    std::vector<std::uint8_t> root_bits(n_grow);
    for (const std::int32_t r : roots_) {
        // An empty pool gives no item for any root, so the loop ends at once.
        if (m == 0) break;
        if (contains_sorted(leaf.node.path_columns, r)) continue;
        std::vector<std::size_t> compatible;
        std::vector<std::int64_t> compatible_columns;
        // compatible holds pool positions whose owners do not conflict with the root's.
        // compatible_columns holds the same positions as int64, the form nested.score takes.
        for (std::size_t j = 0; j < m; ++j) {
            if (owners_conflict(pool.children[j].owners, owners_of(r))) continue;
            compatible.push_back(j);
            compatible_columns.push_back(static_cast<std::int64_t>(j));
        }
        if (compatible.empty()) continue;
        const std::vector<double> values = column_values(r, G);
        const std::vector<double> thresholds =
            rpte_core::candidate_thresholds(values, params_.max_root_thresholds);
        // One split_rows per root sets up every threshold's branch counts. leaf.y_grow lives in
        // the context, so it outlives count_children as required.
        nested.split_rows(values.data(), static_cast<std::int64_t>(n_grow), thresholds,
                          leaf.y_grow.data());
        // Children are counted at most once per root, and only when the first threshold reaches
        // the shared scoring. The counts cover all m pool columns, and the compatible subset is
        // chosen at scoring time.
        bool counted = false;
        std::vector<std::uint8_t> compatible_bits;  // for the per-branch children
        for (std::size_t k = 0; k < thresholds.size(); ++k) {
            const std::int64_t ones = nested.ones(k);
            const std::int64_t zeros = static_cast<std::int64_t>(n_grow) - ones;
            // Each branch is split again into two cells of at least msl rows, so each branch needs
            // 2 * msl rows. Example: msl 5, 30 rows and 9 going right skip this threshold.
            if (std::min(ones, zeros) < 2 * msl) continue;
            GrowCandidateItem item;
            item.root_column = r;
            item.root_threshold = thresholds[k];
            item.source_features = owners_of(r);
            item.operation = -1;
            // Shared mode gives both branches the same child: the one best over the root bit x
            // child bit cells.
            if (shared) {
                // The pool's bits are 0 or 1 (child_bit_values).
                if (!counted) nested.count_children(pool.bits.data(), static_cast<std::int64_t>(m));
                counted = true;
                // Only the best child is kept: the others need no exact gain.
                nested.score(k, compatible_columns.data(),
                             static_cast<std::int64_t>(compatible.size()), msl,
                             rpte_core::KeepBest{1, &leaf.count_log2}, scratch, scores);
                const std::int64_t best = first_best_finite(scores);
                if (best < 0) continue;
                item.score = scores[static_cast<std::size_t>(best)];
                item.left_child = pool.children[compatible[static_cast<std::size_t>(best)]];
                item.right_child = item.left_child;
            } else {
                // Per-branch mode recomputes the root bits with goes_right for this threshold.
                for (std::size_t i = 0; i < n_grow; ++i)
                    root_bits[i] = goes_right(values[i], thresholds[k]) ? 1 : 0;
                // The compatible columns are gathered once per root and reused for every threshold
                // of that root.
                if (compatible_bits.empty())
                    compatible_bits = gather_columns(pool.bits, n_grow, m, compatible);
                if (!branch_children(leaf, pool, root_bits, compatible, compatible_bits, item))
                    continue;
            }
            items.push_back(std::move(item));
        }
    }
}

// The best child of each branch of a root split and the 4-cell grow gain of
// the pair; false when a branch has no usable child or a cell is too small.
bool TreeBuilder::branch_children(const LookaheadLeaf& leaf, const ChildPool& pool,
                                  const std::vector<std::uint8_t>& root_bits,
                                  const std::vector<std::size_t>& compatible,
                                  const std::vector<std::uint8_t>& compatible_bits,
                                  GrowCandidateItem& item) const {
    // left uses the rows with root bit 0 and right those with root bit 1, matching the cell codes
    // built below. Each returns a position into `compatible`, or a negative value when the branch
    // has no usable child.
    const std::size_t n_grow = root_bits.size();
    const std::size_t m = pool.children.size();
    const auto p = static_cast<std::int64_t>(compatible.size());
    const std::int64_t msl = leaf.min_samples_leaf;
    const auto left = rpte_core::best_branch_child(root_bits.data(), compatible_bits.data(),
                                                   static_cast<std::int64_t>(n_grow), p,
                                                   leaf.y_grow.data(), false, msl);
    const auto right = rpte_core::best_branch_child(root_bits.data(), compatible_bits.data(),
                                                    static_cast<std::int64_t>(n_grow), p,
                                                    leaf.y_grow.data(), true, msl);
    if (left.first < 0 || right.first < 0) return false;
    const std::size_t lj = compatible[static_cast<std::size_t>(left.first)];
    const std::size_t rj = compatible[static_cast<std::size_t>(right.first)];
    // Cell codes are as in four_cell_codes: a 0 root bit takes the left child's bit, and a 1 root
    // bit takes two plus the right child's bit.
    std::vector<std::int64_t> cells(n_grow);
    for (std::size_t i = 0; i < n_grow; ++i)
        cells[i] = root_bits[i] ? 2 + pool.bits[i * m + rj] : pool.bits[i * m + lj];
    // The separate best children can still leave one of the four grow cells under msl rows; such a
    // pair is rejected.
    if (!every_cell_holds(cells, 4, msl)) return false;
    item.score = rpte_core::partition_ig_bits(cells, leaf.y_grow);
    item.left_child = pool.children[lj];
    item.right_child = pool.children[rj];
    return true;
}

// Stage 2: roots made from pairs of raw features, searched in parallel; each
// keeps its best child whose owners do not meet the pair's.
void TreeBuilder::add_raw_pair_root_items(const LookaheadLeaf& leaf, const ChildPool& pool,
                                          const PairColumns& pairs,
                                          std::vector<GrowCandidateItem>& items) const {
    // This is the same guard as in pair_columns, so pairs.thresholds is filled whenever the search
    // runs.
    if (!params_.raw_pair_fallback || leaf.usable.size() < 2) return;
    rpte_core::RawPairSearchInputs search = pair_search_inputs(leaf, pairs);
    // The search scores the pool's children under each pair root and reuses the thresholds already
    // computed in pair_columns.
    search.Cg_pool = pool.bits.data();
    search.m = static_cast<std::int64_t>(pool.children.size());
    search.known = &pairs.thresholds;
    const rpte_core::PairSearchResult found = rpte_core::raw_pair_root_search_core(search);
    // found.a_idx and found.b_idx are positions in leaf.usable, matching raw_col_positions.
    for (std::size_t k = 0; k < found.a_idx.size(); ++k) {
        const UsableRaw& a = leaf.usable[static_cast<std::size_t>(found.a_idx[k])];
        const UsableRaw& b = leaf.usable[static_cast<std::size_t>(found.b_idx[k])];
        const std::vector<std::int32_t> owners =
            owners_union(owners_of(a.column), owners_of(b.column));
        // The kept child positions are tried in the order the search gives. Negative entries are
        // skipped, and the first child whose owners do not conflict with the pair's owners is
        // chosen. A root with no such child yields no item.
        const auto& kept = found.child_positions[k];
        std::int64_t chosen = -1;
        for (std::size_t s = 0; s < kept.size(); ++s) {
            if (kept[s] < 0) continue;
            if (!owners_conflict(pool.children[static_cast<std::size_t>(kept[s])].owners, owners)) {
                chosen = static_cast<std::int64_t>(s);
                break;
            }
        }
        if (chosen < 0) continue;
        GrowCandidateItem item;
        item.score = found.child_scores[k][static_cast<std::size_t>(chosen)];
        // Pair roots carry root_column -1. In the final tie-break they therefore come ahead of any
        // root with a non-negative column.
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

std::optional<Candidate> TreeBuilder::evaluate_lookahead_items(
    const LookaheadLeaf& leaf, std::int32_t leaf_id, const std::vector<GrowCandidateItem>& items,
    const ChildPool& pool) const {
    const TreeNodeData& node = leaf.node;
    const auto& P = node.probe_rows;
    const std::int64_t n = static_cast<std::int64_t>(P.size());
    // Everything below is judged on the probe rows, held apart from the grow rows that chose the
    // items.
    const std::vector<std::int8_t> y_probe = labels_on(P);
    const bool test = params_.use_statistical_acceptance;
    // E = 2 n ln 2 turns a gain in bits into a likelihood-ratio statistic, so T2 and T3 are
    // chi-square critical values expressed as gains in bits. Example: with 100 probe rows and a
    // corrected alpha of 0.05, E ≈ 138.6 and T2 ≈ 5.991 / 138.6 ≈ 0.043 bits. max(n, 1) keeps E
    // non-zero when there are no probe rows.
    const double E = static_cast<double>(std::max<std::int64_t>(n, 1)) * 2.0 * kLn2;
    const auto min_probe = static_cast<std::int64_t>(params_.min_probe_leaf);

    double T3 = 0.0, T2 = 0.0;
    if (test) {
        // Alpha is corrected for the number of ranked items. The degrees of freedom follow the
        // cell counts: 3 for a four-cell partition of two classes, and 2 for four cells over the
        // root's two.
        const double alpha =
            corrected_alpha(params_.significance_alpha, static_cast<std::int64_t>(items.size()));
        T3 = chi2::isf(alpha, 3) / E;
        T2 = chi2::isf(alpha, 2) / E;
    }
    // The third level adds three levels below this leaf. Example: at depth 5 it needs max_depth of
    // at least 8.
    const bool third_level_allowed =
        params_.aug_child_enabled && static_cast<std::int64_t>(node.depth) + 3 <= params_.max_depth;
    // Only the best-scored items, up to lookahead_beam_width of them and at least one, are judged
    // on probe rows.
    const std::size_t beam =
        std::min(items.size(), static_cast<std::size_t>(std::max(params_.lookahead_beam_width, 1)));

    // The items are judged on all threads, each into its own slot; the best
    // is then chosen in beam order, as a serial loop would.
    std::vector<std::optional<Candidate>> judged(beam);
    // Each task writes only its own slot, so running in parallel changes no result.
    parallel_for(static_cast<std::int64_t>(beam), LoopOptions{beam > 1, Schedule::dynamic, 1},
                 [&](std::int64_t index, int) {
                     const GrowCandidateItem& item = items[static_cast<std::size_t>(index)];
                     TwoLevelProbe probe;
                     const std::vector<std::uint8_t> root_probe = root_bit_values(item, P);
                     probe.codes4 =
                         four_cell_codes(root_probe, child_bit_values(item.left_child, P),
                                         child_bit_values(item.right_child, P));
                     // An item with any probe cell under min_probe_leaf is dropped entirely,
                     // without trying its third level.
                     if (!every_cell_holds(probe.codes4, 4, min_probe)) return;
                     probe.g2 = rpte_core::partition_ig_bits(probe.codes4, y_probe);
                     probe.g1 = rpte_core::partition_ig_bits(as_codes(root_probe), y_probe);
                     const double g1 = probe.g1;
                     const double g2 = probe.g2;
                     // The split must reach the minimum probe gain and beat the root-only split by
                     // the minimum increment. Under testing, the increment must pass the df 2
                     // bound and the whole four-cell gain the df 3 bound.
                     probe.accept = g2 >= params_.lookahead_min_probe_ig &&
                                    g2 - g1 >= params_.lookahead_min_increment &&
                                    (!test || (g2 - g1 >= T2 && g2 >= T3));

                     // The third level is tried even when the two-level split fails, because it
                     // may be accepted on its own.
                     const ThirdLevel third = third_level_allowed
                                                  ? third_level(leaf, item, pool, probe, y_probe, E)
                                                  : ThirdLevel{};
                     if (!probe.accept && !third.accept) return;
                     judged[static_cast<std::size_t>(index)] =
                         lookahead_from_item(node, leaf_id, item, probe, third);
                 });

    // The ranking is by higher probe gain, then higher grow gain, then smaller root column. On a
    // full tie the strict comparison keeps the earlier beam item.
    std::optional<Candidate> best;
    for (std::optional<Candidate>& c : judged) {
        if (!c) continue;
        const bool better =
            !best || c->probe_gain > best->probe_gain ||
            (c->probe_gain == best->probe_gain &&
             (c->grow_gain > best->grow_gain ||
              (c->grow_gain == best->grow_gain && c->root_column < best->root_column)));
        if (better) best = std::move(c);
    }
    return best;
}

// The third level of one item: the pool child (owners apart from the
// item's) that best splits the four grow cells further, shared by all four,
// accepted on the probe rows over the two-level split or on its own.
TreeBuilder::ThirdLevel TreeBuilder::third_level(const LookaheadLeaf& leaf,
                                                 const GrowCandidateItem& item,
                                                 const ChildPool& pool, const TwoLevelProbe& probe,
                                                 const std::vector<std::int8_t>& y_probe,
                                                 double scale) const {
    const auto& G = leaf.node.grow_rows;
    const auto& P = leaf.node.probe_rows;
    const std::size_t n_grow = G.size();
    const std::size_t m = pool.children.size();
    const bool test = params_.use_statistical_acceptance;
    const auto min_probe = static_cast<std::int64_t>(params_.min_probe_leaf);
    ThirdLevel third;
    // The grandchild is chosen on the grow rows, under the item's own four cells.
    const std::vector<std::int64_t> codes4_grow =
        four_cell_codes(root_bit_values(item, G), child_bit_values(item.left_child, G),
                        child_bit_values(item.right_child, G));
    // The grandchild's owners must conflict with none of those of the root and both children.
    const std::vector<std::int32_t> owners = owners_union(
        owners_union(item.source_features, item.left_child.owners), item.right_child.owners);
    std::vector<std::int64_t> compatible;
    for (std::size_t j = 0; j < m; ++j)
        if (!owners_conflict(pool.children[j].owners, owners))
            compatible.push_back(static_cast<std::int64_t>(j));
    if (compatible.empty()) return third;

    // The scores of shared_extension_scores on the compatible columns; only
    // the best one is kept, so only it and its near ties get exact gains.
    rpte_core::ChildBitCounts counts;
    rpte_core::CellScratch scratch;
    std::vector<double> scores;
    // Scoring keeps one column, so only the best column and its near ties get exact gains.
    rpte_core::extension_kept_scores(
        codes4_grow.data(), 4, pool.bits.data(), static_cast<std::int64_t>(n_grow),
        static_cast<std::int64_t>(m), compatible.data(),
        static_cast<std::int64_t>(compatible.size()), leaf.y_grow.data(), leaf.min_samples_leaf,
        rpte_core::KeepBest{1, &leaf.count_log2}, counts, scratch, scores);
    const std::int64_t chosen = first_best_finite(scores);
    if (chosen < 0) return third;

    const ChildDescriptor& child =
        pool.children[static_cast<std::size_t>(compatible[static_cast<std::size_t>(chosen)])];
    const std::vector<std::uint8_t> g_probe = child_bit_values(child, P);
    // Each four-cell code is split by the grandchild bit. Example: code 3 with bit 1 gives 7.
    std::vector<std::int64_t> codes8(probe.codes4.size());
    for (std::size_t i = 0; i < probe.codes4.size(); ++i)
        codes8[i] = 2 * probe.codes4[i] + (g_probe[i] ? 1 : 0);
    // All eight probe cells must hold min_probe_leaf rows.
    if (!every_cell_holds(codes8, 8, min_probe)) return third;
    third.gain = rpte_core::partition_ig_bits(codes8, y_probe);
    const double g3 = third.gain;
    const double g2 = probe.g2;
    // Alpha is corrected here for the number of compatible children the grandchild was chosen
    // from.
    const double alpha3 =
        corrected_alpha(params_.significance_alpha, static_cast<std::int64_t>(compatible.size()));
    // On top of an accepted two-level split, the gain over it is tested with 4 degrees of freedom
    // (eight cells against four). Otherwise the eight-cell gain must stand alone, tested with 7
    // degrees of freedom against no split. Both tests divide by the same probe scale E.
    if (probe.accept)
        third.accept = g3 - g2 >= params_.lookahead_min_increment &&
                       (!test || g3 - g2 >= chi2::isf(alpha3, 4) / scale);
    else
        third.accept =
            g3 >= params_.lookahead_min_probe_ig && (!test || g3 >= chi2::isf(alpha3, 7) / scale);
    if (third.accept) third.grandchild = child;
    return third;
}

// The candidate of an accepted item: three leaves, or seven with the third level.
Candidate TreeBuilder::lookahead_from_item(const TreeNodeData& node, std::int32_t leaf_id,
                                           const GrowCandidateItem& item,
                                           const TwoLevelProbe& probe,
                                           const ThirdLevel& third) const {
    const std::int64_t n = static_cast<std::int64_t>(node.probe_rows.size());
    const bool accept3 = third.accept;
    Candidate c;
    c.kind = "lookahead";
    c.leaf_id = leaf_id;
    c.leaf_depth = node.depth;
    c.grow_gain = item.score;
    // The reported probe gain is the eight-cell gain whenever the third level is accepted, even
    // when the two-level split itself was not.
    c.probe_gain = accept3 ? third.gain : probe.g2;
    // The gain is weighted by this leaf's share of all probe rows; max(…, 1) avoids division by
    // zero.
    c.weighted_probe_gain = c.probe_gain * static_cast<double>(n) /
                            static_cast<double>(std::max<std::int32_t>(probe_total_, 1));
    // Replacing one leaf by four adds 3 leaves, and replacing it by eight adds 7.
    c.leaves_added = accept3 ? 7 : 3;
    c.root_column = item.root_column;
    c.root_threshold = item.root_threshold;
    c.source_features = item.source_features;
    c.operation = item.operation;
    c.root_is_pair = item.root_is_pair;
    // root_spec is filled for every item; for a non-pair root it holds the item's defaults
    // (indices -1, operation -1).
    c.root_spec.a_idx = item.a_idx;
    c.root_spec.b_idx = item.b_idx;
    c.root_spec.op = item.operation;
    c.root_spec.a_threshold = item.a_threshold;
    c.root_spec.b_threshold = item.b_threshold;
    c.root_spec.is_binarized = item.is_binarized;
    c.root_spec.owners = item.source_features;
    c.left_child = item.left_child;
    c.right_child = item.right_child;
    c.grandchild = third.grandchild;
    c.root_probe_gain = probe.g1;
    c.statistically_significant = true;
    if (params_.use_statistical_acceptance) {
        // The statistic is the same 2 n ln 2 scaling of the gain as in evaluate_lookahead_items,
        // passed to chi2_p_value with the degrees-of-freedom value given for the accepted depth.
        const double g = 2.0 * static_cast<double>(n) * c.probe_gain * kLn2;
        c.significance_p_value = chi2_p_value(g, accept3 ? 3.5 : 1.5);
    }
    return c;
}

}  // namespace vormik::rpte
