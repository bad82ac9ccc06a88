#include "transactions/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/numeric_order.hpp"

namespace vormik {
namespace {

// Largest snapshot table (boundaries x classes) the one-walk information
// gain keeps; beyond it the candidates are scored one by one.
constexpr std::size_t kMaxSnapshotCells = std::size_t{1} << 22;
// Below this many values a comparison sort beats the radix sort.
constexpr std::size_t kRadixMinSize = 2048;

// -0.0 and 0.0 compare equal; the sorted copy stores both as 0.0 so that the
// edges do not depend on where a sort happened to put each of them.
inline double canonical_zero(double v) { return v + 0.0; }

inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline double value_of_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Sorts keys[0..m) ascending (carrying payload[0..m) along when kPayload),
// using the tmp buffers as second buffers. Only the bits in which the keys
// differ are sorted on: an LSD radix sort (11-bit digits) over at most the 33
// highest of them, then an insertion pass that orders the few keys that
// agree in those bits. Should that pass find much disorder (keys that agree
// in 33 bits but differ below), a comparison sort finishes the job instead.
template <bool kPayload, class P>
void radix_sort_keys(std::uint64_t* keys, std::uint64_t* tmp, P* payload, P* payload_tmp,
                     std::size_t m) {
    auto comparison_sort = [&] {
        if constexpr (kPayload) {
            std::vector<std::pair<std::uint64_t, P>> pairs(m);
            for (std::size_t i = 0; i < m; ++i) pairs[i] = {keys[i], payload[i]};
            std::sort(pairs.begin(), pairs.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < m; ++i) {
                keys[i] = pairs[i].first;
                payload[i] = pairs[i].second;
            }
        } else {
            std::sort(keys, keys + m);
        }
    };
    if (m < kRadixMinSize) {
        comparison_sort();
        return;
    }
    std::uint64_t lo = keys[0], hi = keys[0];
    for (std::size_t i = 1; i < m; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    if (lo == hi) return;
    constexpr int kBits = 11;
    constexpr int kTopBits = 33;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const int varying = 64 - __builtin_clzll(lo ^ hi);
    const int low_bit = std::max(0, varying - kTopBits);
    const int passes = (varying - low_bit + kBits - 1) / kBits;

    std::vector<std::size_t> hist(kBuckets * static_cast<std::size_t>(passes), 0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t key = keys[i] >> low_bit;
        for (int pass = 0; pass < passes; ++pass)
            ++hist[static_cast<std::size_t>(pass) * kBuckets +
                   ((key >> (pass * kBits)) & (kBuckets - 1))];
    }
    std::uint64_t* src = keys;
    std::uint64_t* dst = tmp;
    P* psrc = payload;
    P* pdst = payload_tmp;
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = low_bit + pass * kBits;
        std::size_t* counts = hist.data() + static_cast<std::size_t>(pass) * kBuckets;
        if (counts[(src[0] >> shift) & (kBuckets - 1)] == m) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t c = counts[b];
            counts[b] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t slot = counts[(src[i] >> shift) & (kBuckets - 1)]++;
            dst[slot] = src[i];
            if constexpr (kPayload) pdst[slot] = psrc[i];
        }
        std::swap(src, dst);
        if constexpr (kPayload) std::swap(psrc, pdst);
    }
    if (src != keys) {
        std::copy(src, src + m, keys);
        if constexpr (kPayload) std::copy(psrc, psrc + m, payload);
    }
    if (low_bit == 0) return;

    const std::size_t budget = 8 * m;
    std::size_t moves = 0;
    for (std::size_t i = 1; i < m; ++i) {
        const std::uint64_t key = keys[i];
        if (keys[i - 1] <= key) continue;
        P carried{};
        if constexpr (kPayload) carried = payload[i];
        std::size_t k = i;
        while (k > 0 && keys[k - 1] > key) {
            keys[k] = keys[k - 1];
            if constexpr (kPayload) payload[k] = payload[k - 1];
            --k;
        }
        keys[k] = key;
        if constexpr (kPayload) payload[k] = carried;
        moves += i - k;
        if (moves > budget) {
            comparison_sort();
            return;
        }
    }
}

// The order keys of the finite values of x[0..n), sorted, into scratch.keys
// (resized to their count). Equal values have equal keys (-0.0 is stored as
// 0.0), so the sorted sequence is fully determined by the values.
void sorted_finite_keys(const double* x, std::size_t n, BinningScratch& scratch) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += std::isfinite(x[i]) ? 1 : 0;
    scratch.keys.resize(m);
    scratch.key_tmp.resize(m);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) scratch.keys[k++] = order_key(canonical_zero(x[i]));
    radix_sort_keys<false, std::uint8_t>(scratch.keys.data(), scratch.key_tmp.data(), nullptr,
                                         nullptr, m);
}

