// The fused L=1 core: column preparation as in transaction preparation (the
// shared pieces of transactions/column_prep.hpp), then one scan of the rows
// that counts every item's support and class histogram, the top-K
// selection, and the training matrix straight from the selected items' row
// lists (pattern by pattern).
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "adaptive/l1_scoring.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Columns between two reads of the clock during column preparation, and
// rows between two reads during the scan.
constexpr std::size_t kColumnsPerDeadlineCheck = 256;
constexpr std::size_t kRowsPerDeadlineCheck = 256;
// Numeric ranges below this are widened to it when the scan scales a value.
constexpr double kSmallestScanRange = 1e-15;

enum class L1Kind { Numeric, Categorical, Precoded, Adaptive };

// What the scan needs about a column that produced at least one item. Every
// row's bin is known after column preparation: numeric kinds keep it in
// `small_codes` (bins below 128) or `row_codes`, a categorical column keeps
// `row_codes` when the category cache is on and otherwise looks the row's
// text up in `category_index`. -1 marks a row without a bin.
struct L1ColDesc {
    std::int32_t col = 0;
    std::int32_t n_bins = 0;
    std::vector<double> bin_utility;
    std::vector<std::int32_t> bin_item;
    std::unordered_map<std::string_view, std::int32_t> category_index;
    std::vector<std::int32_t> row_codes;
    std::vector<std::int8_t> small_codes;
    bool is_cat = false;
};

// One column prepared on its own (in parallel with the others): its
// per-column database entries, the utility of each bin, the rows' bins for
// the scan, its original-feature scores, and what its item labels need.
struct PreparedColumn {
    L1Kind kind = L1Kind::Numeric;
    std::int32_t nb_col = 0;
    std::vector<double> all_edges;
    std::vector<double> bin_scale;
    double corr = 0.0;
    std::vector<double> utility;  // per bin
    L1ColDesc desc;               // rows' bins (numeric kinds) or categories
    bool scored = false;          // a numeric original feature
    double score = 0.0;
    std::vector<std::string> dummy_names;  // categorical original features
    std::vector<double> dummy_scores;
    std::vector<std::string> categories;
    bool is_int = false;
    double col_min = 0.0, col_range = 1.0;  // label scaling of plain numeric columns
};

// What every column's preparation reads.
struct ColumnContext {
    const LabelFacts& labels;
    const std::vector<std::string>& names;
    const L1FitOptions& options;
    std::size_t n = 0;
};

bool has_items(const std::vector<double>& utility) {
    return std::any_of(utility.begin(), utility.end(), [](double u) { return u > 0; });
}

// Keeps row codes in one byte when every bin number fits.
void keep_codes(L1ColDesc& desc, std::vector<std::int32_t>&& codes) {
    if (desc.n_bins <= 127) {
        desc.small_codes.resize(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            desc.small_codes[i] = static_cast<std::int8_t>(codes[i]);
    } else {
        desc.row_codes = std::move(codes);
    }
}

std::vector<double> index_ramp(std::int32_t n_bins) {
    std::vector<double> ramp(static_cast<std::size_t>(n_bins) + 1);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k);
    return ramp;
}

void score_numeric_feature(PreparedColumn& out, const ColumnContext& ctx,
                           const std::vector<std::int32_t>& codes) {
    if (!ctx.options.compute_original_scores) return;
    out.scored = true;
    out.score = l1_ig_multicodes(codes, ctx.labels.ranks, ctx.labels.class_counts,
                                 static_cast<std::int64_t>(ctx.n), ctx.labels.classes.size());
}

// Pre-coded and adaptive columns: bins are indices, of uniform scale
// 1 / n_bins and weight |r|.
void finish_index_column(PreparedColumn& out, const ColumnContext& ctx, double r,
                         std::int32_t n_bins, std::vector<std::int32_t>&& codes) {
    score_numeric_feature(out, ctx, codes);
    out.nb_col = n_bins;
    out.all_edges = index_ramp(n_bins);
    out.bin_scale.assign(static_cast<std::size_t>(n_bins), 1.0 / static_cast<double>(n_bins));
    out.corr = r;
    out.utility.resize(out.bin_scale.size());
    for (std::size_t b = 0; b < out.bin_scale.size(); ++b)
        out.utility[b] = binned_utility(r, std::fabs(r), out.bin_scale, b);
    out.desc.n_bins = n_bins;
    if (has_items(out.utility)) keep_codes(out.desc, std::move(codes));
}

