// The shared phases of the fused L=1 paths (see l1_fit_phases.hpp) and the
// CSR structure of a fit's matrix.
#include "adaptive/l1_fit_phases.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace vormik {
namespace {

// Each row's bin in descriptor d for rows [r0, r1), written to out[r - r0];
// -1 when the row has none.
void bins_of_rows(const L1ColDesc& desc, const ColumnInput& columns, std::size_t r0,
                  std::size_t r1, std::int32_t* out) {
    if (!desc.small_codes.empty()) {
        for (std::size_t r = r0; r < r1; ++r) out[r - r0] = desc.small_codes[r];
    } else if (!desc.row_codes.empty()) {
        for (std::size_t r = r0; r < r1; ++r) out[r - r0] = desc.row_codes[r];
    } else {
        const auto j = static_cast<std::size_t>(desc.col);
        const bool has_data = j < columns.cat_strs.size() && !columns.cat_strs[j].empty();
        for (std::size_t r = r0; r < r1; ++r) {
            out[r - r0] = -1;
            if (!has_data || !columns.cat_valid[j][r]) continue;
            const auto it = desc.category_index.find(std::string_view(columns.cat_strs[j][r]));
            if (it != desc.category_index.end()) out[r - r0] = it->second;
        }
    }
}

// Calls body(r, b) for every row r in [begin, end), ascending, that has a
// bin b (0 <= b < n_bins) in descriptor d, and chunk_done(r1) after each
// chunk of rows [r0, r1).
template <class Body, class ChunkDone>
void for_each_row_bin(const L1ColDesc& desc, const ColumnInput& columns, std::size_t begin,
                      std::size_t end, Body&& body, ChunkDone&& chunk_done) {
    std::int32_t bins[kL1RowsPerChunk];
    for (std::size_t r0 = begin; r0 < end; r0 += kL1RowsPerChunk) {
        const std::size_t r1 = std::min(end, r0 + kL1RowsPerChunk);
        bins_of_rows(desc, columns, r0, r1, bins);
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t b = bins[r - r0];
            if (b >= 0 && b < desc.n_bins) body(r, static_cast<std::size_t>(b));
        }
        chunk_done(r1);
    }
}

// Per descriptor bin, the position of its item among the selected patterns
// (-1: none); `any` tells whether the descriptor holds a selected item.
std::vector<std::int32_t> bin_positions(const L1ColDesc& desc,
                                        const std::vector<std::int32_t>& position, bool& any) {
    std::vector<std::int32_t> out(desc.bin_item.size(), -1);
    any = false;
    for (std::size_t b = 0; b < desc.bin_item.size(); ++b) {
        const std::int32_t x = desc.bin_item[b];
        if (x < 1) continue;
        out[b] = position[static_cast<std::size_t>(x - 1)];
        any = any || out[b] >= 0;
    }
    return out;
}

// Per item, its position among the selected patterns, or -1.
std::vector<std::int32_t> item_positions(const std::vector<PatternEntry>& patterns,
                                         std::size_t n_items) {
    std::vector<std::int32_t> position(n_items, -1);
    for (std::size_t t = 0; t < patterns.size(); ++t)
        position[static_cast<std::size_t>(patterns[t].items[0] - 1)] = static_cast<std::int32_t>(t);
    return position;
}

// Rows per block of the matrix fill.
constexpr std::size_t kMatrixRowsPerBlock = 16384;

// Sorts the m values at v ascending: by insertion for the few columns of a
// typical row.
void sort_small(std::int32_t* v, std::size_t m) {
    if (m > 32) {
        std::sort(v, v + m);
        return;
    }
    for (std::size_t k = 1; k < m; ++k) {
        const std::int32_t x = v[k];
        std::size_t at = k;
        for (; at > 0 && v[at - 1] > x; --at) v[at] = v[at - 1];
        v[at] = x;
    }
}

// u added `count` times, one addition after another, from 0.
double repeated_sum(double u, std::int64_t count) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < count; ++k) sum += u;
    return sum;
}