// As sorted_finite_keys, with the labels of those values in the same order
// in `labels` (labels must lie in 0..n_classes-1 and fit P).
template <class P>
void sorted_finite_keys_with_labels(const double* x, const int* y, std::size_t n,
                                    BinningScratch& scratch, std::vector<P>& labels,
                                    std::vector<P>& label_tmp) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += std::isfinite(x[i]) ? 1 : 0;
    scratch.keys.resize(m);
    scratch.key_tmp.resize(m);
    labels.resize(m);
    label_tmp.resize(m);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        scratch.keys[k] = order_key(canonical_zero(x[i]));
        labels[k] = static_cast<P>(y[i]);
        ++k;
    }
    radix_sort_keys<true, P>(scratch.keys.data(), scratch.key_tmp.data(), labels.data(),
                             label_tmp.data(), m);
}

std::size_t count_distinct_sorted(const std::vector<std::uint64_t>& sorted) {
    if (sorted.empty()) return 0;
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i] != sorted[i - 1] ? 1 : 0;
    return distinct;
}

// Linear-percentile edges of m ascending values (m >= 1, value i given by
// at(i)) for nb bins: the percentile at 100*i/nb for i = 0..nb, sorted,
// equal neighbours collapsed, and [s0, s0 + 1e-9] when fewer than two remain
// (also for nb < 1).
template <class At>
std::vector<double> percentile_edges(At at, std::size_t m, int nb) {
    std::vector<double> edges;
    if (nb >= 1) {
        edges.reserve(static_cast<std::size_t>(nb) + 1);
        const double span = static_cast<double>(m - 1);
        for (int i = 0; i <= nb; ++i) {
            const double pos = ((100.0 / nb) * i / 100.0) * span;
            std::size_t idx = static_cast<std::size_t>(pos);
            if (idx > m - 1) idx = m - 1;
            const double frac = pos - static_cast<double>(idx);
            const double lo = at(idx);
            const double hi = at(std::min(m - 1, idx + 1));
            edges.push_back(std::fma(frac, hi - lo, lo));
        }
        std::sort(edges.begin(), edges.end(), nan_low_less);
        edges.erase(std::unique(edges.begin(), edges.end(),
                                [](double a, double b) { return a == b; }),
                    edges.end());
    }
    if (edges.size() < 2) edges = {at(0), at(0) + 1e-9};
    return edges;
}

std::vector<double> edges_from_keys(const std::vector<std::uint64_t>& keys, int nb) {
    if (keys.empty()) return {0.0, 1.0};
    return percentile_edges([&](std::size_t i) { return value_of_key(keys[i]); }, keys.size(), nb);
}

inline int capped_count(int wanted, int cap) {
    const int d = std::min(wanted, cap);
    return d < 3 ? 2 : d;
}

}  // namespace

double entropy_from_counts(const std::int64_t* counts, std::size_t n_classes, std::int64_t total) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) / static_cast<double>(total);
        h -= p * std::log(p);
    }
    return std::max(h, 0.0);
}