void prepare_adaptive_column(PreparedColumn& out, const ColumnContext& ctx, const double* values,
                             const ColAdaptResult& chosen) {
    const std::vector<double>& e = chosen.edges;
    const auto n_bins = static_cast<std::int32_t>(e.empty() ? 0 : e.size() - 1);
    if (n_bins <= 0) {
        out.all_edges = {0.0};
        return;
    }
    std::vector<std::int32_t> codes(ctx.n);
    for (std::size_t i = 0; i < ctx.n; ++i) codes[i] = bin_code_or_missing(e, n_bins, values[i]);
    std::vector<std::int32_t> read_as(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) read_as[i] = codes[i] < 0 ? 0 : codes[i];
    const double r = pearson_cpp(read_as, ctx.labels.pearson);
    finish_index_column(out, ctx, r, n_bins, std::move(codes));
}

void prepare_precoded_column(PreparedColumn& out, const ColumnContext& ctx, const double* values,
                             std::int64_t top) {
    std::vector<std::int32_t> codes(ctx.n);
    std::vector<double> read_as(ctx.n);
    for (std::size_t i = 0; i < ctx.n; ++i) {
        read_as[i] = precoded_correlation_value(values[i]);
        codes[i] = precoded_code(values[i], top);
    }
    const double r = pearson_cpp(read_as.data(), ctx.labels.as_double.data(), ctx.n);
    finish_index_column(out, ctx, r, static_cast<std::int32_t>(top + 1), std::move(codes));
}

// Plain numeric and integer columns: quantile bins of the working values
// (scaled, or raw for integer columns; NaN for missing).
template <class T>
void prepare_numeric_column(PreparedColumn& out, const ColumnContext& ctx, std::size_t j,
                            std::int64_t stride, const double* working,
                            const DenseMatrixView<T>& X) {
    const std::size_t n = ctx.n;
    BinningScratch scratch;
    ColumnBinning binned;
    choose_and_kbins_cpp(working, ctx.labels.ranks.data(), n,
                         static_cast<int>(ctx.labels.classes.size()), ctx.options.B, scratch,
                         binned);
    const std::vector<double>& edges = binned.edges;
    const auto n_bins = static_cast<std::int32_t>(edges.size() - 1);
    if (bin_key(n_bins, stride, static_cast<std::int64_t>(j)) < 0)
        throw_bins_beyond_keys(static_cast<std::int64_t>(j), n_bins);

    // Row codes of the scan: the bin of the value scaled by the scan's rule,
    // which is the kbins code unless the range is below the scan's floor.
    std::vector<std::int32_t> codes(n);
    if (out.is_int || out.col_range >= kSmallestScanRange) {
        for (std::size_t i = 0; i < n; ++i)
            codes[i] = std::isnan(working[i]) ? -1 : binned.codes[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = X.at(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
            codes[i] = std::isnan(working[i])
                           ? -1
                           : bin_code_or_missing(edges, n_bins,
                                                 (v - out.col_min) / kSmallestScanRange);
        }
    }
    score_numeric_feature(out, ctx, codes);
    out.nb_col = n_bins;
    out.bin_scale = bin_scales(edges);
    out.corr = pearson_cpp(binned.codes, ctx.labels.pearson);
    out.utility.resize(out.bin_scale.size());
    for (std::size_t b = 0; b < out.bin_scale.size(); ++b)
        out.utility[b] = binned_utility(out.corr, std::fabs(out.corr), out.bin_scale, b);
    out.all_edges = edges;
    out.desc.n_bins = n_bins;
    if (has_items(out.utility)) keep_codes(out.desc, std::move(codes));
}

void prepare_categorical_column(PreparedColumn& out, const ColumnContext& ctx,
                                const std::string& name, CategoryColumn& column,
                                bool cache_codes) {
    const std::size_t n = ctx.n;
    const std::size_t K = column.categories.size();
    if (ctx.options.compute_original_scores) {
        // Class counts per category and of the missing rows, in one pass.
        const std::size_t C = ctx.labels.classes.size();
        std::vector<std::int64_t> in((K + 1) * C, 0);
        bool any_missing = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t code = column.row_codes.empty() ? -1 : column.row_codes[i];
            const std::size_t slot = code < 0 ? K : static_cast<std::size_t>(code);
            any_missing = any_missing || code < 0;
            const int rank = ctx.labels.ranks[i];
            if (rank >= 0) ++in[slot * C + static_cast<std::size_t>(rank)];
        }
        std::vector<std::int64_t> scratch;
        const auto n64 = static_cast<std::int64_t>(n);
        for (std::size_t c = 0; c <= K; ++c) {
            if (c == K && !any_missing) break;
            out.dummy_names.push_back(
                l1_dummy_name(name, c == K ? std::string("<NA>") : column.categories[c]));
            out.dummy_scores.push_back(
                l1_ig_binary_from_counts(ctx.labels.class_counts, in.data() + c * C, C, n64,
                                         scratch));
        }
    }
    out.utility = category_utilities(column, ctx.labels);
    out.nb_col = static_cast<std::int32_t>(K);
    out.all_edges = {0.0, 1.0};
    out.bin_scale = {1.0};
    out.desc.n_bins = static_cast<std::int32_t>(K);
    out.desc.is_cat = true;
    if (has_items(out.utility) && cache_codes) out.desc.row_codes = std::move(column.row_codes);
    out.categories = std::move(column.categories);
}

