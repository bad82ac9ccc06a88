#include "adaptive/adaptive_bins.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>

#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"

namespace vormik {
namespace {

// Up to this many rows the coding loop runs on the calling thread.
constexpr std::int64_t kSerialCodingRows = 4096;

// Rows grouped by stratum: `order` holds the rows sorted by (bucket, row)
// and `starts` the first position of each non-empty bucket, with its number.
struct Strata {
    std::vector<std::int32_t> order;
    std::vector<std::pair<std::uint64_t, std::size_t>> starts;  // (bucket, first position)
};

// Bucket of a label: the label itself below k, else k (the "other" bucket).
// Only the buckets that occur are materialised, so a huge n_cls costs nothing.
Strata group_by_stratum(const std::vector<std::int32_t>& labels, std::uint64_t k) {
    const std::size_t n = labels.size();
    auto bucket_of = [&](std::size_t i) {
        const auto u = static_cast<std::uint64_t>(static_cast<std::uint32_t>(labels[i]));
        return u < k ? u : k;
    };
    Strata strata;
    strata.order.resize(n);
    if (k <= 4 * static_cast<std::uint64_t>(n) + 1024) {
        // Counting sort over the k + 1 buckets keeps rows ascending in each.
        std::vector<std::size_t> start(static_cast<std::size_t>(k) + 2, 0);
        for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(bucket_of(i)) + 1];
        for (std::size_t b = 0; b <= static_cast<std::size_t>(k); ++b) {
            if (start[b + 1] > 0) strata.starts.emplace_back(b, start[b]);
            start[b + 1] += start[b];
        }
        for (std::size_t i = 0; i < n; ++i)
            strata.order[start[static_cast<std::size_t>(bucket_of(i))]++] =
                static_cast<std::int32_t>(i);
        return strata;
    }
    for (std::size_t i = 0; i < n; ++i) strata.order[i] = static_cast<std::int32_t>(i);
    std::stable_sort(strata.order.begin(), strata.order.end(), [&](std::int32_t a, std::int32_t b) {
        return bucket_of(static_cast<std::size_t>(a)) < bucket_of(static_cast<std::size_t>(b));
    });
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint64_t b = bucket_of(static_cast<std::size_t>(strata.order[t]));
        if (strata.starts.empty() || strata.starts.back().first != b)
            strata.starts.emplace_back(b, t);
    }
    return strata;
}

std::vector<std::int32_t> all_rows(std::size_t n) {
    std::vector<std::int32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::int32_t>(i);
    return rows;
}

// Numeric columns in left-to-right order.
std::vector<std::int32_t> numeric_columns(std::int64_t p, const std::vector<bool>& is_cat) {
    std::vector<std::int32_t> columns;
    for (std::int64_t j = 0; j < p; ++j)
        if (static_cast<std::size_t>(j) >= is_cat.size() || !is_cat[static_cast<std::size_t>(j)])
            columns.push_back(static_cast<std::int32_t>(j));
    return columns;
}