namespace {

// The natural logarithm as the normalised mutual information uses it.
inline double nmi_log(double p) { return p <= 1e-15 ? 0.0 : std::log(p); }

// Normalised mutual information from a value-by-class table: values in
// ascending order (`value_counts`, all > 0), classes 0..n_classes-1.
double nmi_from_table(std::int64_t n, const std::vector<std::int64_t>& value_counts,
                      const std::int64_t* class_counts, std::size_t n_classes,
                      const std::vector<std::int64_t>& joint) {
    const double nd = static_cast<double>(n);
    double h_a = 0.0;
    for (const std::int64_t count : value_counts) {
        const double p = static_cast<double>(count) / nd;
        if (p > 0) h_a -= p * nmi_log(p);
    }
    double h_y = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        const double q = static_cast<double>(class_counts[c]) / nd;
        if (q > 0) h_y -= q * nmi_log(q);
    }
    if (h_a == 0.0 || h_y == 0.0) return 0.0;
    double mi = 0.0;
    for (std::size_t v = 0; v < value_counts.size(); ++v) {
        const double pv = static_cast<double>(value_counts[v]) / nd;
        for (std::size_t c = 0; c < n_classes; ++c) {
            const std::int64_t nvc = joint[v * n_classes + c];
            if (nvc <= 0) continue;
            const double pj = static_cast<double>(nvc) / nd;
            const double r = pj / (pv * (static_cast<double>(class_counts[c]) / nd));
            mi += pj * nmi_log(r);
        }
    }
    const double product = h_a * h_y;
    const double denom = product < 0 ? 0.0 : std::sqrt(product);
    if (std::fabs(denom) < 1e-15) return 0.0;
    const double nmi = mi / denom;
    if (!std::isfinite(nmi)) return 0.0;
    return std::min(std::max(nmi, 0.0), 1.0);
}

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
    bool ok = false;               // false: the scores must come from the definition
    std::vector<int> candidates;   // distinct bin counts, in first-use order
    std::vector<double> ig;        // their information gain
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
        if (x[i] < 0) ++out.low[c];
        else ++out.high[c];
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

// Equal-width cells over the finite range [lo, hi] of a column:
// cell(v) = (v - lo) * (cells / (hi - lo)), truncated and clamped. cell() is
// monotone in v (each step is a correctly rounded monotone operation), which
// is all the cell-based shortcuts below rely on.
constexpr std::size_t kCellCount = std::size_t{1} << 14;
constexpr std::uint16_t kNoCell = 0xFFFF;
constexpr std::uint8_t kAmbiguous = 255;
// Columns below this size are not worth the cell tables.
constexpr std::size_t kCellMinRows = std::size_t{1} << 16;

struct CellGrid {
    double lo = 0.0;
    double scale = 0.0;

    // False when the range is empty or too wide for a finite scale.
    bool set(double low, double high) {
        lo = low;
        scale = static_cast<double>(kCellCount) / (high - low);
        return high > low && std::isfinite(scale) && scale > 0;
    }
    std::size_t cell_of(double v) const {
        const double t = (v - lo) * scale;
        return t >= static_cast<double>(kCellCount - 1) ? kCellCount - 1
                                                        : static_cast<std::size_t>(std::max(t, 0.0));
    }
};

// Code per cell for edges (kAmbiguous for a cell that holds an interior
// edge): a finite value in a cell without an interior edge is above exactly
// the interior edges of the lower cells, since cell() is monotone.
std::vector<std::uint8_t> cell_code_table(const CellGrid& grid, const std::vector<double>& edges) {
    std::vector<std::uint8_t> table(kCellCount, 0);
    std::size_t next = 0;
    const std::size_t n_edges = edges.size();
    for (std::size_t k = 1; k + 1 < n_edges; ++k) {
        const std::size_t c = grid.cell_of(edges[k]);
        std::fill(table.begin() + static_cast<std::ptrdiff_t>(std::min(next, c)),
                  table.begin() + static_cast<std::ptrdiff_t>(c), static_cast<std::uint8_t>(k - 1));
        table[c] = kAmbiguous;
        next = std::max(next, c + 1);
    }
    std::fill(table.begin() + static_cast<std::ptrdiff_t>(std::min(next, kCellCount)), table.end(),
              static_cast<std::uint8_t>(n_edges < 2 ? 0 : n_edges - 2));
    return table;
}