// The label of bin b of a prepared column.
std::string item_label(const PreparedColumn& column, const std::string& name, std::size_t b) {
    switch (column.kind) {
        case L1Kind::Categorical:
            return name + "=" + column.categories[b];
        case L1Kind::Adaptive:
        case L1Kind::Precoded:
            return name + "=[" + fixed3(static_cast<double>(b)) + "," +
                   fixed3(static_cast<double>(b + 1)) + "]";
        case L1Kind::Numeric:
            break;
    }
    const double e0 = column.all_edges[b], e1 = column.all_edges[b + 1];
    if (column.is_int) return name + "=[" + fixed3(e0) + "," + fixed3(e1) + "]";
    return name + "=[" + fixed3(e0 * column.col_range + column.col_min) + "," +
           fixed3(e1 * column.col_range + column.col_min) + "]";
}

// The state of the serial pass that creates the items, columns in order.
struct L1Build {
    L1FitResult result;
    std::vector<L1ColDesc> descs;
    std::int32_t n_items = 0;
    double top_utility = 0.0;
    std::vector<std::string> categorical_names;  // original features, listed last
    std::vector<double> categorical_scores;
};

// Appends column j's database entries, creates its items (bin b gets one
// when its utility is positive) and keeps its descriptor when it has any.
void commit_column(L1Build& build, std::size_t j, const std::string& name,
                   PreparedColumn& column) {
    TransactionDataCpp& td = build.result.td;
    td.nb_col.push_back(column.nb_col);
    td.all_edges.push_back(column.all_edges);
    td.bin_scale.push_back(std::move(column.bin_scale));
    td.col_corr.push_back(column.corr);
    if (column.scored) {
        build.result.original_feature_names.push_back(name);
        build.result.original_feature_scores.push_back(column.score);
    }
    build.categorical_names.insert(build.categorical_names.end(), column.dummy_names.begin(),
                                   column.dummy_names.end());
    build.categorical_scores.insert(build.categorical_scores.end(), column.dummy_scores.begin(),
                                    column.dummy_scores.end());

    L1ColDesc& desc = column.desc;
    desc.col = static_cast<std::int32_t>(j);
    desc.bin_item.assign(column.utility.size(), 0);
    desc.bin_utility.assign(column.utility.size(), 0.0);
    for (std::size_t b = 0; b < column.utility.size(); ++b) {
        const double u = column.utility[b];
        if (!(u > 0)) continue;
        const std::int32_t id = ++build.n_items;
        td.item_map.emplace(id, item_label(column, name, b));
        td.bn2id.emplace(static_cast<std::int32_t>(static_cast<std::int64_t>(b + 1) *
                                                       td.bkey_stride +
                                                   desc.col),
                         id);
        td.item_col.push_back(desc.col);
        desc.bin_item[b] = id;
        desc.bin_utility[b] = u;
        build.top_utility = std::max(build.top_utility, u);
    }
    if (column.kind == L1Kind::Categorical) {
        td.cat_categories[j] = std::move(column.categories);
        if (has_items(column.utility) && desc.row_codes.empty()) {
            const auto& categories = td.cat_categories[j];
            for (std::size_t c = 0; c < categories.size(); ++c)
                desc.category_index.emplace(std::string_view(categories[c]),
                                            static_cast<std::int32_t>(c));
        }
    }
    if (has_items(column.utility)) build.descs.push_back(std::move(desc));
}

