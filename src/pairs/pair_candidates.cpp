#include "pairs/pair_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/order_keys.hpp"
#include "pairs/pair_information.hpp"

namespace vormik {
namespace {

constexpr int kMaxCandidateBins = 12;
constexpr int kOpCount = 4;
// Up to this many classes the per-bin class counts come from prefix counts
// over the sorted rows (m x classes once, then a few cells per bin count);
// beyond it each bin count walks the rows.
constexpr std::int32_t kPrefixMaxClasses = 8;

// The eligible values of one operation, in row order, with their labels.
struct FeatureRows {
    std::vector<double> values;
    std::vector<std::int32_t> labels;
    double sum = 0.0;

    void clear() {
        values.clear();
        labels.clear();
        sum = 0.0;
    }
    void push(double v, std::int32_t label) {
        values.push_back(v);
        labels.push_back(label);
        sum += v;
    }
};

// Buffers reused from one candidate to the next.
struct ScoringScratch {
    std::vector<std::uint64_t> keys, key_tmp;
    std::vector<std::int32_t> labels, label_tmp;
    std::vector<double> distinct;
    std::vector<std::int32_t> prefix;  // (m + 1) x classes
    std::vector<double> edges, interior;
    std::vector<std::size_t> bounds;
    std::vector<std::int64_t> table, code_totals;
};

struct FeatureScore {
    double ig = 0.0;
    std::vector<double> edges;
};

// The quantile edges of the distinct values for B bins: positions
// (|D| - 1) * k / B, linear interpolation, equal neighbours dropped.
void distinct_quantile_edges(const std::vector<double>& distinct, int B,
                             std::vector<double>& edges) {
    edges.clear();
    const double span = static_cast<double>(distinct.size() - 1);
    for (int k = 0; k <= B; ++k) {
        const double w = span * static_cast<double>(k) / static_cast<double>(B);
        const double lo = std::floor(w);
        const double frac = w - lo;
        const double e = distinct[static_cast<std::size_t>(lo)] * (1.0 - frac) +
                         distinct[static_cast<std::size_t>(std::ceil(w))] * frac;
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
}

// The best gain over B = 2 .. min(|D|, 12) of one feature. The rows are
// sorted once; a value's code (the number of interior edges <= it) is then
// constant over a run of sorted rows, so each bin count needs only the run
// boundaries and the class counts between them. The counts, and the entropy
// computed from them, are those discrete_ig would compute from the codes.
FeatureScore score_feature(const FeatureRows& rows, std::int32_t n_classes,
                           ScoringScratch& s) {
    FeatureScore best;
    const std::size_t m = rows.values.size();
    const std::int64_t count = static_cast<std::int64_t>(m);
    const double hy = entropy_labels(rows.labels.data(), count, n_classes);

    s.keys.resize(m);
    s.key_tmp.resize(m);
    s.labels.assign(rows.labels.begin(), rows.labels.end());
    s.label_tmp.resize(m);
    for (std::size_t i = 0; i < m; ++i) s.keys[i] = order_key(canonical_zero(rows.values[i]));
    radix_sort_keys<true, std::int32_t>(s.keys.data(), s.key_tmp.data(), s.labels.data(),
                                        s.label_tmp.data(), m);
    s.distinct.clear();
    for (std::size_t i = 0; i < m; ++i)
        if (i == 0 || s.keys[i] != s.keys[i - 1]) s.distinct.push_back(value_of_key(s.keys[i]));
    const std::size_t nd = s.distinct.size();
    if (nd < 2) return best;

    const std::size_t k = static_cast<std::size_t>(n_classes);
    const bool use_prefix = n_classes <= kPrefixMaxClasses;
    if (use_prefix) {
        s.prefix.assign((m + 1) * k, 0);
        for (std::size_t i = 0; i < m; ++i) {
            std::int32_t* next = s.prefix.data() + (i + 1) * k;
            std::copy(next - k, next, next);
            const std::int32_t label = s.labels[i];
            if (label >= 0 && label < n_classes) ++next[static_cast<std::size_t>(label)];
        }
    }

    const int max_bins = static_cast<int>(std::min<std::size_t>(nd, kMaxCandidateBins));
    for (int B = 2; B <= max_bins; ++B) {
        distinct_quantile_edges(s.distinct, B, s.edges);
        if (s.edges.size() < 3) continue;
        s.interior.assign(s.edges.begin() + 1, s.edges.end() - 1);
        std::sort(s.interior.begin(), s.interior.end());
        // Code t covers the sorted rows [bounds[t], bounds[t + 1]).
        s.bounds.assign(1, 0);
        for (const double e : s.interior)
            s.bounds.push_back(static_cast<std::size_t>(
                std::lower_bound(s.keys.begin(), s.keys.end(), order_key(canonical_zero(e))) -
                s.keys.begin()));
        s.bounds.push_back(m);
        const std::size_t n_codes = s.bounds.size() - 1;
        s.table.assign(n_codes * k, 0);
        s.code_totals.assign(n_codes, 0);
        for (std::size_t t = 0; t < n_codes; ++t) {
            std::int64_t* row = s.table.data() + t * k;
            if (use_prefix) {
                const std::int32_t* hi = s.prefix.data() + s.bounds[t + 1] * k;
                const std::int32_t* lo = s.prefix.data() + s.bounds[t] * k;
                for (std::size_t c = 0; c < k; ++c) row[c] = hi[c] - lo[c];
            } else {
                for (std::size_t i = s.bounds[t]; i < s.bounds[t + 1]; ++i) {
                    const std::int32_t label = s.labels[i];
                    if (label >= 0 && label < n_classes) ++row[static_cast<std::size_t>(label)];
                }
            }
            std::int64_t total = 0;
            for (std::size_t c = 0; c < k; ++c) total += row[c];
            s.code_totals[t] = total;
        }
        const double ig = hy - conditional_entropy_from_table(s.table.data(), s.code_totals.data(),
                                                              n_codes, k, count);
        if (ig > best.ig) {
            best.ig = ig;
            best.edges = s.edges;
        }
    }
    return best;
}

// Heap order whose top is the worst record (the one every other beats).
struct PairWorstFirstComparator {
    const std::vector<std::string>* col_names;
    bool operator()(const PairCandidateRecord& a, const PairCandidateRecord& b) const {
        return pair_candidate_better(a, b, *col_names);
    }
};

// Room for the records kept: every candidate (2 p (p - 1)) when top_k < 0,
// else at most top_k of them.
std::size_t record_reservation(std::int64_t p, std::int64_t top_k) {
    const std::uint64_t up = static_cast<std::uint64_t>(std::max<std::int64_t>(p, 0));
    std::uint64_t all = 0;
    if (up >= 2) {
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 2;
        if (up - 1 > limit / up) throw std::bad_alloc();
        all = 2 * up * (up - 1);
    }
    const std::uint64_t wanted =
        top_k < 0 ? all : std::min(all, static_cast<std::uint64_t>(top_k));
    if (wanted > std::vector<PairCandidateRecord>().max_size()) throw std::bad_alloc();
    return static_cast<std::size_t>(wanted);
}

}  // namespace

const char* pair_operation_name(std::int64_t op) {
    switch (op) {
        case kPairProduct: return "product";
        case kPairAbsDifference: return "absolute_difference";
        case kPairSum: return "sum";
        case kPairSignedDifference: return "signed_difference";
        default: return "unknown";
    }
}

const char* pair_operation_prefix(std::int64_t op) {
    switch (op) {
        case kPairProduct: return "augmented_pair_prod__";
        case kPairAbsDifference: return "augmented_pair_absdiff__";
        case kPairSum: return "augmented_pair_sum__";
        case kPairSignedDifference: return "augmented_pair_diff__";
        default: return "augmented_pair_unknown__";
    }
}

std::string pair_formula(std::int64_t op, const std::string& a, const std::string& b) {
    switch (op) {
        case kPairProduct: return a + " * " + b;
        case kPairAbsDifference: return "abs(" + a + " - " + b + ")";
        case kPairSum: return a + " + " + b;
        case kPairSignedDifference: return a + " - " + b;
        default: return a + " ? " + b;
    }
}

std::string pair_candidate_name(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names) {
    return pair_operation_prefix(record.op) + col_names[static_cast<std::size_t>(record.left)] +
           "__" + col_names[static_cast<std::size_t>(record.right)];
}

bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names) {
    if (a.transform_ig != b.transform_ig) return a.transform_ig > b.transform_ig;
    return pair_candidate_name(a, col_names) < pair_candidate_name(b, col_names);
}

PairCandidates compute_pair_candidates_native(const double* X, const std::int64_t* y,
                                              std::int64_t n, std::int64_t p,
                                              const std::vector<std::string>& col_names,
                                              std::int64_t top_k, bool sort_result) {
    const PairLabels labels = pair_class_labels(y, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    PairCandidates out;
    out.records.reserve(record_reservation(p, top_k));
    if (p < 2 || n <= 0) return out;

    const std::size_t rows = static_cast<std::size_t>(n);
    const std::size_t cols = static_cast<std::size_t>(p);
    // Column-major copy: each pair reads two contiguous columns.
    std::vector<double> by_column(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j) by_column[j * rows + r] = X[r * cols + j];

    const PairWorstFirstComparator worst_first{&col_names};
    FeatureRows features[kOpCount];
    for (auto& f : features) {
        f.values.reserve(rows);
        f.labels.reserve(rows);
    }
    ScoringScratch scratch;
    const double row_count = static_cast<double>(std::max<std::int64_t>(n, 1));

    for (std::size_t i = 0; i + 1 < cols; ++i) {
        const double* a = by_column.data() + i * rows;
        for (std::size_t j = i + 1; j < cols; ++j) {
            const double* b = by_column.data() + j * rows;
            for (auto& f : features) f.clear();
            for (std::size_t r = 0; r < rows; ++r) {
                const double x = a[r];
                const double z = b[r];
                if (!std::isfinite(x) || !std::isfinite(z)) continue;
                const std::int32_t label = labels.labels[r];
                const double product = x * z;
                if (std::isfinite(product)) features[kPairProduct].push(product, label);
                const double diff = x - z;
                if (std::isfinite(diff)) {
                    features[kPairAbsDifference].push(std::fabs(diff), label);
                    features[kPairSignedDifference].push(diff, label);
                }
                const double sum = x + z;
                if (std::isfinite(sum)) features[kPairSum].push(sum, label);
            }
            for (int op = 0; op < kOpCount; ++op) {
                const FeatureRows& f = features[op];
                const std::int64_t eligible = static_cast<std::int64_t>(f.values.size());
                if (eligible < 3) continue;
                FeatureScore score = score_feature(f, labels.n_classes, scratch);
                PairCandidateRecord record;
                record.left = static_cast<std::int64_t>(i);
                record.right = static_cast<std::int64_t>(j);
                record.op = op;
                record.transform_ig = score.ig;
                record.transform_bin_edges = std::move(score.edges);
                record.eligible_count = eligible;
                record.eligible_rate = static_cast<double>(eligible) / row_count;
                record.missing_pair_rate = 1.0 - record.eligible_rate;
                record.reference_raw_value = f.sum / static_cast<double>(eligible);
                ++out.total_candidate_count;

                if (top_k < 0) {
                    out.records.push_back(std::move(record));
                } else if (top_k == 0) {
                    continue;
                } else if (static_cast<std::int64_t>(out.records.size()) < top_k) {
                    out.records.push_back(std::move(record));
                    std::push_heap(out.records.begin(), out.records.end(), worst_first);
                } else if (pair_candidate_better(record, out.records.front(), col_names)) {
                    std::pop_heap(out.records.begin(), out.records.end(), worst_first);
                    out.records.back() = std::move(record);
                    std::push_heap(out.records.begin(), out.records.end(), worst_first);
                }
            }
        }
    }
    if (top_k > 0) {
        // Empty the heap worst first.
        std::vector<PairCandidateRecord> emptied;
        emptied.reserve(out.records.size());
        while (!out.records.empty()) {
            std::pop_heap(out.records.begin(), out.records.end(), worst_first);
            emptied.push_back(std::move(out.records.back()));
            out.records.pop_back();
        }
        out.records = std::move(emptied);
    }
    if (sort_result)
        std::stable_sort(out.records.begin(), out.records.end(),
                         [&](const PairCandidateRecord& a, const PairCandidateRecord& b) {
                             return pair_candidate_better(a, b, col_names);
                         });
    return out;
}

}  // namespace vormik
