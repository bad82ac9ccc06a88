// Information gains and the top-K pool of the fused L=1 paths. Classes are
// the ranks of the labels present (see LabelFacts): the gains depend only on
// the non-empty class counts in label order, so they equal those over the
// label values themselves.
#include <algorithm>
#include <cmath>
#include <limits>

#include "adaptive/l1_scoring.hpp"
#include "mining/pattern_pool.hpp"
#include "transactions/binning.hpp"

namespace vormik {

// Joins a column name and a category with an underscore, so "color" and "red" give "color_red".
std::string l1_dummy_name(const std::string& a, const std::string& b) { return a + "_" + b; }

// The gain is E minus the support-weighted entropies of the inside and outside groups. For
// example, with totals {2,2}, n=4, in_counts {2,0} and support 2: E=ln2, F=0, the rest {0,2} gives
// R=0, so the gain is ln2 ≈ 0.693.
double l1_ig_scratch(const std::vector<std::int64_t>& class_totals, const std::int64_t* in_counts,
                     std::int64_t support, std::int64_t n, std::size_t n_cls,
                     std::vector<std::int64_t>& scratch) {
    // With no rest rows the split is undefined, and also n=0 with support 0 stops here before
    // dividing by nd. The NaN makes any later `ig > G` test false.
    if (support == n) return std::numeric_limits<double>::quiet_NaN();
    scratch.resize(n_cls);
    // Counts outside the item are the class totals minus the item's own counts, so in_counts must
    // not exceed class_totals.
    for (std::size_t k = 0; k < n_cls; ++k) scratch[k] = class_totals[k] - in_counts[k];
    const double E = n > 0 ? entropy_from_counts(class_totals.data(), n_cls, n) : 0.0;
    const double F = support > 0 ? entropy_from_counts(in_counts, n_cls, support) : 0.0;
    const std::int64_t rest = n - support;
    const double R = rest > 0 ? entropy_from_counts(scratch.data(), n_cls, rest) : 0.0;
    const double nd = static_cast<double>(n);
    return E - ((static_cast<double>(support) / nd) * F + (static_cast<double>(rest) / nd) * R);
}

double l1_ig_binary_from_counts(const std::vector<std::int64_t>& class_totals,
                                const std::int64_t* in_counts, std::size_t n_cls, std::int64_t n,
                                std::vector<std::int64_t>& scratch) {
    // With one class or no rows there is nothing to gain, and 0 is returned before any division by
    // n.
    if (n_cls <= 1 || n <= 0) return 0.0;
    std::int64_t s = 0;
    // The masked size is summed from the counts, so rows whose label fell outside the classes are
    // not part of it.
    for (std::size_t k = 0; k < n_cls; ++k) s += in_counts[k];
    // When one side is empty, this returns 0, not the NaN that l1_ig_scratch gives.
    if (s <= 0 || s >= n) return 0.0;
    scratch.resize(n_cls);
    for (std::size_t k = 0; k < n_cls; ++k) scratch[k] = class_totals[k] - in_counts[k];
    const double E = entropy_from_counts(class_totals.data(), n_cls, n);
    const double F = entropy_from_counts(in_counts, n_cls, s);
    const double R = entropy_from_counts(scratch.data(), n_cls, n - s);
    const double nd = static_cast<double>(n);
    // The clamp absorbs small negative results from floating-point rounding.
    return std::max(
        0.0, E - ((static_cast<double>(s) / nd) * F + (static_cast<double>(n - s) / nd) * R));
}

double l1_ig_binary_indicator(const std::vector<std::int32_t>& labels,
                              const std::vector<std::int64_t>& class_totals, std::size_t n_cls,
                              const std::vector<std::uint8_t>& mask) {
    if (n_cls <= 1 || labels.empty()) return 0.0;
    std::vector<std::int64_t> in(n_cls, 0);
    // Only rows covered by both vectors are counted, while n stays labels.size(). A short mask
    // therefore puts the uncovered tail on the outside.
    const std::size_t rows = std::min(labels.size(), mask.size());
    for (std::size_t i = 0; i < rows; ++i)
        if (mask[i] != 0 && labels[i] >= 0 && static_cast<std::size_t>(labels[i]) < n_cls)
            ++in[static_cast<std::size_t>(labels[i])];
    // A fresh scratch is made per call. Callers scoring many groups can reuse one through
    // l1_ig_binary_from_counts.
    std::vector<std::int64_t> scratch;
    return l1_ig_binary_from_counts(class_totals, in.data(), n_cls,
                                    static_cast<std::int64_t>(labels.size()), scratch);
}

double l1_ig_multicodes(const std::vector<std::int32_t>& codes,
                        const std::vector<std::int32_t>& labels,
                        const std::vector<std::int64_t>& class_totals, std::int64_t n,
                        std::size_t n_cls) {
    if (n <= 0 || n_cls <= 1 || codes.empty()) return 0.0;
    std::int32_t top = -1;
    for (const std::int32_t c : codes) top = std::max(top, c);
    // If every code is negative, no row joins a group and the gain is 0.
    if (top < 0) return 0.0;
    const auto n_codes = static_cast<std::size_t>(top) + 1;
    // The table is code-major: code c's class counts start at c * n_cls. For example, codes
    // {0,2,2} with two classes give n_codes 3 and a table of 6 entries.
    std::vector<std::int64_t> hist(n_codes * n_cls, 0);
    std::vector<std::int64_t> count(n_codes, 0);
    const std::size_t rows = std::min(codes.size(), labels.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int32_t c = codes[i];
        const std::int32_t y = labels[i];
        // Rows skipped here still count in n, so the weights below sum to less than 1.
        if (c < 0 || y < 0 || static_cast<std::size_t>(y) >= n_cls) continue;
        ++count[static_cast<std::size_t>(c)];
        ++hist[static_cast<std::size_t>(c) * n_cls + static_cast<std::size_t>(y)];
    }
    const double nd = static_cast<double>(n);
    double weighted = 0.0;
    for (std::size_t c = 0; c < n_codes; ++c) {
        // Codes with no rows add nothing to the weighted entropy.
        if (count[c] <= 0) continue;
        weighted += (static_cast<double>(count[c]) / nd) *
                    entropy_from_counts(hist.data() + c * n_cls, n_cls, count[c]);
    }
    return std::max(0.0, entropy_from_counts(class_totals.data(), n_cls, n) - weighted);
}

void sort_l1_patterns(std::vector<PatternEntry>& patterns) {
    // Element a precedes b when nan_low_greater(a, b) holds, and follows when it holds the other
    // way. Otherwise the item lists break the tie, so equal utilities still get a fixed order.
    std::sort(patterns.begin(), patterns.end(), [](const PatternEntry& a, const PatternEntry& b) {
        if (nan_low_greater(a.utility, b.utility)) return true;
        if (nan_low_greater(b.utility, a.utility)) return false;
        return a.items < b.items;
    });
}

std::vector<std::string> normalised_column_names(const std::vector<std::string>& names,
                                                 std::size_t p) {
    if (names.size() == p) return names;
    std::vector<std::string> out(
        names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), p)));
    // resize pads with empty strings, which the loop then names. Empty names given within the
    // first p are renamed too, so p=3 with {"a",""} gives {"a","col1","col2"}.
    out.resize(p);
    for (std::size_t j = 0; j < p; ++j)
        if (out[j].empty()) out[j] = "col" + std::to_string(j);
    return out;
}

}  // namespace vormik