// Each row's bin in descriptor d for rows [r0, r1), written to out[r - r0];
// -1 when the row has none.
void bins_of_rows(const L1ColDesc& desc, const L1FitOptions& options, std::size_t r0,
                  std::size_t r1, std::int32_t* out) {
    if (!desc.small_codes.empty()) {
        for (std::size_t r = r0; r < r1; ++r) out[r - r0] = desc.small_codes[r];
    } else if (!desc.row_codes.empty()) {
        for (std::size_t r = r0; r < r1; ++r) out[r - r0] = desc.row_codes[r];
    } else {
        const auto j = static_cast<std::size_t>(desc.col);
        const bool has_data = j < options.cat_values.size() && !options.cat_values[j].empty();
        for (std::size_t r = r0; r < r1; ++r) {
            out[r - r0] = -1;
            if (!has_data || !options.cat_present[j][r]) continue;
            const auto it = desc.category_index.find(std::string_view(options.cat_values[j][r]));
            if (it != desc.category_index.end()) out[r - r0] = it->second;
        }
    }
}

// Calls body(r, b) for every row r in [0, n), ascending, that has a bin b
// (0 <= b < n_bins) in descriptor d, and chunk_done(r1) after each chunk of
// rows [r0, r1).
template <class Body, class ChunkDone>
void for_each_row_bin(const L1ColDesc& desc, const L1FitOptions& options, std::size_t n,
                      Body&& body, ChunkDone&& chunk_done) {
    std::vector<std::int32_t> bins(kRowsPerDeadlineCheck);
    for (std::size_t r0 = 0; r0 < n; r0 += kRowsPerDeadlineCheck) {
        const std::size_t r1 = std::min(n, r0 + kRowsPerDeadlineCheck);
        bins_of_rows(desc, options, r0, r1, bins.data());
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t b = bins[r - r0];
            if (b >= 0 && b < desc.n_bins) body(r, static_cast<std::size_t>(b));
        }
        chunk_done(r1);
    }
}

}  // namespace

void check_labels_cover_x_rows(std::size_t n_labels, std::size_t n_rows) {
    if (n_labels < n_rows)
        throw std::invalid_argument("y length " + std::to_string(n_labels) + " is shorter than the " +
                                    std::to_string(n_rows) + " rows of X_num");
}