// kbins_cpp codes of x[0..n) for edges built from its sorted finite keys.
// Large columns look most values up in the cell table of their finite
// range; values in a cell that holds an edge, and non-finite values, take
// bin_code_of.
void codes_into(const double* x, std::size_t n, const std::vector<double>& edges,
                const std::vector<std::uint64_t>& sorted_keys, std::vector<std::int32_t>& codes) {
    codes.resize(n);
    const double* e = edges.data();
    const std::size_t n_edges = edges.size();
    CellGrid grid;
    if (n < kCellMinRows || n_edges < 3 || n_edges > 200 || sorted_keys.empty() ||
        !grid.set(value_of_key(sorted_keys.front()), value_of_key(sorted_keys.back()))) {
        for (std::size_t i = 0; i < n; ++i) codes[i] = bin_code_of(e, n_edges, x[i]);
        return;
    }
    const double lo = value_of_key(sorted_keys.front());
    const double hi = value_of_key(sorted_keys.back());
    const std::vector<std::uint8_t> table = cell_code_table(grid, edges);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const std::uint8_t code = v >= lo && v <= hi ? table[grid.cell_of(v)] : kAmbiguous;
        codes[i] = code != kAmbiguous ? code : bin_code_of(e, n_edges, v);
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
    constexpr double kLargest = std::numeric_limits<double>::max();
    // The grid spans the finite range of a sample of the values. Any range
    // keeps cell() monotone; values outside it fall into the end cells,
    // which are sorted like any other cell when they hold a needed rank. A
    // sample without spread falls back to the exact range.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    auto widen = [&](double v) {
        const bool finite = std::fabs(v) <= kLargest;
        lo = finite && v < lo ? v : lo;
        hi = finite && v > hi ? v : hi;
    };
    for (std::size_t i = 0; i < n; i += 61) widen(x[i]);
    if (!(hi > lo))
        for (std::size_t i = 0; i < n; ++i) widen(x[i]);
    CellGrid grid;
    if (!grid.set(lo, hi)) return false;

    // Cell of every finite value, counts per cell and per (cell, class),
    // and the class counts of the rows outside the finite values.
    const std::size_t C = std::max<std::size_t>(n_classes, 1);
    std::vector<std::uint16_t>& cells = scratch.cells;
    cells.resize(n);
    std::vector<std::uint32_t> start;
    std::vector<std::int64_t> class_below;
    OutsideCounts outside;
    std::size_t m = 0;
    double exact_lo = lo, exact_hi = hi;
    auto count_cells = [&] {
        start.assign(kCellCount + 1, 0);
        class_below.assign(n_classes > 0 ? (kCellCount + 1) * C : 0, 0);
        outside = OutsideCounts{std::vector<std::int64_t>(n_classes, 0),
                                std::vector<std::int64_t>(n_classes, 0),
                                std::vector<std::int64_t>(n_classes, 0)};
        m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x[i];
            const std::size_t label = n_classes > 0 ? static_cast<std::size_t>(y[i]) : 0;
            if (n_classes > 0) ++outside.total[label];
            if (!(std::fabs(v) <= kLargest)) {
                cells[i] = kNoCell;
                if (n_classes > 0) ++(v < 0 ? outside.low : outside.high)[label];
                continue;
            }
            exact_lo = v < exact_lo ? v : exact_lo;
            exact_hi = v > exact_hi ? v : exact_hi;
            const std::size_t c = grid.cell_of(v);
            cells[i] = static_cast<std::uint16_t>(c);
            ++m;
            ++start[c + 1];
            if (n_classes > 0) ++class_below[(c + 1) * C + label];
        }
    };
    count_cells();
    if (m < kCellMinRows) return false;
    auto occupied = [&] {
        std::size_t count = 0;
        for (std::size_t c = 0; c < kCellCount; ++c) count += start[c + 1] > 0 ? 1 : 0;
        return count;
    };
    std::size_t non_empty = occupied();
    // A column of few distinct values whose extremes the sample missed would
    // crowd them into the end cells: count again over the exact range.
    if (non_empty < 102 && (exact_lo < lo || exact_hi > hi)) {
        if (!grid.set(exact_lo, exact_hi)) return false;
        count_cells();
        non_empty = occupied();
    }
    for (std::size_t c = 0; c < kCellCount; ++c) {
        start[c + 1] += start[c];
        for (std::size_t k = 0; k < (n_classes > 0 ? C : 0); ++k)
            class_below[(c + 1) * C + k] += class_below[c * C + k];
    }
    // Few occupied cells: the exact distinct count matters then, and the
    // cells give it when each holds a single value (a column of few distinct
    // values); that value then stands for every rank of its cell.
    std::vector<double> cell_value;
    if (non_empty < 102) {
        cell_value.assign(kCellCount, 0.0);
        std::vector<char> seen(kCellCount, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t c = cells[i];
            if (c == kNoCell) continue;
            const double v = canonical_zero(x[i]);
            if (!seen[c]) {
                seen[c] = 1;
                cell_value[c] = v;
            } else if (v != cell_value[c]) {
                return false;
            }
        }
        out.n_unique = static_cast<int>(non_empty);
    } else {
        out.n_unique = 102;  // at least that many distinct values
    }
    const bool single_valued = !cell_value.empty();
    const int cap = out.n_unique - 1;

    // The ranks every candidate's percentile edges read, and their cells.
    const std::vector<int> candidates =
        B == -1 ? auto_candidates(cap) : std::vector<int>{capped_count(B, cap)};
    std::vector<char> needed(kCellCount, 0);
    auto cell_of_rank = [&](std::size_t rank) {
        return static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), rank) -
                                        start.begin()) -
               1;
    };
    for (const int d : candidates)
        percentile_edges(
            [&](std::size_t rank) {
                needed[cell_of_rank(rank)] = 1;
                return 0.0;
            },
            m, d);
    std::vector<std::uint32_t> gathered_at(kCellCount, 0);
    std::size_t gathered = 0;
    for (std::size_t c = 0; c < kCellCount && !single_valued; ++c) {
        if (!needed[c]) continue;
        gathered_at[c] = static_cast<std::uint32_t>(gathered);
        gathered += start[c + 1] - start[c];
    }
    if (gathered > m / 4) return false;

    // The finite values (and labels) of the needed cells, each cell sorted.
    std::vector<std::pair<double, int>> bucket(gathered);
    if (!single_valued) {
        std::vector<std::uint32_t> fill(gathered_at);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t c = cells[i];
            if (c == kNoCell || !needed[c]) continue;
            bucket[fill[c]++] = {canonical_zero(x[i]), n_classes > 0 ? y[i] : 0};
        }
        for (std::size_t c = 0; c < kCellCount; ++c)
            if (needed[c])
                std::sort(bucket.begin() + gathered_at[c],
                          bucket.begin() + gathered_at[c] + (start[c + 1] - start[c]),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto at = [&](std::size_t rank) {
        const std::size_t c = cell_of_rank(rank);
        return single_valued ? cell_value[c] : bucket[gathered_at[c] + (rank - start[c])].first;
    };

    out.candidates.clear();
    out.candidate_ig.clear();
    if (B != -1) {
        out.nb = candidates[0];
    } else {
        // Class counts below every interior edge of every candidate.
        const auto n64 = static_cast<std::int64_t>(n);
        const double h_y = entropy_from_counts(outside.total.data(), n_classes, n64);
        AutoChoice scored;
        scored.candidates = candidates;
        std::vector<std::int64_t> below;
        for (const int d : candidates) {
            const std::vector<double> edges = percentile_edges(at, m, d);
            const std::size_t n_bins = edges.size() - 1;
            below.assign((n_bins + 1) * n_classes, 0);
            for (std::size_t k = 1; k < n_bins; ++k) {
                const double e = edges[k];
                if (!std::isfinite(e)) return false;
                const std::size_t c = grid.cell_of(e);
                std::int64_t* row = below.data() + k * n_classes;
                std::copy(class_below.begin() + static_cast<std::ptrdiff_t>(c * C),
                          class_below.begin() + static_cast<std::ptrdiff_t>(c * C + n_classes), row);
                if (start[c + 1] == start[c]) continue;
                if (single_valued) {
                    if (cell_value[c] < e)
                        for (std::size_t k2 = 0; k2 < n_classes; ++k2)
                            row[k2] += class_below[(c + 1) * C + k2] - class_below[c * C + k2];
                    continue;
                }
                if (!needed[c]) return false;
                const auto first = bucket.begin() + gathered_at[c];
                const auto last = first + (start[c + 1] - start[c]);
                for (auto it = first; it != last && it->first < e; ++it)
                    ++row[static_cast<std::size_t>(it->second)];
            }
            std::copy(class_below.begin() + static_cast<std::ptrdiff_t>(kCellCount * C),
                      class_below.begin() + static_cast<std::ptrdiff_t>(kCellCount * C + n_classes),
                      below.begin() + static_cast<std::ptrdiff_t>(n_bins * n_classes));
            scored.ig.push_back(ig_from_bounds(below, n_bins, n_classes, outside, h_y, n64));
        }
        out.nb = pick_best(scored, cap);
        out.candidates = std::move(scored.candidates);
        out.candidate_ig = std::move(scored.ig);
    }

    out.edges = percentile_edges(at, m, out.nb);
    const double* e = out.edges.data();
    const std::size_t n_edges = out.edges.size();
    out.codes.resize(n);
    if (n_edges > 200) {
        for (std::size_t i = 0; i < n; ++i) out.codes[i] = bin_code_of(e, n_edges, x[i]);
        return true;
    }
    const std::vector<std::uint8_t> table = cell_code_table(grid, out.edges);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t c = cells[i];
        const std::uint8_t code = c == kNoCell ? kAmbiguous : table[c];
        out.codes[i] = code != kAmbiguous ? code : bin_code_of(e, n_edges, x[i]);
    }
    return true;
}

