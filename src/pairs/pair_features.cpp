/*
 * Builds standardised pair features from two columns per feature, ranks columns by interaction
 * information with their best partner, and picks a quantile bin count per column that takes
 * declared partners into account. The transform groups the requested features by their (left,
 * right) column pair, so each pair's arithmetic runs once per row, and then hands the results to
 * every feature in the group. Both selections quantile-code columns through code_column and score
 * pairs with JointRows, which keeps only rows where both codes and the label are valid. Call
 * validate_pair_transform before transform_pair_features_cpp, because the transform indexes the
 * columns and its four-slot op arrays without checks.
 */
#include "pairs/pair_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

#include "core/numeric_order.hpp"
#include "core/random.hpp"
#include "pairs/pair_candidates.hpp"
#include "pairs/pair_information.hpp"

namespace vormik {
namespace {

// ---------------------------------------------------------------------------
// Transform.

struct FeatureGroup {
    std::int64_t left = 0;
    std::int64_t right = 0;
    // Indices into the request of every feature on this column pair, kept in request order.
    std::vector<std::size_t> features;
    // needs[op] is set when any feature of the group uses that op code, so the transform skips
    // products and sums that nobody asked for.
    bool needs[4] = {false, false, false, false};
};

// Groups features by their ordered (left, right) pair, so (1, 2) and (2, 1) form separate groups.
// The map gives each new pair the next group number, so groups come out in first-seen order. Op
// codes index needs directly, so they must already be validated to 0..3.
std::vector<FeatureGroup> group_features(const PairFeatureRequest& request) {
    std::vector<FeatureGroup> groups;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> number_of;
    for (std::size_t k = 0; k < request.count; ++k) {
        const auto key = std::make_pair(request.left[k], request.right[k]);
        auto found = number_of.find(key);
        if (found == number_of.end()) {
            found = number_of.emplace(key, groups.size()).first;
            groups.push_back(FeatureGroup{key.first, key.second, {}, {}});
        }
        FeatureGroup& group = groups[found->second];
        group.features.push_back(k);
        group.needs[request.op_codes[k]] = true;
    }
    return groups;
}

// ---------------------------------------------------------------------------
// Column codes shared by the selections.

// Column j of the row-major matrix with non-finite values as NaN.
std::vector<double> column_values(const double* X, std::int64_t n, std::int64_t p, std::int64_t j) {
    std::vector<double> values(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        // Row-major layout: row r starts at r * p.
        const double v = X[r * p + j];
        values[static_cast<std::size_t>(r)] =
            std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
    }
    return values;
}

// The quantile codes of one column, its code count (at least 1, from code_count) and its marginal
// information gain over the rows with a valid code and label.
struct CodedColumn {
    std::vector<std::int32_t> codes;
    std::int64_t n_codes = 1;
    double marginal_ig = 0.0;
};

// Column j coded with the given bin count. Non-finite entries get code -1, and the marginal gain
// skips them.
CodedColumn code_column(const double* X, std::int64_t n, std::int64_t p, std::int64_t j,
                        std::int64_t bins, const PairLabels& labels) {
    CodedColumn out;
    out.codes = continuous_to_quantile_codes_fixed(column_values(X, n, p, j), bins);
    out.n_codes = code_count(out.codes);
    out.marginal_ig = marginal_ig_skip_missing(out.codes.data(), labels.labels.data(), n,
                                               labels.n_classes, out.n_codes);
    return out;
}

// Rows where both codes are valid and the label is in range, as joint keys
// (code_a * n_codes_b + code_b) with their labels; also the single-column
// codes of those rows when `singles` is set.
struct JointRows {
    std::vector<std::int64_t> joint, keys_a, keys_b;
    std::vector<std::int32_t> labels;
    std::vector<std::int64_t> class_counts;