template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(const DenseMatrixView<T>& X,
                                         const std::vector<std::int32_t>& labels,
                                         const L1FitOptions& options,
                                         const AdaptiveColumns& adaptive,
                                         const Deadline& deadline) {
    const auto n = static_cast<std::size_t>(X.rows);
    const auto p = static_cast<std::size_t>(X.cols);
    check_labels_cover_x_rows(labels.size(), n);
    {
        const std::string label =
            "prepare_and_mine_l1_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")";
        const std::size_t cells = checked_mul_size_t(n, p, label);
        ensure_native_memory_available(checked_mul_size_t(8, cells, label) +
                                           checked_mul_size_t(16, n, label),
                                       label);
    }
    deadline.check("prepare_and_mine_l1 setup");

    auto flag = [](const std::vector<bool>& bits, std::size_t j) {
        return j < bits.size() && bits[j];
    };
    std::size_t cat_flags = 0;
    for (std::size_t j = 0; j < p; ++j) cat_flags += flag(options.is_cat, j) ? 1 : 0;
    const bool cache_codes =
        cat_flags > 0 && fits_half_native_budget(4 * static_cast<std::uint64_t>(cat_flags) * n);

    LabelFacts facts = rank_labels(labels.data(), n);
    complete_label_facts(facts, labels.data(), n);
    const std::vector<std::string> names = normalised_column_names(options.col_names, p);

    L1Build build;
    TransactionDataCpp& td = build.result.td;
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::size_t>(p, kDefaultBkeyStride));
    td.n_rows = static_cast<std::int32_t>(n);
    td.n_cols = static_cast<std::int32_t>(p);
    td.cat_categories.assign(p, {});
    td.is_cat_v.assign(p, false);
    td.is_int_v.assign(p, false);
    td.is_precoded_v.assign(p, false);

    // Column kinds; an adaptive column is pre-coded with its own edges.
    std::vector<std::int64_t> adaptive_pos(p, -1);
    if (adaptive.num_col_indices != nullptr && adaptive.cols != nullptr) {
        const auto& indices = *adaptive.num_col_indices;
        const std::size_t count = std::min(indices.size(), adaptive.cols->size());
        for (std::size_t a = 0; a < count; ++a)
            if (indices[a] >= 0 && static_cast<std::size_t>(indices[a]) < p)
                adaptive_pos[static_cast<std::size_t>(indices[a])] = static_cast<std::int64_t>(a);
    }
    std::vector<L1Kind> kinds(p, L1Kind::Numeric);
    std::vector<ColumnKind> stored(p, ColumnKind::Numeric);  // how the store reads each column
    for (std::size_t j = 0; j < p; ++j) {
        bool cat = flag(options.is_cat, j), integer = flag(options.is_int, j);
        bool pre = flag(options.is_precoded, j);
        if (pre) cat = integer = false;
        if (adaptive_pos[j] >= 0) {
            pre = true;
            cat = integer = false;
        }
        td.is_cat_v[j] = cat;
        td.is_int_v[j] = integer;
        td.is_precoded_v[j] = pre;
        if (cat) {
            kinds[j] = L1Kind::Categorical;
            stored[j] = ColumnKind::Categorical;
        } else if (adaptive_pos[j] >= 0) {
            kinds[j] = L1Kind::Adaptive;
            stored[j] = ColumnKind::Precoded;
        } else if (pre) {
            kinds[j] = L1Kind::Precoded;
            stored[j] = ColumnKind::Precoded;
        } else {
            stored[j] = integer ? ColumnKind::Integer : ColumnKind::Numeric;
        }
    }

    // Checks before any column work: categorical data of the right shape,
    // and every bin number within the 32-bit bin keys.
    const std::int64_t stride = td.bkey_stride;
    std::vector<CategoryColumn> categorised(p);
    const auto has_categories = [&](std::size_t j) {
        return kinds[j] == L1Kind::Categorical && j < options.cat_values.size() &&
               !options.cat_values[j].empty();
    };
    for (std::size_t j = 0; j < p; ++j)
        if (has_categories(j) &&
            (options.cat_values[j].size() < n || options.cat_present.size() <= j ||
             options.cat_present[j].size() < n))
            throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) +
                                        " must hold one string and validity bit per row");
    // The categories of each column (a hash of every row's text), columns
    // in parallel.
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1},
                 [&](std::int64_t jj, int) {
                     const auto j = static_cast<std::size_t>(jj);
                     if (has_categories(j))
                         categorised[j] = categorise(options.cat_values[j], options.cat_present[j], n);
                 });
    for (std::size_t j = 0; j < p; ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        if (has_categories(j)) {
            const auto count = static_cast<std::int64_t>(categorised[j].categories.size());
            if (bin_key(count, stride, jj) < 0) throw_categories_beyond_keys(jj, count, stride);
        } else if (kinds[j] == L1Kind::Adaptive) {
            const auto& edges = (*adaptive.cols)[static_cast<std::size_t>(adaptive_pos[j])].edges;
            const auto bins = static_cast<std::int64_t>(edges.empty() ? 0 : edges.size() - 1);
            if (bin_key(bins, stride, jj) < 0) throw_bins_beyond_keys(jj, bins);
        }
    }

    // Scaling of the plain numeric and integer columns, and the column-major
    // copy the column pass reads.
    ColumnStore store = store_columns(X, stored, td.col_min, td.col_range, true);
    // A pre-coded column gets one bin, edge, scale and item (with its label
    // and map entries) per code up to its largest: a few hundred bytes each.
    std::vector<std::int64_t> precoded_tops(p, 0);
    {
        constexpr std::uint64_t kBytesPerCode = 256;
        const char* label = "prepare_and_mine_l1 pre-coded bin tables";
        std::uint64_t codes = 0;
        for (std::size_t j = 0; j < p; ++j) {
            if (kinds[j] != L1Kind::Precoded) continue;
            precoded_tops[j] =
                precoded_top(store.column(j), n, stride, static_cast<std::int64_t>(j));
            codes += static_cast<std::uint64_t>(precoded_tops[j]) + 1;
        }
        ensure_native_memory_available(checked_mul_size_t(kBytesPerCode, codes, label), label);
    }

    // --- Column preparation: each column on its own, in parallel (the
    // binning dominates the call); then the items, serially in column order.
    const ColumnContext ctx{facts, names, options, n};
    std::vector<PreparedColumn> prepared(p);
    for (std::size_t j = 0; j < p; ++j) {
        prepared[j].kind = kinds[j];
        prepared[j].is_int = td.is_int_v[j];
        prepared[j].col_min = td.col_min[j];
        prepared[j].col_range = td.col_range[j];
    }
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1},
                 [&](std::int64_t jj, int) {
                     const auto j = static_cast<std::size_t>(jj);
                     if (deadline.armed && j % kColumnsPerDeadlineCheck == 0)
                         deadline.check("prepare_and_mine_l1 column preparation");
                     PreparedColumn& out = prepared[j];
                     switch (kinds[j]) {
                         case L1Kind::Categorical:
                             prepare_categorical_column(out, ctx, names[j], categorised[j],
                                                        cache_codes);
                             categorised[j] = CategoryColumn{};
                             break;
                         case L1Kind::Adaptive:
                             prepare_adaptive_column(
                                 out, ctx, store.column(j),
                                 (*adaptive.cols)[static_cast<std::size_t>(adaptive_pos[j])]);
                             break;
                         case L1Kind::Precoded:
                             prepare_precoded_column(out, ctx, store.column(j), precoded_tops[j]);
                             break;
                         case L1Kind::Numeric:
                             prepare_numeric_column(out, ctx, j, stride, store.column(j), X);
                             break;
                     }
                 });
    store = ColumnStore{};
    for (std::size_t j = 0; j < p; ++j) {
        commit_column(build, j, names[j], prepared[j]);
        prepared[j] = PreparedColumn{};
    }
    L1FitResult& result = build.result;
    result.original_feature_names.insert(result.original_feature_names.end(),
                                         build.categorical_names.begin(),
                                         build.categorical_names.end());
    result.original_feature_scores.insert(result.original_feature_scores.end(),
                                          build.categorical_scores.begin(),
                                          build.categorical_scores.end());

    // Bin utilities relative to the best item.
    if (build.top_utility > 0)
        for (L1ColDesc& desc : build.descs)
            for (double& u : desc.bin_utility) u /= build.top_utility;

    // --- Scan buffers.
    const auto n_items = static_cast<std::size_t>(build.n_items);
    const std::size_t D = build.descs.size();
    const std::size_t C = facts.classes.size();
    {
        // The row lists and coordinates, and the class histograms: one
        // counter per item and class, plus the per-bin counters of the
        // columns being scanned at once. With one label per row (a
        // regression target passed by mistake) the histograms dominate.
        const char* label = "prepare_and_mine_l1 item TID/COO buffers";
        std::size_t widest = 0;
        for (const L1ColDesc& desc : build.descs) widest = std::max(widest, desc.bin_item.size());
        const auto columns_at_once = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(D), region_thread_count(D > 1)));
        const std::size_t per_bin = checked_mul_size_t(8, C + 1, label);
        ensure_native_memory_available(
            checked_mul_size_t(checked_mul_size_t(D, n, label), 8, label) +
                checked_mul_size_t(n_items, per_bin, label) +
                checked_mul_size_t(checked_mul_size_t(widest, per_bin, label), columns_at_once,
                                   label),
            label);
    }
    L1ItemStats stats;
    stats.riu.assign(n_items, 0.0);
    stats.support.assign(n_items, 0);
    stats.hist.assign(checked_mul_size_t(n_items, C, "prepare_and_mine_l1 item histograms"), 0);

    // --- The scan, one column per iteration (each item belongs to one
    // column, so iterations write disjoint counts), rows ascending; the clock
    // is read after every 256 rows. Supports and class histograms are counted
    // here; the row lists are collected afterwards for the selected items
    // only, since no other item reaches the matrix. Every row of an item adds
    // the same bin utility, one row after another, which gives its RIU.
    // Each iteration counts per bin in arrays of its own (the items of
    // neighbouring columns share cache lines) and copies them out at the end.
    const auto n_descs = static_cast<std::int64_t>(D);
    parallel_for(n_descs, LoopOptions{n_descs > 1, Schedule::dynamic, 1},
                 [&](std::int64_t d, int) {
                     const L1ColDesc& desc = build.descs[static_cast<std::size_t>(d)];
                     const std::size_t n_bins = desc.bin_item.size();
                     std::vector<std::int64_t> support(n_bins, 0);
                     std::vector<std::int64_t> hist(n_bins * C, 0);
                     for_each_row_bin(
                         desc, options, n,
                         [&](std::size_t r, std::size_t bin) {
                             if (desc.bin_item[bin] < 1) return;
                             ++support[bin];
                             const int rank = facts.ranks[r];
                             if (rank >= 0) ++hist[bin * C + static_cast<std::size_t>(rank)];
                         },
                         [&](std::size_t r1) {
                             if (deadline.armed && r1 % kRowsPerDeadlineCheck == 0)
                                 deadline.check("prepare_and_mine_l1 scan");
                         });
                     for (std::size_t b = 0; b < n_bins; ++b) {
                         const std::int32_t x = desc.bin_item[b];
                         if (x < 1) continue;
                         const auto at = static_cast<std::size_t>(x - 1);
                         stats.support[at] = support[b];
                         std::copy(hist.begin() + static_cast<std::ptrdiff_t>(b * C),
                                   hist.begin() + static_cast<std::ptrdiff_t>((b + 1) * C),
                                   stats.hist.begin() + static_cast<std::ptrdiff_t>(at * C));
                         const double u = desc.bin_utility[b];
                         double sum = 0.0;
                         for (std::int64_t k = 0; k < support[b]; ++k) sum += u;
                         stats.riu[at] = sum;
                     }
                 });
    td.RIU = stats.riu;
    td.item_twu = stats.riu;

    // --- Selection, then the matrix pattern by pattern: the selected items'
    // rows, one pass per column that holds any of them.
    result.patterns =
        select_l1_patterns(stats, facts.class_counts, static_cast<std::int64_t>(n), C, options.K,
                           options.G);
    // Each pattern's rows go straight to their place in the COO arrays: the
    // supports give every pattern's offset.
    std::vector<std::int32_t> position(n_items, -1);
    std::vector<std::size_t> next(result.patterns.size() + 1, 0);
    for (std::size_t t = 0; t < result.patterns.size(); ++t) {
        const auto at = static_cast<std::size_t>(result.patterns[t].items[0] - 1);
        position[at] = static_cast<std::int32_t>(t);
        next[t + 1] = next[t] + static_cast<std::size_t>(stats.support[at]);
    }
    // Both arrays are sized without zeroing: every entry is written below,
    // by the iteration of the pattern's column.
    const std::size_t total = next.back();
    result.coo_rows.resize(total);
    result.coo_cols.resize(total);
    // One column per iteration: the patterns of a column own their segments.
    parallel_for(n_descs, LoopOptions{n_descs > 1, Schedule::dynamic, 1}, [&](std::int64_t d, int) {
        const L1ColDesc& desc = build.descs[static_cast<std::size_t>(d)];
        std::vector<std::int32_t> bin_position(desc.bin_item.size(), -1);
        bool any = false;
        for (std::size_t b = 0; b < desc.bin_item.size(); ++b) {
            const std::int32_t x = desc.bin_item[b];
            if (x < 1) continue;
            bin_position[b] = position[static_cast<std::size_t>(x - 1)];
            any = any || bin_position[b] >= 0;
        }
        if (!any) return;
        for (std::size_t b = 0; b < desc.bin_item.size(); ++b) {
            const std::int32_t t = bin_position[b];
            if (t < 0) continue;
            const auto pattern = static_cast<std::size_t>(t);
            std::fill(result.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[pattern]),
                      result.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[pattern + 1]), t);
        }
        std::vector<std::size_t> at(next.begin(), next.end() - 1);
        for_each_row_bin(
            desc, options, n,
            [&](std::size_t r, std::size_t bin) {
                const std::int32_t t = bin_position[bin];
                if (t >= 0)
                    result.coo_rows[at[static_cast<std::size_t>(t)]++] = static_cast<std::int32_t>(r);
            },
            [](std::size_t) {});
    });
    return std::move(result);
}

