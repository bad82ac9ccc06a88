/*
 * Prepares the label and column facts that transaction building reads. rank_labels gives each
 * non-negative label the rank of its value among the distinct classes, and complete_label_facts
 * must run after it, since it counts classes by those ranks and builds the Pearson target.
 * categorise turns a categorical column's texts into sorted category codes. category_utilities
 * scores each category from those codes and the finished label facts. The remaining helpers format
 * numbers, throw when a column outgrows its 32-bit bin keys, and derive per-bin scales and the top
 * pre-coded bin.
 */
#include "transactions/column_prep.hpp"

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace vormik {

template <class Label>
LabelFacts rank_labels(const Label* labels, std::size_t n) {
    LabelFacts facts;
    std::int64_t max_label = -1;
    for (std::size_t i = 0; i < n; ++i)
        max_label = std::max<std::int64_t>(max_label, static_cast<std::int64_t>(labels[i]));
    // Every row starts at rank -1, and negative labels keep it; with no non-negative label (or n =
    // 0) the classes stay empty.
    facts.ranks.assign(n, -1);
    if (max_label < 0) return facts;
    const auto span = static_cast<std::size_t>(max_label) + 1;
    // A dense table is used when the label range is small next to n, otherwise sort and unique;
    // both give ascending classes and the same ranks, e.g. labels {5, -1, 2, 5} give classes [2,
    // 5] and ranks [1, -1, 0, 1].
    if (span <= 4 * n + 1024) {
        std::vector<std::int32_t> rank_of(span, -1);
        for (std::size_t i = 0; i < n; ++i)
            if (labels[i] >= 0) rank_of[static_cast<std::size_t>(labels[i])] = 0;
        for (std::size_t v = 0; v < span; ++v) {
            if (rank_of[v] < 0) continue;
            rank_of[v] = static_cast<std::int32_t>(facts.classes.size());
            facts.classes.push_back(static_cast<std::int64_t>(v));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (labels[i] >= 0) facts.ranks[i] = rank_of[static_cast<std::size_t>(labels[i])];
        return facts;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (labels[i] >= 0) facts.classes.push_back(static_cast<std::int64_t>(labels[i]));
    std::sort(facts.classes.begin(), facts.classes.end());
    facts.classes.erase(std::unique(facts.classes.begin(), facts.classes.end()),
                        facts.classes.end());
    for (std::size_t i = 0; i < n; ++i)
        if (labels[i] >= 0)
            facts.ranks[i] =
                static_cast<int>(std::lower_bound(facts.classes.begin(), facts.classes.end(),
                                                  static_cast<std::int64_t>(labels[i])) -
                                 facts.classes.begin());
    return facts;
}

template <class Label>
void complete_label_facts(LabelFacts& facts, const Label* labels, std::size_t n) {
    facts.as_double.resize(n);
    facts.class_counts.assign(facts.classes.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        // as_double and label_sum take every label, negative ones included, while class_counts
        // takes only ranked rows.
        facts.as_double[i] = static_cast<double>(labels[i]);
        if (facts.ranks[i] >= 0) ++facts.class_counts[static_cast<std::size_t>(facts.ranks[i])];
        facts.label_sum += labels[i];
    }
    facts.pearson = pearson_target(facts.as_double.data(), n);
}

template LabelFacts rank_labels<std::int64_t>(const std::int64_t*, std::size_t);
template LabelFacts rank_labels<std::int32_t>(const std::int32_t*, std::size_t);
template void complete_label_facts<std::int64_t>(LabelFacts&, const std::int64_t*, std::size_t);
template void complete_label_facts<std::int32_t>(LabelFacts&, const std::int32_t*, std::size_t);

void throw_categories_beyond_keys(std::int64_t j, std::int64_t count, std::int64_t stride) {
    throw std::invalid_argument("categorical column " + std::to_string(j) + " has " +
                                std::to_string(count) + " categories, more than the " +
                                std::to_string(max_bin_number(stride, j)) +
                                " that fit its 32-bit bin keys");
}

void throw_precoded_beyond_keys(std::int64_t j, std::int64_t stride) {
    throw std::invalid_argument(
        "pre-coded column " + std::to_string(j) + " holds a bin code above " +
        std::to_string(max_bin_number(stride, j) - 1) + ", beyond its 32-bit bin keys");
}

void throw_bins_beyond_keys(std::int64_t j, std::int64_t bins) {
    throw std::invalid_argument("column " + std::to_string(j) + " cannot hold " +
                                std::to_string(bins) + " bins within its 32-bit bin keys");
}

std::string fixed3(double v) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.3f", v);
    // The buffer holds the widest "%.3f" text of any finite double (about 314 characters).
    return buffer;
}

std::string truncated_integer(double v) {
    const double t = std::trunc(v);
    // Any value in (-1, 1), including -0.0, prints as "0" rather than "-0".
    if (t == 0.0) return "0";
    // Below 9e18 the truncated value fits a long long exactly; larger, infinite or NaN values go
    // through "%.0f".
    if (std::fabs(t) < 9.0e18) return std::to_string(static_cast<long long>(t));
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", t);
    return buffer;
}

CategoryColumn categorise(const std::vector<std::string>& strings, const std::vector<bool>& valid,
                          std::size_t n) {
    CategoryColumn out;
    // A column without texts (not categorical) gets empty codes and categories.
    if (strings.empty()) return out;
    out.row_codes.assign(n, -1);
    // The views point into `strings`, which outlives this function; the categories themselves are
    // copied out as strings.
    std::unordered_map<std::string_view, std::int32_t> first_seen;
    std::vector<std::string_view> distinct;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        const std::string_view text(strings[i]);
        const auto [it, inserted] =
            first_seen.try_emplace(text, static_cast<std::int32_t>(distinct.size()));
        if (inserted) distinct.push_back(text);
        out.row_codes[i] = it->second;
    }
    // Codes are first given in first-seen order, then remapped to the byte-wise sorted order: rows
    // "b", "a", "b" first get 0, 1, 0, and after sorting they get codes 1, 0, 1 with categories
    // [a, b].
    std::vector<std::int32_t> order(distinct.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int32_t>(k);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return distinct[static_cast<std::size_t>(a)] < distinct[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> sorted_index(distinct.size());
    out.categories.reserve(distinct.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted_index[static_cast<std::size_t>(order[k])] = static_cast<std::int32_t>(k);
        out.categories.emplace_back(distinct[static_cast<std::size_t>(order[k])]);
    }
    for (auto& code : out.row_codes)
        if (code >= 0) code = sorted_index[static_cast<std::size_t>(code)];
    return out;
}

std::vector<double> category_utilities(const CategoryColumn& column, const LabelFacts& labels) {
    const std::size_t K = column.categories.size();
    std::vector<double> utility(K, 0.0);
    if (K == 0) return utility;
    const std::size_t n_classes = labels.classes.size();
    const std::size_t n = labels.ranks.size();
    const auto n64 = static_cast<std::int64_t>(n);
    // Rows grouped by category (counting sort), then per category its class
    // counts and label sum; one class table is reused across categories.
    std::vector<std::size_t> start(K + 1, 0);
    for (const std::int32_t code : column.row_codes)
        if (code >= 0) ++start[static_cast<std::size_t>(code) + 1];
    for (std::size_t k = 0; k < K; ++k) start[k + 1] += start[k];
    std::vector<std::uint32_t> rows_by_category(start.back());
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t code = column.row_codes[i];
            if (code >= 0)
                rows_by_category[fill[static_cast<std::size_t>(code)]++] =
                    static_cast<std::uint32_t>(i);
        }
    }
    std::vector<std::int64_t> group_counts(n_classes, 0);
    for (std::size_t c = 0; c < K; ++c) {
        std::fill(group_counts.begin(), group_counts.end(), 0);
        Int128 group_sum = 0;
        for (std::size_t t = start[c]; t < start[c + 1]; ++t) {
            const std::uint32_t row = rows_by_category[t];
            if (labels.ranks[row] >= 0) ++group_counts[static_cast<std::size_t>(labels.ranks[row])];
            // The sum counts every row of the category, including rows whose label has no rank,
            // just as the count below does.
            group_sum += static_cast<std::int64_t>(labels.as_double[row]);
        }
        const auto count = static_cast<std::int64_t>(start[c + 1] - start[c]);
        const double score = nmi_indicator_from_counts(group_counts.data(), count,
                                                       labels.class_counts.data(), n_classes, n64);
        // Compares the category's mean label with the table's mean, group_sum / count > label_sum
        // / n, cross-multiplied in 128 bits to avoid division and overflow.
        const bool above_mean = group_sum * n64 - Int128{count} * labels.label_sum > 0;
        // A category whose mean label is not above the table mean keeps only 5% of its score.
        utility[c] = score * (above_mean ? 1.0 : 0.05);
    }
    return utility;
}

std::vector<double> bin_scales(const std::vector<double>& edges) {
    // Needs at least one edge. Each bin's scale is its upper edge over the last edge, e.g. edges
    // [0, 2, 4] give [0.5, 1.0]; a last edge <= 0 leaves the upper edges unscaled.
    const double max_edge = edges.back();
    const double divisor = max_edge > 0 ? max_edge : 1.0;
    std::vector<double> scale(edges.size() - 1);
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) scale[k] = edges[k + 1] / divisor;
    return scale;
}

std::int64_t precoded_top(const double* values, std::size_t n, std::int64_t stride,
                          std::int64_t j) {
    const std::int64_t limit = max_bin_number(stride, j);  // largest bin number
    // Starting at 0 means a column of negative or non-finite values reports 0.
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) top = std::max(top, std::trunc(values[i]));
    // top + 1 codes must fit the limit: with a limit of 100, a top of 99 passes and 100 throws.
    if (top + 1.0 > static_cast<double>(limit)) throw_precoded_beyond_keys(j, stride);
    return static_cast<std::int64_t>(top);
}

}  // namespace vormik
