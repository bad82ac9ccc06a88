// The fused L=1 core: column preparation as in transaction preparation (the
// shared pieces of transactions/column_prep.hpp), then the phases shared with
// the fixed-B path (adaptive/l1_fit_phases.hpp): one scan of the rows that
// counts every item's support and class histogram, the top-K selection, and
// the training matrix straight from the rows' bins (its COO pairs listed
// pattern by pattern).
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "adaptive/l1_fit_phases.hpp"
#include "adaptive/l1_scoring.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Columns between two reads of the clock during column preparation.
constexpr std::size_t kColumnsPerDeadlineCheck = 256;

enum class L1Kind { Numeric, Categorical, Precoded, Adaptive };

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
    if (has_items(out.utility)) keep_row_codes(out.desc, std::move(codes));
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
                            std::int64_t stride, const double* working, const DenseMatrixView<T>& X,
                            NumericScratch& scratch) {
    const std::size_t n = ctx.n;
    bin_numeric_column(working, n, ctx.labels, ctx.options.B, scratch);
    NumericBins& bins = scratch.bins;
    const auto n_bins = static_cast<std::int32_t>(bins.binned.edges.size() - 1);
    if (bin_key(n_bins, stride, static_cast<std::int64_t>(j)) < 0)
        throw_bins_beyond_keys(static_cast<std::int64_t>(j), n_bins);
    const auto raw = [&](std::size_t i) {
        return static_cast<double>(
            X.at(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)));
    };
    out.desc.n_bins = n_bins;
    const bool items = has_items(bins.utility);
    if (ctx.options.compute_original_scores) {
        // The feature's score reads the scan codes too.
        std::vector<std::int32_t> codes = numeric_scan_codes(working, bins.binned, n, out.is_int,
                                                             out.col_min, out.col_range, raw);
        score_numeric_feature(out, ctx, codes);
        if (items) keep_row_codes(out.desc, std::move(codes));
    } else if (items) {
        keep_numeric_scan_codes(out.desc, working, bins.binned, n, out.is_int, out.col_min,
                                out.col_range, raw);
    }
    out.nb_col = n_bins;
    out.bin_scale = std::move(bins.bin_scale);
    out.corr = bins.corr;
    out.utility = std::move(bins.utility);
    out.all_edges = std::move(bins.binned.edges);
}

void prepare_categorical_column(PreparedColumn& out, const ColumnContext& ctx,
                                const std::string& name, CategoryColumn& column, bool cache_codes) {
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
            out.dummy_scores.push_back(l1_ig_binary_from_counts(
                ctx.labels.class_counts, in.data() + c * C, C, n64, scratch));
        }
    }
    out.utility = category_utilities(column, ctx.labels);
    out.nb_col = static_cast<std::int32_t>(K);
    out.all_edges = {0.0, 1.0};
    out.bin_scale = {1.0};
    out.desc.n_bins = static_cast<std::int32_t>(K);
    if (has_items(out.utility) && cache_codes)
        keep_row_codes(out.desc, std::move(column.row_codes));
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
void commit_column(L1Build& build, std::size_t j, const std::string& name, PreparedColumn& column) {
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
        td.bn2id.emplace(
            static_cast<std::int32_t>(static_cast<std::int64_t>(b + 1) * td.bkey_stride + desc.col),
            id);
        td.item_col.push_back(desc.col);
        desc.bin_item[b] = id;
        desc.bin_utility[b] = u;
        build.top_utility = std::max(build.top_utility, u);
    }
    if (column.kind == L1Kind::Categorical) {
        td.cat_categories[j] = std::move(column.categories);
        if (has_items(column.utility) && desc.row_codes.empty() && desc.small_codes.empty()) {
            const auto& categories = td.cat_categories[j];
            for (std::size_t c = 0; c < categories.size(); ++c)
                desc.category_index.emplace(std::string_view(categories[c]),
                                            static_cast<std::int32_t>(c));
        }
    }
    if (has_items(column.utility)) build.descs.push_back(std::move(desc));
}