    // Rebuilds every vector from scratch, so one JointRows can serve pair after pair without
    // reallocating. Example: with b.n_codes 4, ca 2 and cb 1 give joint key 9. Keys stay below
    // a.n_codes * b.n_codes, which callers pass as the key space.
    void fill(const CodedColumn& a, const CodedColumn& b, const PairLabels& pl, bool singles) {
        joint.clear();
        keys_a.clear();
        keys_b.clear();
        labels.clear();
        class_counts.assign(static_cast<std::size_t>(pl.n_classes), 0);
        const std::size_t n = pl.labels.size();
        for (std::size_t r = 0; r < n; ++r) {
            const std::int32_t label = pl.labels[r];
            const std::int32_t ca = a.codes[r];
            const std::int32_t cb = b.codes[r];
            // A row with a negative compact label, or with a code out of range (including -1 for
            // non-finite values), is dropped from every vector and from class_counts alike.
            if (label < 0 || ca < 0 || ca >= a.n_codes || cb < 0 || cb >= b.n_codes) continue;
            joint.push_back(std::int64_t{ca} * b.n_codes + cb);
            // The single-column keys are only filled when a caller needs per-column entropies over
            // the same surviving rows.
            if (singles) {
                keys_a.push_back(ca);
                keys_b.push_back(cb);
            }
            labels.push_back(label);
            ++class_counts[static_cast<std::size_t>(label)];
        }
    }

    std::int64_t size() const { return static_cast<std::int64_t>(labels.size()); }

    // Label entropy over the kept rows only; it is the baseline the conditional entropies are
    // subtracted from.
    double entropy() const {
        return entropy_bits_from_counts(class_counts.data(), class_counts.size(), size());
    }

    // Conditional entropy of the kept labels given one key vector, weighted by the kept row count,
    // so it is on the same footing as entropy().
    double conditional(const std::vector<std::int64_t>& keys, std::int64_t key_space,
                       std::int32_t n_classes) const {
        return conditional_entropy_of_keys(keys.data(), labels.data(), labels.size(), key_space,
                                           n_classes, size());
    }
};

}  // namespace

// ---------------------------------------------------------------------------

void validate_pair_transform(const PairFeatureRequest& request, std::int64_t p) {
    // Checks features in request order and throws on the first bad one.
    for (std::size_t k = 0; k < request.count; ++k) {
        if (request.left[k] < 0 || request.left[k] >= p || request.right[k] < 0 ||
            request.right[k] >= p)
            throw std::out_of_range("Pair index out of bounds.");
        if (request.op_codes[k] < 0 || request.op_codes[k] > 3)
            throw std::invalid_argument("Unknown augmented pair op code.");
    }
}

// Fills out row by row. For each row, each group reads its two cells once and computes only the
// ops it needs. Nothing is written when there are no features or no rows.
void transform_pair_features_cpp(const double* X, std::int64_t n, std::int64_t p,
                                 const PairFeatureRequest& request, float* out) {
    const std::size_t m = request.count;
    if (m == 0 || n <= 0) return;
    const std::vector<FeatureGroup> groups = group_features(request);
    std::vector<double> scale(m), unavailable(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double s = request.scales[k];
        // A zero or non-finite scale becomes 1, so the standardising division never divides by
        // zero.
        scale[k] = std::isfinite(s) && s != 0.0 ? s : 1.0;
        const double ref = request.reference_values[k];
        const double mean = request.means[k];
        // Fallback for an op that cannot be computed: the reference value, else the mean (which
        // standardises to 0), else 0.
        unavailable[k] = std::isfinite(ref) ? ref : (std::isfinite(mean) ? mean : 0.0);
    }
    const std::size_t cols = static_cast<std::size_t>(p);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const double* row = X + i * cols;
        float* out_row = out + i * m;
        for (const FeatureGroup& group : groups) {
            const double x = row[group.left];
            const double z = row[group.right];
            double value[4] = {0.0, 0.0, 0.0, 0.0};
            bool available[4] = {false, false, false, false};
            // A non-finite input makes every op of the group unavailable for this row.
            if (std::isfinite(x) && std::isfinite(z)) {
                if (group.needs[kPairProduct]) {
                    const double product = x * z;
                    // An overflow to infinity, e.g. 1e200 * 1e200, counts as unavailable and takes
                    // the fallback value.
                    if (std::isfinite(product)) {
                        value[kPairProduct] = product;
                        available[kPairProduct] = true;
                    }
                }
                const double diff = x - z;
                // One difference serves both difference ops; availability still follows needs.
                if (std::isfinite(std::fabs(diff))) {
                    value[kPairAbsDifference] = std::fabs(diff);
                    available[kPairAbsDifference] = group.needs[kPairAbsDifference];
                    value[kPairSignedDifference] = diff;
                    available[kPairSignedDifference] = group.needs[kPairSignedDifference];
                }
                if (group.needs[kPairSum]) {
                    const double sum = x + z;
                    if (std::isfinite(sum)) {
                        value[kPairSum] = sum;
                        available[kPairSum] = true;
                    }
                }
            }
            for (const std::size_t k : group.features) {
                const std::int64_t op = request.op_codes[k];
                // Example: mean 2, scale 4 and product 10 give (10 - 2) / 4 = 2. An unavailable
                // value with reference 6 gives 1.
                const double v = available[op] ? value[op] : unavailable[k];
                // Standardised in double and only then narrowed to float.
                out_row[k] = static_cast<float>((v - request.means[k]) / scale[k]);
            }
        }
    }
}