// One column's counts: per block of rows and bin the supports, per bin and
// class the histogram; then each item's entries of `stats`.
void count_column(const L1ColDesc& desc, const LabelFacts& labels, const ColumnInput& columns,
                  const Deadline& deadline, const L1CountOptions& options, L1ItemStats& stats) {
    const std::size_t n = options.n;
    const std::size_t C = labels.classes.size();
    const std::size_t n_bins = desc.bin_item.size();
    const auto blocks = static_cast<std::size_t>(std::max(options.row_blocks, 1));
    std::vector<std::int64_t> support(n_bins * blocks, 0);
    std::vector<std::int64_t> hist(n_bins * C, 0);
    const int* ranks = labels.ranks.data();
    for (std::size_t k = 0; k < blocks; ++k) {
        std::int64_t* block_support = support.data() + k * n_bins;
        for_each_row_bin(
            desc, columns, n * k / blocks, n * (k + 1) / blocks,
            [&](std::size_t r, std::size_t bin) {
                if (desc.bin_item[bin] < 1) return;
                ++block_support[bin];
                const int rank = ranks[r];
                if (rank >= 0) ++hist[bin * C + static_cast<std::size_t>(rank)];
            },
            [&](std::size_t r1) {
                if (options.deadline_label != nullptr && deadline.armed &&
                    r1 % kL1RowsPerChunk == 0)
                    deadline.check(options.deadline_label);
            });
    }
    for (std::size_t b = 0; b < n_bins; ++b) {
        const std::int32_t x = desc.bin_item[b];
        if (x < 1) continue;
        const auto at = static_cast<std::size_t>(x - 1);
        std::int64_t total = 0;
        double riu = 0.0;
        for (std::size_t k = 0; k < blocks; ++k) {
            const std::int64_t count = support[k * n_bins + b];
            const double sum = repeated_sum(desc.bin_utility[b], count);
            riu = k == 0 ? sum : riu + sum;
            total += count;
        }
        stats.support[at] = total;
        stats.riu[at] = riu;
        std::copy(hist.begin() + static_cast<std::ptrdiff_t>(b * C),
                  hist.begin() + static_cast<std::ptrdiff_t>((b + 1) * C),
                  stats.hist.begin() + static_cast<std::ptrdiff_t>(at * C));
    }
}

}  // namespace

void bin_numeric_column(const double* working, std::size_t n, const LabelFacts& labels, int B,
                        BinningScratch& scratch, NumericBins& out) {
    choose_and_kbins_cpp(working, labels.ranks.data(), n, static_cast<int>(labels.classes.size()),
                         B, scratch, out.binned);
    out.bin_scale = bin_scales(out.binned.edges);
    out.corr = pearson_cpp(out.binned.codes, labels.pearson);
    out.utility.resize(out.bin_scale.size());
    for (std::size_t b = 0; b < out.bin_scale.size(); ++b)
        out.utility[b] = binned_utility(out.corr, std::fabs(out.corr), out.bin_scale, b);
}