// Columns binned with edges chosen by the adaptive selection.
struct AdaptiveColumns {
    const std::vector<std::int32_t>* num_col_indices = nullptr;
    const std::vector<ColAdaptResult>* cols = nullptr;

    const ColAdaptResult& of(std::int64_t position) const {
        return (*cols)[static_cast<std::size_t>(position)];
    }
};

// What each column is: its kind, how the column store reads it, and the
// position of an adaptive column's edges (-1 for the other columns).
struct ColumnPlan {
    std::vector<L1Kind> kinds;
    std::vector<ColumnKind> stored;
    std::vector<std::int64_t> adaptive_pos;
};

bool flag(const std::vector<bool>& bits, std::size_t j) { return j < bits.size() && bits[j]; }

// The memory the call needs whatever the data: the column store and the
// per-row label facts.
void guard_setup_memory(std::size_t n, std::size_t p) {
    const std::string label =
        "prepare_and_mine_l1_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")";
    const std::size_t cells = checked_mul_size_t(n, p, label);
    ensure_native_memory_available(
        checked_mul_size_t(8, cells, label) + checked_mul_size_t(16, n, label), label);
}

// Every column's kind, recorded in the database's flags too; pre-coded wins
// over categorical, which wins over integer, and an adaptive column is
// pre-coded with its own edges.
ColumnPlan plan_columns(const ColumnInput& columns, std::size_t p, const AdaptiveColumns& adaptive,
                        TransactionDataCpp& td) {
    ColumnPlan plan;
    plan.adaptive_pos.assign(p, -1);
    if (adaptive.num_col_indices != nullptr && adaptive.cols != nullptr) {
        const auto& indices = *adaptive.num_col_indices;
        const std::size_t count = std::min(indices.size(), adaptive.cols->size());
        for (std::size_t a = 0; a < count; ++a)
            if (indices[a] >= 0 && static_cast<std::size_t>(indices[a]) < p)
                plan.adaptive_pos[static_cast<std::size_t>(indices[a])] =
                    static_cast<std::int64_t>(a);
    }
    plan.kinds.assign(p, L1Kind::Numeric);
    plan.stored.assign(p, ColumnKind::Numeric);
    td.cat_categories.assign(p, {});
    td.is_cat_v.assign(p, false);
    td.is_int_v.assign(p, false);
    td.is_precoded_v.assign(p, false);
    for (std::size_t j = 0; j < p; ++j) {
        const bool adaptive_column = plan.adaptive_pos[j] >= 0;
        const bool pre = flag(columns.is_precoded, j) || adaptive_column;
        const bool cat = !pre && flag(columns.is_cat, j);
        const bool integer = !pre && flag(columns.is_int, j);
        td.is_cat_v[j] = cat;
        td.is_int_v[j] = integer;
        td.is_precoded_v[j] = pre;
        if (cat) {
            plan.kinds[j] = L1Kind::Categorical;
            plan.stored[j] = ColumnKind::Categorical;
        } else if (pre) {
            plan.kinds[j] = adaptive_column ? L1Kind::Adaptive : L1Kind::Precoded;
            plan.stored[j] = ColumnKind::Precoded;
        } else {
            plan.stored[j] = integer ? ColumnKind::Integer : ColumnKind::Numeric;
        }
    }
    return plan;
}