template <class X>
double pearson_impl(const X* x, const double* y, std::size_t n) {
    if (n == 0) return 0.0;
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += static_cast<double>(x[i]);
        sy += y[i];
    }
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double cov = 0.0, vx = 0.0, vy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - mx;
        const double dy = y[i] - my;
        cov += dx * dy;
        vx += dx * dx;
        vy += dy * dy;
    }
    if (vx == 0.0 || vy == 0.0) return 0.0;
    const double r = cov / std::sqrt(vx * vy);
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                                    int nb) {
    BinningScratch scratch;
    sorted_finite_keys(x.data(), x.size(), scratch);
    std::vector<double> edges = edges_from_keys(scratch.keys, nb);
    std::vector<std::int32_t> codes;
    codes_into(x.data(), x.size(), edges, scratch.keys, codes);
    return {std::move(codes), std::move(edges)};
}

std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, int nb) {
    if (sorted.empty()) return {0.0, 1.0};
    return percentile_edges([&](std::size_t i) { return sorted[i]; }, sorted.size(), nb);
}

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
    const SortedLabels sorted =
        B == -1 ? sort_for_auto(x, y, n, scratch, n_classes)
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

int elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls,
                      const std::vector<int>& candidates, double ratio, std::vector<double>& edges,
                      std::vector<double>& ig_scores) {
    const std::size_t rows = std::min(x.size(), y.size());
    std::vector<std::pair<double, int>> kept;
    for (std::size_t i = 0; i < rows; ++i)
        if (std::isfinite(x[i])) kept.emplace_back(canonical_zero(x[i]), y[i]);
    const std::size_t m = kept.size();
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> sx(m);
    for (std::size_t i = 0; i < m; ++i) sx[i] = kept[i].first;

    if (m <= 9 || candidates.empty()) {
        int chosen = 2;
        if (m <= 9) {
            if (!candidates.empty()) chosen = candidates[candidates.size() / 2];
            ig_scores.assign(candidates.size(), 0.0);
        } else {
            ig_scores.clear();
        }
        edges = kbins_edges_from_sorted_linear(sx, chosen);
        return chosen;
    }

    // Classes are the labels in [0, n_cls) that occur, in label order: empty
    // classes add nothing to any entropy, so the scores are those over all
    // n_cls classes, while the tables stay as small as the classes present
    // (n_cls comes from the caller and may be huge).
    std::size_t n_classes = 0;
    if (static_cast<std::size_t>(std::max(n_cls, 0)) <= 4 * m + 1024) {
        std::vector<int> rank_of(static_cast<std::size_t>(std::max(n_cls, 0)), -1);
        for (const auto& pair : kept)
            if (pair.second >= 0 && pair.second < n_cls)
                rank_of[static_cast<std::size_t>(pair.second)] = 0;
        for (int& rank : rank_of)
            if (rank == 0) rank = static_cast<int>(n_classes++);
        for (auto& pair : kept)
            pair.second = pair.second >= 0 && pair.second < n_cls
                              ? rank_of[static_cast<std::size_t>(pair.second)]
                              : -1;
    } else {
        std::vector<int> present;
        for (const auto& pair : kept)
            if (pair.second >= 0 && pair.second < n_cls) present.push_back(pair.second);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        for (auto& pair : kept)
            pair.second = pair.second >= 0 && pair.second < n_cls
                              ? static_cast<int>(std::lower_bound(present.begin(), present.end(),
                                                                  pair.second) -
                                                 present.begin())
                              : -1;
        n_classes = present.size();
    }
    const double md = static_cast<double>(m);
    std::vector<std::int64_t> cnt(n_classes, 0);
    for (const auto& pair : kept)
        if (pair.second >= 0 && static_cast<std::size_t>(pair.second) < n_classes)
            ++cnt[static_cast<std::size_t>(pair.second)];
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (cnt[c] <= 0) continue;
        const double p = (1.0 / md) * static_cast<double>(cnt[c]);
        h -= p * std::log2(p + 1e-12);
    }
    h = std::max(0.0, h);

    ig_scores.clear();
    int chosen = candidates[0];
    double prev = 0.0;
    std::vector<std::int64_t> bin_label;
    std::vector<std::int64_t> bin_total;
    for (std::size_t t = 0; t < candidates.size(); ++t) {
        const int b = candidates[t];
        double score = 0.0;
        if (b > 0) {
            std::vector<double> rank_edges;
            rank_edges.reserve(static_cast<std::size_t>(b) + 1);
            for (int i = 0; i <= b; ++i) {
                const double r = std::nearbyint(static_cast<double>(i) / b * (md - 1.0));
                const std::size_t idx = std::min(m - 1, static_cast<std::size_t>(r));
                rank_edges.push_back(sx[idx]);
            }
            std::sort(rank_edges.begin(), rank_edges.end());
            rank_edges.erase(std::unique(rank_edges.begin(), rank_edges.end()), rank_edges.end());
            if (rank_edges.size() < 2) rank_edges = {sx[0], sx[0] + 1e-9};
            const std::size_t n_bins = rank_edges.size() - 1;
            bin_label.assign(n_bins * n_classes, 0);
            bin_total.assign(n_bins, 0);
            std::size_t bin = 0;
            for (const auto& pair : kept) {
                while (bin + 1 < n_bins && pair.first >= rank_edges[bin + 1]) ++bin;
                if (pair.second < 0 || static_cast<std::size_t>(pair.second) >= n_classes)
                    continue;
                ++bin_label[bin * n_classes + static_cast<std::size_t>(pair.second)];
                ++bin_total[bin];
            }
            double ce = 0.0;
            for (std::size_t k = 0; k < n_bins; ++k) {
                const std::int64_t total = bin_total[k];
                if (total <= 0) continue;
                const double inv = 1.0 / static_cast<double>(total);
                double hk = 0.0;
                for (std::size_t c = 0; c < n_classes; ++c) {
                    const std::int64_t count = bin_label[k * n_classes + c];
                    if (count <= 0) continue;
                    const double q = inv * static_cast<double>(count);
                    hk -= q * std::log2(q + 1e-12);
                }
                ce += (static_cast<double>(total) / md) * std::max(0.0, hk);
            }
            score = std::max(h - ce, 0.0);
        }
        ig_scores.push_back(score);
        if (prev > 0 && (score - prev) / (prev + 1e-9) < ratio) break;
        chosen = b;
        if (t + 1 == candidates.size()) break;
        prev = score;
    }
    edges = kbins_edges_from_sorted_linear(sx, chosen);
    return chosen;
}