// Returns 0..p-1 in order unless 0 < limit < p. In that case a shuffle with a fixed seed makes the
// same p and limit always give the same pool. A negative p gives an empty pool.
std::vector<std::int64_t> interaction_partner_pool(std::int64_t p, std::int64_t limit) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(p, 0)));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (!(limit > 0 && limit < p)) return order;
    std::mt19937 engine(0);
    shuffle_with_engine(order.data(), order.size(), engine);
    order.resize(static_cast<std::size_t>(limit));
    return order;
}

// Scores each column by its best pairwise interaction information I(A,B;Y) - I(A;Y) - I(B;Y) over
// 4-bin quantile codes. Only pairs with at least one column in the partner pool are scored.
// Returns the top min(p, aug_feature_size) columns.
std::vector<InteractionSelection> select_interaction_information_cpp(
    const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p,
    const std::vector<std::string>& col_names, std::int64_t aug_feature_size,
    std::int64_t partner_limit) {
    const PairLabels labels =
        pair_class_labels(y, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    const std::int64_t K = std::min(p, aug_feature_size);
    // The labels are checked above before this test, so a label beyond the 32-bit range throws
    // even when nothing is ranked.
    if (K <= 0 || n <= 0 || p <= 0) return {};
    const std::size_t cols = static_cast<std::size_t>(p);
    const std::int32_t k = labels.n_classes;

    // Label entropy over the rows with a label in range.
    std::vector<std::int64_t> class_counts(static_cast<std::size_t>(k), 0);
    std::int64_t n_lab = 0;
    for (const std::int32_t label : labels.labels)
        if (label >= 0) {
            ++class_counts[static_cast<std::size_t>(label)];
            ++n_lab;
        }
    const double hy = entropy_bits_from_counts(class_counts.data(), class_counts.size(), n_lab);

    std::vector<CodedColumn> coded(cols);
    // complete[j] holds when every labelled row has a valid code in column j. Pairs of complete
    // columns then keep exactly the labelled rows, so hy and the cached marginal gains apply to
    // them unchanged.
    std::vector<bool> complete(cols, true);
    for (std::size_t j = 0; j < cols; ++j) {
        coded[j] = code_column(X, n, p, static_cast<std::int64_t>(j), 4, labels);
        for (std::size_t r = 0; r < labels.labels.size(); ++r)
            if (labels.labels[r] >= 0 &&
                (coded[j].codes[r] < 0 || coded[j].codes[r] >= coded[j].n_codes)) {
                complete[j] = false;
                break;
            }
    }

    std::vector<bool> in_pool(cols, false);
    for (const std::int64_t j : interaction_partner_pool(p, partner_limit))
        in_pool[static_cast<std::size_t>(j)] = true;

    std::vector<double> score(cols, 0.0);
    std::vector<std::int64_t> partner(cols, -1);
    JointRows rows;
    for (std::size_t a = 0; a + 1 < cols; ++a) {
        for (std::size_t b = a + 1; b < cols; ++b) {
            if (!in_pool[a] && !in_pool[b]) continue;
            const std::int64_t space = coded[a].n_codes * coded[b].n_codes;
            double ii;
            if (complete[a] && complete[b]) {
                // marginal_ig_skip_missing returns 0 under these same conditions (fewer than 3
                // rows or zero entropy), so such pairs are skipped.
                if (hy <= 0.0 || n_lab < 3) continue;
                rows.fill(coded[a], coded[b], labels, false);
                const double ce = rows.conditional(rows.joint, space, k);
                // The joint gain is clamped at 0 but the result is not, so a redundant pair scores
                // below 0 and never beats a column's starting score of 0.
                ii = std::max(hy - ce, 0.0) - coded[a].marginal_ig - coded[b].marginal_ig;
            } else {
                // With missing codes, the kept rows differ from pair to pair, so the label entropy
                // and both single-column gains are recomputed over this pair's rows.
                rows.fill(coded[a], coded[b], labels, true);
                if (rows.size() < 3) continue;
                const double h = rows.entropy();
                if (h <= 0.0) continue;
                const double ce_joint = rows.conditional(rows.joint, space, k);
                const double ce_a = rows.conditional(rows.keys_a, coded[a].n_codes, k);
                const double ce_b = rows.conditional(rows.keys_b, coded[b].n_codes, k);
                ii =
                    std::max(h - ce_joint, 0.0) - std::max(h - ce_a, 0.0) - std::max(h - ce_b, 0.0);
            }
            // The comparison is strict, so only positive scores record a partner, and on ties the
            // earlier pair keeps it. A column with no positive pair keeps score 0 and partner -1.
            if (ii > score[a]) {
                score[a] = ii;
                partner[a] = static_cast<std::int64_t>(b);
            }
            if (ii > score[b]) {
                score[b] = ii;
                partner[b] = static_cast<std::int64_t>(a);
            }
        }
    }

    std::vector<std::size_t> order(cols);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ties in score fall to marginal gain, then to name, then to index, so the ranking is fully
    // determined.
    const auto ranks_before = [&](std::size_t a, std::size_t b) {
        if (score[a] != score[b]) return nan_low_greater(score[a], score[b]);
        if (coded[a].marginal_ig != coded[b].marginal_ig)
            return nan_low_greater(coded[a].marginal_ig, coded[b].marginal_ig);
        if (col_names[a] != col_names[b]) return col_names[a] < col_names[b];
        return a < b;
    };
    const std::size_t wanted = static_cast<std::size_t>(K);
    // partial_sort orders only the first K columns. When every column is wanted, a full sort gives
    // the same prefix.
    if (wanted < cols)
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(wanted),
                          order.end(), ranks_before);
    else
        std::sort(order.begin(), order.end(), ranks_before);

    std::vector<InteractionSelection> out(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        const std::size_t j = order[t];
        out[t] = {static_cast<std::int64_t>(j), score[j], coded[j].marginal_ig, partner[j]};
    }
    return out;
}