// The categories of each categorical column with data (a hash of every
// row's text, columns in parallel), after checking the data's shape; then
// every column's bin numbers against the 32-bit bin keys, in column order.
std::vector<CategoryColumn> categorise_columns(const ColumnInput& columns, const ColumnPlan& plan,
                                               const AdaptiveColumns& adaptive, std::size_t n,
                                               std::int64_t stride) {
    const std::size_t p = plan.kinds.size();
    const auto has_categories = [&](std::size_t j) {
        return plan.kinds[j] == L1Kind::Categorical && j < columns.cat_strs.size() &&
               !columns.cat_strs[j].empty();
    };
    for (std::size_t j = 0; j < p; ++j)
        if (has_categories(j) && (columns.cat_strs[j].size() < n || columns.cat_valid.size() <= j ||
                                  columns.cat_valid[j].size() < n))
            throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) +
                                        " must hold one string and validity bit per row");
    std::vector<CategoryColumn> categorised(p);
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1},
                 [&](std::int64_t jj, int) {
                     const auto j = static_cast<std::size_t>(jj);
                     if (has_categories(j))
                         categorised[j] = categorise(columns.cat_strs[j], columns.cat_valid[j], n);
                 });
    for (std::size_t j = 0; j < p; ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        if (has_categories(j)) {
            const auto count = static_cast<std::int64_t>(categorised[j].categories.size());
            if (bin_key(count, stride, jj) < 0) throw_categories_beyond_keys(jj, count, stride);
        } else if (plan.kinds[j] == L1Kind::Adaptive) {
            const auto& edges = adaptive.of(plan.adaptive_pos[j]).edges;
            const auto bins = static_cast<std::int64_t>(edges.empty() ? 0 : edges.size() - 1);
            if (bin_key(bins, stride, jj) < 0) throw_bins_beyond_keys(jj, bins);
        }
    }
    return categorised;
}

// The largest code of each pre-coded column (0 for the others). Each code
// gets one bin, edge, scale and item (with its label and map entries): a few
// hundred bytes, which the memory guard sees first.
std::vector<std::int64_t> precoded_tops(const ColumnPlan& plan, const ColumnStore& store,
                                        std::size_t n, std::int64_t stride) {
    constexpr std::uint64_t kBytesPerCode = 256;
    const char* label = "prepare_and_mine_l1 pre-coded bin tables";
    const std::size_t p = plan.kinds.size();
    std::vector<std::int64_t> tops(p, 0);
    std::uint64_t codes = 0;
    for (std::size_t j = 0; j < p; ++j) {
        if (plan.kinds[j] != L1Kind::Precoded) continue;
        tops[j] = precoded_top(store.column(j), n, stride, static_cast<std::int64_t>(j));
        codes += static_cast<std::uint64_t>(tops[j]) + 1;
    }
    ensure_native_memory_available(checked_mul_size_t(kBytesPerCode, codes, label), label);
    return tops;
}

// What the column pass reads besides each column's values.
struct ColumnPass {
    const ColumnPlan& plan;
    const AdaptiveColumns& adaptive;
    const std::vector<std::int64_t>& tops;
    std::int64_t stride = 0;
    bool cache_codes = false;
};

// Each column on its own, in parallel (the binning dominates the call).
template <class T>
std::vector<PreparedColumn> prepare_columns(const DenseMatrixView<T>& X, const ColumnContext& ctx,
                                            const ColumnPass& pass, const ColumnStore& store,
                                            std::vector<CategoryColumn>& categorised,
                                            const TransactionDataCpp& td,
                                            const Deadline& deadline) {
    const std::size_t p = pass.plan.kinds.size();
    std::vector<PreparedColumn> prepared(p);
    const int threads = region_thread_count(p > 1);
    std::vector<NumericScratch> scratch(static_cast<std::size_t>(threads));
    for (std::size_t j = 0; j < p; ++j) {
        prepared[j].kind = pass.plan.kinds[j];
        prepared[j].is_int = td.is_int_v[j];
        prepared[j].col_min = td.col_min[j];
        prepared[j].col_range = td.col_range[j];
    }
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1, threads},
                 [&](std::int64_t jj, int thread) {
                     const auto j = static_cast<std::size_t>(jj);
                     if (deadline.armed && j % kColumnsPerDeadlineCheck == 0)
                         deadline.check("prepare_and_mine_l1 column preparation");
                     PreparedColumn& out = prepared[j];
                     switch (pass.plan.kinds[j]) {
                         case L1Kind::Categorical:
                             prepare_categorical_column(out, ctx, ctx.names[j], categorised[j],
                                                        pass.cache_codes);
                             categorised[j] = CategoryColumn{};
                             break;
                         case L1Kind::Adaptive:
                             prepare_adaptive_column(out, ctx, store.column(j),
                                                     pass.adaptive.of(pass.plan.adaptive_pos[j]));
                             break;
                         case L1Kind::Precoded:
                             prepare_precoded_column(out, ctx, store.column(j), pass.tops[j]);
                             break;
                         case L1Kind::Numeric:
                             prepare_numeric_column(out, ctx, j, pass.stride, store.column(j), X,
                                                    scratch[static_cast<std::size_t>(thread)]);
                             break;
                     }
                 });
    return prepared;
}