double entropy_vec(const std::vector<int>& labels, int) {
    if (labels.empty()) return 0.0;
    int max_label = -1;
    for (const int label : labels) max_label = std::max(max_label, label);
    if (max_label < 0) return 0.0;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(max_label) + 1, 0);
    for (const int label : labels)
        if (label >= 0) ++counts[static_cast<std::size_t>(label)];
    return entropy_from_counts(counts.data(), counts.size(),
                               static_cast<std::int64_t>(labels.size()));
}

double ig_col_cpp(const std::vector<int>& codes, const std::vector<int>& y, int /*n_cls*/) {
    std::map<int, std::vector<int>> groups;
    const std::size_t rows = std::min(codes.size(), y.size());
    for (std::size_t i = 0; i < rows; ++i) groups[codes[i]].push_back(y[i]);
    const double n = static_cast<double>(y.size());
    double weighted = 0.0;
    for (const auto& [code, labels] : groups)
        weighted += (static_cast<double>(labels.size()) / n) * entropy_vec(labels, 0);
    return entropy_vec(y, 0) - weighted;
}

double pearson_cpp(const double* x, const double* y, std::size_t n) {
    return pearson_impl(x, y, n);
}

double pearson_cpp(const std::int32_t* x, const double* y, std::size_t n) {
    return pearson_impl(x, y, n);
}