void keep_row_codes(L1ColDesc& desc, std::vector<std::int32_t>&& codes) {
    if (desc.n_bins <= 127) {
        desc.small_codes.resize(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            desc.small_codes[i] = static_cast<std::int8_t>(codes[i]);
    } else {
        desc.row_codes = std::move(codes);
    }
}

L1ItemStats count_l1_items(const std::vector<L1ColDesc>& descs, std::size_t n_items,
                           const LabelFacts& labels, const ColumnInput& columns,
                           const Deadline& deadline, const L1CountOptions& options) {
    const std::size_t C = labels.classes.size();
    L1ItemStats stats;
    stats.riu.assign(n_items, 0.0);
    stats.support.assign(n_items, 0);
    stats.hist.assign(checked_mul_size_t(n_items, C, options.histogram_label), 0);
    // Each iteration counts in arrays of its own (the items of neighbouring
    // columns share cache lines) and copies them out at the end.
    const auto n_descs = static_cast<std::int64_t>(descs.size());
    parallel_for(n_descs, LoopOptions{n_descs > 1, Schedule::dynamic, 1},
                 [&](std::int64_t d, int) {
                     count_column(descs[static_cast<std::size_t>(d)], labels, columns, deadline,
                                  options, stats);
                 });
    return stats;
}

void fill_training_matrix(L1FitResult& result, const std::vector<L1ColDesc>& descs,
                          std::size_t n_items, const ColumnInput& columns, std::size_t n,
                          bool parallel, CooOrder order) {
    result.coo_order = order;
    result.matrix_indptr.assign(n + 1, 0);
    // Only the columns that hold a selected item are read.
    const std::vector<std::int32_t> position = item_positions(result.patterns, n_items);
    std::vector<const L1ColDesc*> read;
    std::vector<std::vector<std::int32_t>> bin_position;
    for (const L1ColDesc& desc : descs) {
        bool any = false;
        std::vector<std::int32_t> positions = bin_positions(desc, position, any);
        if (!any) continue;
        read.push_back(&desc);
        bin_position.push_back(std::move(positions));
    }
    if (read.empty()) return;
    const std::size_t A = read.size();
    // Calls body(r0, r1, chunk) for the chunks of rows of [begin, end), where
    // chunk[a * kL1RowsPerChunk + r - r0] is the pattern position of row r's
    // bin in read column a (-1: none).
    const auto for_each_chunk = [&](std::size_t begin, std::size_t end, auto&& body) {
        std::int32_t bins[kL1RowsPerChunk];
        std::vector<std::int32_t> chunk(A * kL1RowsPerChunk);
        for (std::size_t r0 = begin; r0 < end; r0 += kL1RowsPerChunk) {
            const std::size_t r1 = std::min(end, r0 + kL1RowsPerChunk);
            for (std::size_t a = 0; a < A; ++a) {
                bins_of_rows(*read[a], columns, r0, r1, bins);
                const std::int32_t* of_bin = bin_position[a].data();
                const auto n_bins = static_cast<std::int32_t>(bin_position[a].size());
                std::int32_t* out = chunk.data() + a * kL1RowsPerChunk;
                for (std::size_t r = 0; r < r1 - r0; ++r) {
                    const std::int32_t b = bins[r];
                    out[r] = b >= 0 && b < n_bins ? of_bin[b] : -1;
                }
            }
            body(r0, r1, chunk.data());
        }
    };
    const auto n_blocks = static_cast<std::int64_t>((n + kMatrixRowsPerBlock - 1) / kMatrixRowsPerBlock);
    const LoopOptions loop{parallel && n_blocks > 1, Schedule::static_blocks, 1};
    const auto block_rows = [&](std::int64_t block) {
        const auto r0 = static_cast<std::size_t>(block) * kMatrixRowsPerBlock;
        return std::make_pair(r0, std::min(n, r0 + kMatrixRowsPerBlock));
    };
    // Each row's count, then the offsets, then each row's positions in order.
    std::int64_t* const indptr = result.matrix_indptr.data();
    parallel_for(n_blocks, loop, [&](std::int64_t block, int) {
        const auto [begin, end] = block_rows(block);
        for_each_chunk(begin, end, [&](std::size_t r0, std::size_t r1, const std::int32_t* chunk) {
            for (std::size_t a = 0; a < A; ++a)
                for (std::size_t r = r0; r < r1; ++r)
                    indptr[r + 1] += chunk[a * kL1RowsPerChunk + r - r0] >= 0 ? 1 : 0;
        });
    });
    for (std::size_t r = 0; r < n; ++r) indptr[r + 1] += indptr[r];
    result.matrix_indices.resize(static_cast<std::size_t>(indptr[n]));
    std::int32_t* const indices = result.matrix_indices.data();
    parallel_for(n_blocks, loop, [&](std::int64_t block, int) {
        const auto [begin, end] = block_rows(block);
        for_each_chunk(begin, end, [&](std::size_t r0, std::size_t r1, const std::int32_t* chunk) {
            for (std::size_t r = r0; r < r1; ++r) {
                std::int32_t* const row = indices + indptr[r];
                std::size_t m = 0;
                for (std::size_t a = 0; a < A; ++a) {
                    const std::int32_t t = chunk[a * kL1RowsPerChunk + r - r0];
                    if (t >= 0) row[m++] = t;
                }
                sort_small(row, m);
            }
        });
    });
}

}  // namespace vormik