// The items, serially in column order; the categorical original features
// are listed after the numeric ones, and bin utilities become relative to
// the best item.
void commit_columns(L1Build& build, std::vector<PreparedColumn>& prepared,
                    const std::vector<std::string>& names) {
    for (std::size_t j = 0; j < prepared.size(); ++j) {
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
    if (build.top_utility > 0)
        for (L1ColDesc& desc : build.descs)
            for (double& u : desc.bin_utility) u /= build.top_utility;
}

// The scan's buffers: the rows' bins and the matrix's coordinates, and the
// class histograms (one counter per item and class, plus the per-bin
// counters of the columns being scanned at once). With one label per row (a
// regression target passed by mistake) the histograms dominate.
void guard_scan_memory(const L1Build& build, std::size_t n, std::size_t C) {
    const char* label = "prepare_and_mine_l1 item TID/COO buffers";
    const std::size_t D = build.descs.size();
    std::size_t widest = 0;
    for (const L1ColDesc& desc : build.descs) widest = std::max(widest, desc.bin_item.size());
    const auto columns_at_once = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(D), region_thread_count(D > 1)));
    const std::size_t per_bin = checked_mul_size_t(8, C + 1, label);
    ensure_native_memory_available(
        checked_mul_size_t(checked_mul_size_t(D, n, label), 8, label) +
            checked_mul_size_t(static_cast<std::size_t>(build.n_items), per_bin, label) +
            checked_mul_size_t(checked_mul_size_t(widest, per_bin, label), columns_at_once, label),
        label);
}

// The fused core behind both fused entry points; `adaptive` may be empty.
// The deadline is the caller's, armed from options.timeout_s when it
// entered; the caller checked that the labels cover the rows.
template <class T>
L1FitResult prepare_and_mine_l1_core(const DenseMatrixView<T>& X,
                                     const std::vector<std::int32_t>& labels,
                                     const L1FitOptions& options, const AdaptiveColumns& adaptive,
                                     const Deadline& deadline) {
    const auto n = static_cast<std::size_t>(X.rows);
    const auto p = static_cast<std::size_t>(X.cols);
    const ColumnInput& columns = options.columns;
    guard_setup_memory(n, p);
    deadline.check("prepare_and_mine_l1 setup");

    std::size_t cat_flags = 0;
    for (std::size_t j = 0; j < p; ++j) cat_flags += flag(columns.is_cat, j) ? 1 : 0;
    const bool cache_codes =
        cat_flags > 0 && fits_half_native_budget(4 * static_cast<std::uint64_t>(cat_flags) * n);
    LabelFacts facts = rank_labels(labels.data(), n);
    complete_label_facts(facts, labels.data(), n);
    const std::vector<std::string> names = normalised_column_names(columns.col_names, p);

    L1Build build;
    TransactionDataCpp& td = build.result.td;
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::size_t>(p, kDefaultBkeyStride));
    td.n_rows = static_cast<std::int32_t>(n);
    td.n_cols = static_cast<std::int32_t>(p);
    const std::int64_t stride = td.bkey_stride;

    // --- Column preparation: checks before any column work, the column-major
    // copy of the columns read as numbers (with the scaling of the numeric
    // and integer columns), each column on its own, then the items.
    const ColumnPlan plan = plan_columns(columns, p, adaptive, td);
    std::vector<CategoryColumn> categorised =
        categorise_columns(columns, plan, adaptive, n, stride);
    ColumnStore store = store_columns(X, plan.stored, td.col_min, td.col_range, true);
    const std::vector<std::int64_t> tops = precoded_tops(plan, store, n, stride);
    const ColumnContext ctx{facts, names, options, n};
    std::vector<PreparedColumn> prepared =
        prepare_columns(X, ctx, ColumnPass{plan, adaptive, tops, stride, cache_codes}, store,
                        categorised, td, deadline);
    store = ColumnStore{};
    commit_columns(build, prepared, names);

    // --- The counting scan (column by column, rows ascending; the clock is
    // read every kL1RowsPerChunk rows), the selection and the matrix.
    const std::size_t C = facts.classes.size();
    const auto n_items = static_cast<std::size_t>(build.n_items);
    guard_scan_memory(build, n, C);
    L1CountOptions counting;
    counting.n = n;
    counting.deadline_label = "prepare_and_mine_l1 scan";
    const L1ItemStats stats =
        count_l1_items(build.descs, n_items, facts, columns, deadline, counting);
    td.RIU = stats.riu;
    td.item_twu = stats.riu;
    L1FitResult& result = build.result;
    result.patterns = select_l1_patterns(stats, facts.class_counts, static_cast<std::int64_t>(n), C,
                                         options.K, options.G);
    fill_training_matrix(result, build.descs, n_items, columns, n, true, CooOrder::by_pattern);
    return std::move(result);
}

}  // namespace