PearsonTarget pearson_target(const double* y, std::size_t n) {
    PearsonTarget target;
    target.y = y;
    target.n = n;
    if (n == 0) return target;
    double sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) sy += y[i];
    target.mean = sy / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dy = y[i] - target.mean;
        ss += dy * dy;
    }
    target.ss = ss;
    return target;
}

double pearson_cpp(const std::vector<std::int32_t>& codes, const PearsonTarget& target) {
    const std::size_t n = std::min(codes.size(), target.n);
    if (n != target.n || n >= (std::size_t{1} << 44))
        return pearson_impl(codes.data(), target.y, n);
    if (n == 0) return 0.0;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += codes[i];
    // Codes of at most 2^9 in magnitude over fewer than 2^44 rows: every
    // partial sum is an exact double, so this is the sequential double sum.
    bool small = true;
    for (std::size_t i = 0; i < n && small; ++i) small = codes[i] < 512 && codes[i] > -512;
    if (!small) return pearson_impl(codes.data(), target.y, n);
    const double mx = static_cast<double>(sum) / static_cast<double>(n);
    const double my = target.mean;
    const double* y = target.y;
    double cov = 0.0, vx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(codes[i]) - mx;
        cov += dx * (y[i] - my);
        vx += dx * dx;
    }
    if (vx == 0.0 || target.ss == 0.0) return 0.0;
    const double r = cov / std::sqrt(vx * target.ss);
    return std::isfinite(r) ? r : 0.0;
}