template <class T>
L1FitResult prepare_and_mine_l1_cpp(const DenseMatrixView<T>& X,
                                    const std::vector<std::int32_t>& labels,
                                    const L1FitOptions& options) {
    return prepare_and_mine_l1_cpp_impl(X, labels, options, AdaptiveColumns{},
                                        deadline_after_seconds(options.timeout_s));
}

template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const DenseMatrixView<T>& X,
                                             const std::vector<std::int32_t>& labels,
                                             const L1AdaptiveOptions& options) {
    // timeout_s is a budget for the whole call, the choice of bins included.
    const Deadline deadline = deadline_after_seconds(options.fit.timeout_s);
    const auto n = static_cast<std::size_t>(X.rows);
    check_labels_cover_x_rows(labels.size(), n);
    std::int32_t max_label = 0;
    for (std::size_t i = 0; i < n; ++i) max_label = std::max(max_label, labels[i]);
    AdaptiveBinOptions selection;
    // The largest label + 1; the largest 32-bit label stays one stratum.
    selection.n_cls = max_label == std::numeric_limits<std::int32_t>::max() ? max_label
                                                                             : max_label + 1;
    selection.candidates = options.candidates;
    selection.ratio = options.ratio;
    selection.sample_frac = options.sample_frac;
    selection.random_state = options.random_state;
    selection.deadline = deadline;
    AdaptiveBinResult chosen =
        select_adaptive_bins_metadata_only_cpp(X, labels, options.fit.is_cat, selection);

    L1FitOptions fit = options.fit;
    fit.B = 2;
    fit.is_precoded.clear();
    L1FitResult result = prepare_and_mine_l1_cpp_impl(
        X, labels, fit, AdaptiveColumns{&chosen.num_col_indices, &chosen.cols}, deadline);
    result.adaptive_cols = std::move(chosen.cols);
    result.adaptive_num_col_indices = std::move(chosen.num_col_indices);
    return result;
}

#define VORMIK_L1_INSTANTIATE(T)                                                             \
    template L1FitResult prepare_and_mine_l1_cpp_impl<T>(                                    \
        const DenseMatrixView<T>&, const std::vector<std::int32_t>&, const L1FitOptions&,    \
        const AdaptiveColumns&, const Deadline&);                                            \
    template L1FitResult prepare_and_mine_l1_cpp<T>(                                         \
        const DenseMatrixView<T>&, const std::vector<std::int32_t>&, const L1FitOptions&);   \
    template L1FitResult prepare_and_mine_l1_adaptive_cpp<T>(                                \
        const DenseMatrixView<T>&, const std::vector<std::int32_t>&, const L1AdaptiveOptions&);

VORMIK_L1_INSTANTIATE(float)
VORMIK_L1_INSTANTIATE(double)
#undef VORMIK_L1_INSTANTIATE

}  // namespace vormik