// For each column, tries every candidate bin count and scores it by the larger of its marginal
// gain and the best evidence from a declared partner. Then picks the smallest candidate whose
// score comes within a ratio of the best.
std::vector<PairAwareColumn> select_pair_aware_adaptive_bins_cpp(const double* X,
                                                                 const std::int64_t* y,
                                                                 std::int64_t n, std::int64_t p,
                                                                 const PairAwareOptions& options) {
    const PairLabels labels =
        pair_class_labels(y, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    const std::size_t cols = static_cast<std::size_t>(std::max<std::int64_t>(p, 0));
    std::vector<std::int64_t> candidates = options.candidate_bins;
    std::sort(candidates.begin(), candidates.end());
    // Sorted and deduplicated, so each column's candidates ascend and the first qualifying one is
    // the smallest bin count.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (n <= 0 || cols == 0 || candidates.empty()) return {};

    std::vector<std::vector<std::int64_t>> partners(cols);
    for (const auto& [a, b] : options.pair_indices) {
        // Out-of-range pairs and self pairs are ignored. A valid pair lists each column as a
        // partner of the other; a repeated pair lists them twice, which rescores the same pair
        // without changing the result.
        if (a < 0 || b < 0 || a >= p || b >= p || a == b) continue;
        partners[static_cast<std::size_t>(a)].push_back(b);
        partners[static_cast<std::size_t>(b)].push_back(a);
    }

    // Codes, code counts and marginal gains per (column, bin count), computed
    // once per call: every column's codes serve all the columns it partners.
    std::map<std::pair<std::int64_t, std::int64_t>, CodedColumn> memo;
    // std::map keeps its nodes in place on insertion, so the reference held in own stays valid
    // while later calls insert partner codings.
    const auto coded = [&](std::int64_t j, std::int64_t bins) -> const CodedColumn& {
        const auto key = std::make_pair(j, bins);
        auto found = memo.find(key);
        if (found == memo.end())
            found = memo.emplace(key, code_column(X, n, p, j, bins, labels)).first;
        return found->second;
    };

    const std::int64_t max_bins = options.pair_aware_max_bins;
    JointRows rows;
    std::vector<PairAwareColumn> out(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        PairAwareColumn& col = out[j];
        col.has_partners = !partners[j].empty();
        if (col.has_partners)
            for (const std::int64_t b : candidates)
                if (b <= max_bins) col.candidates.push_back(b);
        // A partnered column with no candidate at or below the cap, or a column without partners,
        // tries every candidate.
        if (col.candidates.empty()) col.candidates = candidates;

        double best_evidence = 0.0;
        for (const std::int64_t B : col.candidates) {
            const CodedColumn& own = coded(static_cast<std::int64_t>(j), B);
            const double marginal = own.marginal_ig;
            double evidence = 0.0;
            std::int64_t candidate_partner = -1;
            std::int64_t candidate_partner_bins = 0;
            for (const std::int64_t q : partners[j]) {
                // Partners are coded with the candidate count capped at pair_aware_max_bins.
                // partner_bins records the codes the partner actually got, which may be fewer.
                const std::int64_t bins_q = std::min(max_bins, B);
                const CodedColumn& other = coded(q, bins_q);
                rows.fill(own, other, labels, false);
                double joint_gain = 0.0;
                if (rows.size() >= 3) {
                    const double h = rows.entropy();
                    if (h > 0.0)
                        joint_gain =
                            std::max(h - rows.conditional(rows.joint, own.n_codes * other.n_codes,
                                                          labels.n_classes),
                                     0.0);
                }
                // Evidence is the larger of the gain the partner adds beyond its own marginal and
                // the joint gain capped by the larger marginal, and never below 0. Example: joint
                // 0.5, own 0.1 and partner 0.2 give max(0.3, min(0.2, 0.5)) = 0.3.
                const double e =
                    std::max(std::max(joint_gain - other.marginal_ig, 0.0),
                             std::min(std::max(marginal, other.marginal_ig), joint_gain));
                if (e > evidence) {
                    evidence = e;
                    candidate_partner = q;
                    candidate_partner_bins = other.n_codes;
                }
            }
            col.marginal_scores.push_back(marginal);
            // A candidate's score never falls below its marginal gain.
            col.scores.push_back(std::max(marginal, evidence));
            // best_partner follows the candidate with the strictly largest evidence, which need
            // not be the candidate finally chosen.
            if (evidence > best_evidence) {
                best_evidence = evidence;
                col.best_partner = candidate_partner;
                col.partner_bins = candidate_partner_bins;
            }
        }

        const std::size_t tried = col.candidates.size();
        std::size_t best_at = 0;
        // best_at is the first maximum, i.e. the smallest bin count among ties.
        for (std::size_t t = 1; t < tried; ++t)
            if (col.scores[t] > col.scores[best_at]) best_at = t;
        col.best_score = col.scores[best_at];
        std::size_t chosen_at = 0;
        // With a best score of 0 or less, the smallest candidate is kept.
        if (col.best_score > 0.0) {
            const double factor = col.has_partners
                                      ? options.pair_aware_threshold_ratio
                                      : std::max(1.0 - options.min_marginal_gain_ratio, 0.0);
            // qualifying stays at tried only if no score reaches the threshold, which needs a
            // factor above 1; the best candidate is used then. Example: scores 0.10, 0.18, 0.20
            // with factor 0.9 give threshold 0.18, so the second candidate is chosen.
            std::size_t qualifying = tried;
            for (std::size_t t = 0; t < tried; ++t)
                if (col.scores[t] >= factor * col.best_score) {
                    qualifying = t;
                    break;
                }
            const bool usable = qualifying < tried && col.candidates[qualifying] >= 0;
            chosen_at = usable ? qualifying : best_at;
        }
        col.chosen_b = col.candidates[chosen_at];
        col.score = col.scores[chosen_at];
    }
    return out;
}

}  // namespace vormik
