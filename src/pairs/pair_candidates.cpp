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
// Up to this many classes the class counts of every bin count come from
// one walk over the sorted rows, cut at every boundary any bin count uses;
// beyond it each bin count walks the rows itself.
constexpr std::int32_t kSegmentMaxClasses = 64;
// Radix sort depth for feature values (see radix_sort_keys).
constexpr int kFeatureSortBits = 27;

// Labels travel with the values as class slots: 0 for a label outside the
// classes, compact class + 1 otherwise. L is a byte when the slots fit one,
// which keeps the sort's payload small.

// The eligible values of one operation, in row order, with their slots.
template <class L>
struct FeatureRows {
    std::vector<double> values;
    std::vector<L> labels;
    double sum = 0.0;

    void clear() {
        values.clear();
        labels.clear();
        sum = 0.0;
    }
    void push(double v, L label) {
        values.push_back(v);
        labels.push_back(label);
        sum += v;
    }
};

// Buffers reused from one candidate to the next.
template <class L>
struct ScoringScratch {
    std::vector<std::uint64_t> keys, key_tmp;  // the feature being scored, sorted
    std::vector<L> labels, label_tmp;
    // The signed differences, sorted before the absolute differences (which
    // are derived from them) and scored after them.
    std::vector<std::uint64_t> diff_keys;
    std::vector<L> diff_labels;
    std::vector<double> distinct;
    std::vector<double> edges, interior;
    // Per bin count B (index B - 2): its edges and the sorted-row positions
    // where its codes change, both as ranges of the flat vectors below.
    std::vector<std::size_t> edge_start, bound_start;
    std::vector<double> all_edges;
    std::vector<std::size_t> all_bounds;
    std::vector<std::size_t> cuts;       // every position any B cuts at
    std::vector<std::int64_t> segments;  // (cuts - 1) x classes
    std::vector<std::int64_t> banks;
    std::vector<std::int64_t> table, code_totals, class_totals;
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

// Sorts the rows by value into keys/labels (labels alongside).
template <class L>
void sort_rows(const FeatureRows<L>& rows, std::vector<std::uint64_t>& keys, std::vector<L>& labels,
               ScoringScratch<L>& s) {
    const std::size_t m = rows.values.size();
    keys.resize(m);
    s.key_tmp.resize(m);
    labels.assign(rows.labels.begin(), rows.labels.end());
    s.label_tmp.resize(m);
    for (std::size_t i = 0; i < m; ++i) keys[i] = order_key(canonical_zero(rows.values[i]));
    radix_sort_keys<true, L>(keys.data(), s.key_tmp.data(), labels.data(), s.label_tmp.data(), m,
                             kFeatureSortBits);
}

// The sorted absolute values of sorted values: the negative run read
// backwards merged with the rest, without another sort.
template <class L>
void sorted_absolute_values(const std::vector<std::uint64_t>& keys, const std::vector<L>& labels,
                            std::vector<std::uint64_t>& abs_keys, std::vector<L>& abs_labels) {
    const std::size_t m = keys.size();
    abs_keys.resize(m);
    abs_labels.resize(m);
    const std::size_t split = static_cast<std::size_t>(
        std::lower_bound(keys.begin(), keys.end(), order_key(0.0)) - keys.begin());
    std::size_t neg = split;  // next negative value is at neg - 1
    std::size_t pos = split;
    for (std::size_t out = 0; out < m; ++out) {
        bool take_negative = false;
        if (neg > 0) {
            take_negative = pos == m || -value_of_key(keys[neg - 1]) < value_of_key(keys[pos]);
        }
        if (take_negative) {
            --neg;
            abs_keys[out] = order_key(-value_of_key(keys[neg]));
            abs_labels[out] = labels[neg];
        } else {
            abs_keys[out] = keys[pos];
            abs_labels[out] = labels[pos];
            ++pos;
        }
    }
}

template <class L>
void list_distinct(ScoringScratch<L>& s) {
    s.distinct.clear();
    const std::size_t m = s.keys.size();
    for (std::size_t i = 0; i < m; ++i)
        if (i == 0 || s.keys[i] != s.keys[i - 1]) s.distinct.push_back(value_of_key(s.keys[i]));
}

// Edges and code boundaries of every bin count B = 2 .. max_bins; a B whose
// edges are fewer than 3 gets an empty range.
template <class L>
void plan_bin_counts(int max_bins, ScoringScratch<L>& s) {
    s.edge_start.assign(1, 0);
    s.bound_start.assign(1, 0);
    s.all_edges.clear();
    s.all_bounds.clear();
    for (int B = 2; B <= max_bins; ++B) {
        distinct_quantile_edges(s.distinct, B, s.edges);
        if (s.edges.size() >= 3) {
            s.all_edges.insert(s.all_edges.end(), s.edges.begin(), s.edges.end());
            // A value's code is the number of interior edges <= it, so code t
            // covers the sorted rows [bounds[t], bounds[t + 1]); counting on a
            // sorted copy gives that count whatever order rounding left them in.
            s.interior.assign(s.edges.begin() + 1, s.edges.end() - 1);
            std::sort(s.interior.begin(), s.interior.end());
            s.all_bounds.push_back(0);
            for (const double e : s.interior)
                s.all_bounds.push_back(static_cast<std::size_t>(
                    std::lower_bound(s.keys.begin(), s.keys.end(), order_key(canonical_zero(e))) -
                    s.keys.begin()));
            s.all_bounds.push_back(s.keys.size());
        }
        s.edge_start.push_back(s.all_edges.size());
        s.bound_start.push_back(s.all_bounds.size());
    }
}

// Class counts per segment between consecutive cut positions (one walk).
template <class L>
void count_segments(std::int32_t n_classes, ScoringScratch<L>& s) {
    s.cuts.assign(s.all_bounds.begin(), s.all_bounds.end());
    s.cuts.push_back(0);
    s.cuts.push_back(s.keys.size());
    std::sort(s.cuts.begin(), s.cuts.end());
    s.cuts.erase(std::unique(s.cuts.begin(), s.cuts.end()), s.cuts.end());
    const std::size_t k = static_cast<std::size_t>(n_classes);
    const std::size_t n_segments = s.cuts.size() - 1;
    s.segments.assign(std::max<std::size_t>(n_segments, 1) * k, 0);
    s.class_totals.assign(k, 0);
    // Four banks of counters, indexed by slot, so that neighbouring rows of
    // one class do not wait on each other's increment.
    const std::size_t width = k + 1;
    s.banks.resize(4 * width);
    std::int64_t* banks = s.banks.data();
    const L* labels = s.labels.data();
    for (std::size_t g = 0; g < n_segments; ++g) {
        std::fill(banks, banks + 4 * width, 0);
        const std::size_t end = s.cuts[g + 1];
        std::size_t i = s.cuts[g];
        for (; i + 4 <= end; i += 4) {
            ++banks[static_cast<std::size_t>(labels[i])];
            ++banks[width + static_cast<std::size_t>(labels[i + 1])];
            ++banks[2 * width + static_cast<std::size_t>(labels[i + 2])];
            ++banks[3 * width + static_cast<std::size_t>(labels[i + 3])];
        }
        for (; i < end; ++i) ++banks[static_cast<std::size_t>(labels[i])];
        std::int64_t* row = s.segments.data() + g * k;
        for (std::size_t c = 0; c < k; ++c) {
            row[c] = banks[c + 1] + banks[width + c + 1] + banks[2 * width + c + 1] +
                     banks[3 * width + c + 1];
            s.class_totals[c] += row[c];
        }
    }
}

// The best gain over B = 2 .. min(|D|, 12) of one feature. The rows are
// sorted once; a value's code is then constant over a run of sorted rows, so
// each bin count needs only the run boundaries and the class counts between
// them. The counts, and the entropies computed from them in code and class
// order, are exactly those discrete_ig computes from the codes.
template <class L>
FeatureScore score_sorted_feature(std::int32_t n_classes, ScoringScratch<L>& s) {
    FeatureScore best;
    list_distinct(s);
    const std::size_t nd = s.distinct.size();
    if (nd < 2) return best;
    const std::size_t m = s.keys.size();
    const std::int64_t count = static_cast<std::int64_t>(m);
    const std::size_t k = static_cast<std::size_t>(n_classes);
    const int max_bins = static_cast<int>(std::min<std::size_t>(nd, kMaxCandidateBins));
    plan_bin_counts(max_bins, s);

    const bool by_segments = n_classes <= kSegmentMaxClasses;
    double hy;
    if (by_segments) {
        count_segments(n_classes, s);
        hy = entropy_bits_from_counts(s.class_totals.data(), k, count);
    } else {
        s.class_totals.assign(k, 0);
        for (const L slot : s.labels)
            if (slot > 0) ++s.class_totals[static_cast<std::size_t>(slot) - 1];
        hy = entropy_bits_from_counts(s.class_totals.data(), k, count);
    }

    for (int B = 2; B <= max_bins; ++B) {
        const std::size_t at = static_cast<std::size_t>(B - 2);
        const std::size_t b0 = s.bound_start[at], b1 = s.bound_start[at + 1];
        if (b0 == b1) continue;  // fewer than 3 edges
        const std::size_t n_codes = b1 - b0 - 1;
        s.table.assign(n_codes * k, 0);
        s.code_totals.assign(n_codes, 0);
        std::size_t g = 0;  // first segment of the current code
        for (std::size_t t = 0; t < n_codes; ++t) {
            std::int64_t* row = s.table.data() + t * k;
            const std::size_t lo = s.all_bounds[b0 + t], hi = s.all_bounds[b0 + t + 1];
            if (by_segments) {
                while (s.cuts[g] < lo) ++g;
                for (; g + 1 < s.cuts.size() && s.cuts[g + 1] <= hi && s.cuts[g] < hi; ++g)
                    for (std::size_t c = 0; c < k; ++c) row[c] += s.segments[g * k + c];
            } else {
                for (std::size_t i = lo; i < hi; ++i) {
                    const std::size_t slot = static_cast<std::size_t>(s.labels[i]);
                    if (slot > 0) ++row[slot - 1];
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
            const std::size_t e0 = s.edge_start[at], e1 = s.edge_start[at + 1];
            best.edges.assign(s.all_edges.begin() + static_cast<std::ptrdiff_t>(e0),
                              s.all_edges.begin() + static_cast<std::ptrdiff_t>(e1));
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
    const std::uint64_t wanted = top_k < 0 ? all : std::min(all, static_cast<std::uint64_t>(top_k));
    if (wanted > std::vector<PairCandidateRecord>().max_size()) throw std::bad_alloc();
    return static_cast<std::size_t>(wanted);
}

// The class slots of the compact labels (see FeatureRows).
template <class L>
std::vector<L> class_slots(const PairLabels& labels) {
    std::vector<L> slots(labels.labels.size());
    for (std::size_t r = 0; r < slots.size(); ++r)
        slots[r] = static_cast<L>(labels.labels[r] < 0 ? 0 : labels.labels[r] + 1);
    return slots;
}

// Scores every candidate of the column-major n x p matrix in generation
// order and keeps the records as compute_pair_candidates_native describes.
template <class L>
void score_all_pairs(const double* by_column_data, std::int64_t n, std::int64_t p,
                     const std::vector<L>& slots, std::int32_t n_classes,
                     const std::vector<std::string>& col_names, std::int64_t top_k,
                     PairCandidates& out) {
    const std::size_t rows = static_cast<std::size_t>(n);
    const std::size_t cols = static_cast<std::size_t>(p);
    const PairWorstFirstComparator worst_first{&col_names};
    FeatureRows<L> features[kOpCount];
    for (auto& f : features) {
        f.values.reserve(rows);
        f.labels.reserve(rows);
    }
    ScoringScratch<L> scratch;
    const double row_count = static_cast<double>(std::max<std::int64_t>(n, 1));

    for (std::size_t i = 0; i + 1 < cols; ++i) {
        const double* a = by_column_data + i * rows;
        for (std::size_t j = i + 1; j < cols; ++j) {
            const double* b = by_column_data + j * rows;
            for (auto& f : features) f.clear();
            for (std::size_t r = 0; r < rows; ++r) {
                const double x = a[r];
                const double z = b[r];
                if (!std::isfinite(x) || !std::isfinite(z)) continue;
                const L label = slots[r];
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
                const FeatureRows<L>& f = features[op];
                const std::int64_t eligible = static_cast<std::int64_t>(f.values.size());
                if (eligible < 3) continue;
                // The two differences have the same eligible rows: the signed
                // ones are sorted once, for both.
                if (op == kPairAbsDifference) {
                    sort_rows(features[kPairSignedDifference], scratch.diff_keys,
                              scratch.diff_labels, scratch);
                    sorted_absolute_values(scratch.diff_keys, scratch.diff_labels, scratch.keys,
                                           scratch.labels);
                } else if (op == kPairSignedDifference) {
                    std::swap(scratch.keys, scratch.diff_keys);
                    std::swap(scratch.labels, scratch.diff_labels);
                } else {
                    sort_rows(f, scratch.keys, scratch.labels, scratch);
                }
                FeatureScore score = score_sorted_feature(n_classes, scratch);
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
}

}  // namespace

const char* pair_operation_name(std::int64_t op) {
    switch (op) {
        case kPairProduct:
            return "product";
        case kPairAbsDifference:
            return "absolute_difference";
        case kPairSum:
            return "sum";
        case kPairSignedDifference:
            return "signed_difference";
        default:
            return "unknown";
    }
}

const char* pair_operation_prefix(std::int64_t op) {
    switch (op) {
        case kPairProduct:
            return "augmented_pair_prod__";
        case kPairAbsDifference:
            return "augmented_pair_absdiff__";
        case kPairSum:
            return "augmented_pair_sum__";
        case kPairSignedDifference:
            return "augmented_pair_diff__";
        default:
            return "augmented_pair_unknown__";
    }
}

std::string pair_formula(std::int64_t op, const std::string& a, const std::string& b) {
    switch (op) {
        case kPairProduct:
            return a + " * " + b;
        case kPairAbsDifference:
            return "abs(" + a + " - " + b + ")";
        case kPairSum:
            return a + " + " + b;
        case kPairSignedDifference:
            return a + " - " + b;
        default:
            return a + " ? " + b;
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
    const PairLabels labels =
        pair_class_labels(y, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    PairCandidates out;
    out.records.reserve(record_reservation(p, top_k));
    if (p < 2 || n <= 0) return out;

    const std::size_t rows = static_cast<std::size_t>(n);
    const std::size_t cols = static_cast<std::size_t>(p);
    // Column-major copy: each pair reads two contiguous columns.
    std::vector<double> by_column(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j) by_column[j * rows + r] = X[r * cols + j];

    if (labels.n_classes < 255)
        score_all_pairs(by_column.data(), n, p, class_slots<std::uint8_t>(labels), labels.n_classes,
                        col_names, top_k, out);
    else
        score_all_pairs(by_column.data(), n, p, class_slots<std::int32_t>(labels), labels.n_classes,
                        col_names, top_k, out);
    if (top_k > 0) {
        // Empty the heap worst first.
        const PairWorstFirstComparator worst_first{&col_names};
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