double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y) {
    return pearson_impl(x.data(), y.data(), std::min(x.size(), y.size()));
}

double nmi_binary_cpp(const std::vector<int>& a, const std::vector<int>& y, int) {
    const std::size_t n = a.size();
    if (n == 0) return 0.0;
    std::vector<int> values(a);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() < 2) return 0.0;

    int max_label = -1;
    for (const int label : y) max_label = std::max(max_label, label);
    const std::size_t n_classes = static_cast<std::size_t>(max_label + 1);
    std::vector<std::int64_t> class_counts(n_classes, 0);
    for (const int label : y)
        if (label >= 0) ++class_counts[static_cast<std::size_t>(label)];

    std::vector<std::int64_t> value_counts(values.size(), 0);
    std::vector<std::int64_t> joint(values.size() * n_classes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::size_t>(
            std::lower_bound(values.begin(), values.end(), a[i]) - values.begin());
        ++value_counts[v];
        if (i < y.size() && y[i] >= 0) ++joint[v * n_classes + static_cast<std::size_t>(y[i])];
    }
    return nmi_from_table(static_cast<std::int64_t>(n), value_counts, class_counts.data(),
                          n_classes, joint);
}

double nmi_indicator_from_counts(const std::int64_t* group_counts, std::int64_t group_size,
                                 const std::int64_t* class_counts, std::size_t n_classes,
                                 std::int64_t n) {
    if (n <= 0 || group_size <= 0 || group_size >= n) return 0.0;
    const std::vector<std::int64_t> value_counts{n - group_size, group_size};
    std::vector<std::int64_t> joint(2 * n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) {
        joint[c] = class_counts[c] - group_counts[c];
        joint[n_classes + c] = group_counts[c];
    }
    return nmi_from_table(n, value_counts, class_counts, n_classes, joint);
}

}  // namespace vormik