namespace vormik {

std::vector<PatternEntry> select_l1_patterns(const L1ItemStats& stats,
                                             const std::vector<std::int64_t>& class_totals,
                                             std::int64_t n, std::size_t n_cls, std::int32_t K,
                                             double G) {
    // Item ids start at 1, so item x reads index x-1 in every stats vector.
    const std::size_t n_items = stats.riu.size();
    double thr = 0.0;
    if (n_items > 0 && K > 0) {
        std::vector<double> sorted(stats.riu);
        // thr becomes the K-th RIU in greater-first order, or the last one when there are fewer
        // than K items. For example, RIU {0.5,0.9,0.2} with K=2 gives at=1 and thr=0.5.
        const std::size_t at = std::min(n_items, static_cast<std::size_t>(K)) - 1;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at),
                         sorted.end(), nan_low_greater);
        thr = sorted[at];
    }
    std::vector<std::int32_t> order(n_items);
    for (std::size_t i = 0; i < n_items; ++i) order[i] = static_cast<std::int32_t>(i + 1);
    // Ties go to the smaller id, so the visiting order does not depend on the sort's stability.
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        const double ua = stats.riu[static_cast<std::size_t>(a - 1)];
        const double ub = stats.riu[static_cast<std::size_t>(b - 1)];
        if (nan_low_greater(ua, ub)) return true;
        if (nan_low_greater(ub, ua)) return false;
        return a < b;
    });
    // Starting the pool at thr lets items below the K-th RIU be skipped before their gain is
    // computed.
    UtilityPool pool(K, thr);
    pool.reserve(static_cast<std::uint64_t>(n_items) + 1);
    std::vector<std::int64_t> scratch;
    for (const std::int32_t x : order) {
        const auto at = static_cast<std::size_t>(x - 1);
        const double u = stats.riu[at];
        // The negated test also rejects a NaN utility. The threshold is read from the pool for
        // each item.
        if (!(u > 0) || u < pool.threshold() || stats.support[at] == 0) continue;
        // The item's histogram row starts at at * n_cls in stats.hist, and scratch is reused
        // across items.
        const double ig = l1_ig_scratch(class_totals, stats.hist.data() + at * n_cls,
                                        stats.support[at], n, n_cls, scratch);
        // A NaN gain, from an item covering every row, fails this test.
        if (ig > G) pool.offer({x}, u, ig);
    }
    std::vector<PatternEntry> patterns = pool.release();
    // The final sort fixes the output order as utility descending, then items ascending.
    sort_l1_patterns(patterns);
    return patterns;
}

}  // namespace vormik