// Selection steps shared by both forms: the sample, the numeric columns and
// each column's elbow choice (in parallel over columns).
template <class T>
AdaptiveBinResult choose_column_bins(const DenseMatrixView<T>& X,
                                     const std::vector<std::int32_t>& labels,
                                     const std::vector<bool>& is_cat,
                                     const AdaptiveBinOptions& options) {
    const auto n = static_cast<std::size_t>(X.rows);
    const std::vector<std::int32_t> row_labels(labels.begin(),
                                               labels.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<std::int32_t> rows = stratified_adaptive_rows(
        row_labels, options.n_cls, options.sample_frac, options.random_state);
    std::vector<int> sample_labels(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
        sample_labels[k] = row_labels[static_cast<std::size_t>(rows[k])];

    AdaptiveBinResult result;
    result.num_col_indices = numeric_columns(X.cols, is_cat);
    result.n_num_cols = static_cast<std::int32_t>(result.num_col_indices.size());
    result.n_rows = static_cast<std::int32_t>(n);
    result.cols.resize(result.num_col_indices.size());

    const std::vector<int> candidates(options.candidates.begin(), options.candidates.end());
    const auto n_num = static_cast<std::int64_t>(result.num_col_indices.size());
    // A candidate of b bins asks for b + 1 rank edges and b + 1 percentile
    // edges in every column being chosen at once: a huge candidate is refused
    // here rather than by the allocator (or the system) inside the loop.
    // Each of them also holds the sampled column with its labels and, per
    // candidate, a table of bins by classes (at most one class per sampled
    // row, however large n_cls is).
    const int largest =
        candidates.empty() ? 0 : *std::max_element(candidates.begin(), candidates.end());
    if (largest > 0 && n_num > 0) {
        const std::string label =
            "select_adaptive_bins_cpp candidate edges(b=" + std::to_string(largest) + ")";
        const auto columns_at_once = static_cast<std::size_t>(
            std::min<std::int64_t>(n_num, region_thread_count(n_num >= 2)));
        const std::size_t classes = std::min<std::size_t>(
            static_cast<std::size_t>(std::max<std::int32_t>(options.n_cls, 1)), rows.size());
        const std::size_t per_column =
            checked_mul_size_t(16, static_cast<std::size_t>(largest) + 1, label) +
            checked_mul_size_t(checked_mul_size_t(8, static_cast<std::size_t>(largest), label),
                               classes, label) +
            checked_mul_size_t(32, rows.size(), label);
        ensure_native_memory_available(checked_mul_size_t(per_column, columns_at_once, label),
                                       label);
    }
    parallel_for(n_num, LoopOptions{n_num >= 2, Schedule::dynamic, 1}, [&](std::int64_t j, int) {
        options.deadline.check("prepare_and_mine_l1 column preparation");
        const std::int64_t col = result.num_col_indices[static_cast<std::size_t>(j)];
        std::vector<double> values(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) values[k] = X.at(rows[k], col);
        ColAdaptResult& out = result.cols[static_cast<std::size_t>(j)];
        out.chosen_b = elbow_stop_nb_cpp(values, sample_labels, options.n_cls, candidates,
                                         options.ratio, out.edges, out.ig_scores);
    });
    return result;
}

}  // namespace

std::vector<std::int32_t> stratified_adaptive_rows(const std::vector<std::int32_t>& labels,
                                                   std::int32_t n_cls, double frac,
                                                   std::uint64_t seed) {
    if (!std::isfinite(frac) || frac <= 0.0 || frac >= 1.0) frac = 1.0;
    const std::size_t n = labels.size();
    if (frac == 1.0 || n < 1) return all_rows(n);

    const auto k = static_cast<std::uint64_t>(std::max<std::int32_t>(n_cls, 1));
    Strata strata = group_by_stratum(labels, k);
    std::vector<std::int32_t> sample;
    for (std::size_t t = 0; t < strata.starts.size(); ++t) {
        const std::uint64_t bucket = strata.starts[t].first;
        const std::size_t first = strata.starts[t].second;
        const std::size_t last = t + 1 < strata.starts.size() ? strata.starts[t + 1].second : n;
        const std::size_t s = last - first;
        std::int32_t* rows = strata.order.data() + first;
        std::mt19937_64 engine(seed + 0x9E3779B97F4A7C15ULL + bucket * 0xBF58476D1CE4E5B9ULL);
        const double wanted = std::ceil(frac * static_cast<double>(s));
        const std::size_t take =
            std::min(s, std::max<std::size_t>(1, static_cast<std::size_t>(wanted)));
        shuffle_with_engine(rows, s, engine);
        sample.insert(sample.end(), rows, rows + take);
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    if (sample.empty()) return all_rows(n);
    return sample;
}

std::int32_t adaptive_code(const std::vector<double>& edges, std::int32_t chosen_b, double v) {
    if (!std::isfinite(v)) return -1;
    std::int32_t c = bin_code_of(edges, v);
    c = std::min(c, chosen_b - 1);
    return std::max(c, 0);
}

AdaptiveBinResult select_adaptive_bins_cpp(const DenseMatrixView<double>& X,
                                           const std::vector<std::int32_t>& labels,
                                           const std::vector<bool>& is_cat,
                                           const AdaptiveBinOptions& options) {
    // The code matrix is asked for first, so that a table too large for it
    // is refused before the selection allocates anything.
    const auto n = static_cast<std::size_t>(X.rows);
    const std::size_t n_num = numeric_columns(X.cols, is_cat).size();
    const std::string label = "select_adaptive_bins_cpp X_codes_flat_int32(n=" + std::to_string(n) +
                              ", n_num_cols=" + std::to_string(n_num) + ")";
    const std::size_t cells = checked_mul_size_t(n, n_num, label);
    ensure_native_memory_available(checked_mul_size_t(cells, 4, label), label);
    AdaptiveBinResult result = choose_column_bins(X, labels, is_cat, options);
    result.x_codes.assign(cells, -1);

    const bool parallel = X.rows > kSerialCodingRows && n_num > 0;
    parallel_for(
        X.rows, LoopOptions{parallel, Schedule::static_blocks, 1}, [&](std::int64_t i, int) {
            std::int32_t* out = result.x_codes.data() + static_cast<std::size_t>(i) * n_num;
            for (std::size_t j = 0; j < n_num; ++j)
                out[j] = adaptive_code(result.cols[j].edges, result.cols[j].chosen_b,
                                       X.at(i, result.num_col_indices[j]));
        });
    return result;
}

template <class T>
AdaptiveBinResult select_adaptive_bins_metadata_only_cpp(const DenseMatrixView<T>& X,
                                                         const std::vector<std::int32_t>& labels,
                                                         const std::vector<bool>& is_cat,
                                                         const AdaptiveBinOptions& options) {
    return choose_column_bins(X, labels, is_cat, options);
}

template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<float>(
    const DenseMatrixView<float>&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const AdaptiveBinOptions&);
template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<double>(
    const DenseMatrixView<double>&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const AdaptiveBinOptions&);

}  // namespace vormik