void check_labels_cover_x_rows(std::size_t n_labels, std::size_t n_rows) {
    if (n_labels < n_rows)
        throw std::invalid_argument("y length " + std::to_string(n_labels) +
                                    " is shorter than the " + std::to_string(n_rows) +
                                    " rows of X_num");
}

template <class T>
L1FitResult prepare_and_mine_l1_cpp(const DenseMatrixView<T>& X,
                                    const std::vector<std::int32_t>& labels,
                                    const L1FitOptions& options) {
    const Deadline deadline = deadline_after_seconds(options.timeout_s);
    check_labels_cover_x_rows(labels.size(), static_cast<std::size_t>(X.rows));
    return prepare_and_mine_l1_core(X, labels, options, AdaptiveColumns{}, deadline);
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
    selection.n_cls =
        max_label == std::numeric_limits<std::int32_t>::max() ? max_label : max_label + 1;
    selection.candidates = options.candidates;
    selection.ratio = options.ratio;
    selection.sample_frac = options.sample_frac;
    selection.random_state = options.random_state;
    selection.deadline = deadline;
    AdaptiveBinResult chosen =
        select_adaptive_bins_metadata_only_cpp(X, labels, options.fit.columns.is_cat, selection);

    L1FitOptions fit = options.fit;
    fit.B = 2;
    fit.columns.is_precoded.clear();
    L1FitResult result = prepare_and_mine_l1_core(
        X, labels, fit, AdaptiveColumns{&chosen.num_col_indices, &chosen.cols}, deadline);
    result.adaptive_cols = std::move(chosen.cols);
    result.adaptive_num_col_indices = std::move(chosen.num_col_indices);
    return result;
}

#define VORMIK_L1_INSTANTIATE(T)                                                           \
    template L1FitResult prepare_and_mine_l1_cpp<T>(                                       \
        const DenseMatrixView<T>&, const std::vector<std::int32_t>&, const L1FitOptions&); \
    template L1FitResult prepare_and_mine_l1_adaptive_cpp<T>(                              \
        const DenseMatrixView<T>&, const std::vector<std::int32_t>&, const L1AdaptiveOptions&);

VORMIK_L1_INSTANTIATE(float)
VORMIK_L1_INSTANTIATE(double)
#undef VORMIK_L1_INSTANTIATE

}  // namespace vormik
