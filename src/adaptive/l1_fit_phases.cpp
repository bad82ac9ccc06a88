// The shared phases of the fused L=1 paths (see l1_fit_phases.hpp) and the
// CSR structure of a fit's matrix.
#include "adaptive/l1_fit_phases.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace vormik {
namespace {

// Each row's bin in descriptor d for rows [r0, r1), written to out[r - r0];
// -1 when the row has none.
void bins_of_rows(const L1ColDesc& desc, const ColumnInput& columns, std::size_t r0, std::size_t r1,
                  std::int32_t* out) {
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

// out[i] = u[i] added count[i] times, one addition after another, from 0,
// for i < m: four sums advance side by side (each in its own order), so the
// additions' latencies overlap.
void repeated_sums(const double* u, const std::int64_t* count, double* out, std::size_t m) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const std::int64_t common =
            std::min(std::min(count[i], count[i + 1]), std::min(count[i + 2], count[i + 3]));
        for (std::int64_t k = 0; k < common; ++k) {
            s0 += u[i];
            s1 += u[i + 1];
            s2 += u[i + 2];
            s3 += u[i + 3];
        }
        for (std::int64_t k = common; k < count[i]; ++k) s0 += u[i];
        for (std::int64_t k = common; k < count[i + 1]; ++k) s1 += u[i + 1];
        for (std::int64_t k = common; k < count[i + 2]; ++k) s2 += u[i + 2];
        for (std::int64_t k = common; k < count[i + 3]; ++k) s3 += u[i + 3];
        out[i] = s0;
        out[i + 1] = s1;
        out[i + 2] = s2;
        out[i + 3] = s3;
    }
    for (; i < m; ++i) {
        double sum = 0.0;
        for (std::int64_t k = 0; k < count[i]; ++k) sum += u[i];
        out[i] = sum;
    }
}

// One column's counts: per block of rows, one counter per bin and class
// slot (slot 0: a label left out of the class counts; the rows of bins
// without an item land in an extra bin); then each item's support, class
// histogram and RIU in `stats`.
void count_column(const L1ColDesc& desc, const std::vector<std::uint32_t>& class_slot,
                  std::size_t C, const ColumnInput& columns, const Deadline& deadline,
                  const L1CountOptions& options, L1ItemStats& stats) {
    const std::size_t n = options.n;
    const std::size_t n_bins = desc.bin_item.size();
    const std::size_t width = C + 1;
    const std::size_t per_block = (n_bins + 1) * width;
    const auto blocks = static_cast<std::size_t>(std::max(options.row_blocks, 1));
    // The counter row of each bin b, at slot b + 1; slot 0 (no bin) and
    // bins without an item count in row n_bins.
    std::vector<std::size_t> row_of(n_bins + 1, n_bins * width);
    for (std::size_t b = 0; b < n_bins; ++b)
        if (desc.bin_item[b] >= 1 && b < static_cast<std::size_t>(std::max(desc.n_bins, 0)))
            row_of[b + 1] = b * width;
    std::vector<std::int64_t> counts(blocks * per_block, 0);
    std::int32_t bins[kL1RowsPerChunk];
    for (std::size_t k = 0; k < blocks; ++k) {
        std::int64_t* const block_counts = counts.data() + k * per_block;
        const std::size_t end = n * (k + 1) / blocks;
        for (std::size_t r0 = n * k / blocks; r0 < end; r0 += kL1RowsPerChunk) {
            const std::size_t r1 = std::min(end, r0 + kL1RowsPerChunk);
            bins_of_rows(desc, columns, r0, r1, bins);
            for (std::size_t r = r0; r < r1; ++r) {
                const auto slot =
                    static_cast<std::size_t>(static_cast<std::uint32_t>(bins[r - r0] + 1));
                const std::size_t row = slot < row_of.size() ? row_of[slot] : n_bins * width;
                ++block_counts[row + class_slot[r]];
            }
            if (options.deadline_label != nullptr && deadline.armed && r1 % kL1RowsPerChunk == 0)
                deadline.check(options.deadline_label);
        }
    }
    // Per block, the supports and RIU sums of the column's items.
    std::vector<std::size_t> bins_with_items;
    std::vector<double> utility;
    for (std::size_t b = 0; b < n_bins; ++b)
        if (row_of[b + 1] != n_bins * width) {
            bins_with_items.push_back(b);
            utility.push_back(desc.bin_utility[b]);
        }
    const std::size_t m = bins_with_items.size();
    std::vector<std::int64_t> support(m), total(m, 0);
    std::vector<double> sums(m), riu(m, 0.0);
    for (std::size_t k = 0; k < blocks; ++k) {
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t* row = counts.data() + k * per_block + bins_with_items[i] * width;
            support[i] = 0;
            for (std::size_t c = 0; c < width; ++c) support[i] += row[c];
            total[i] += support[i];
        }
        repeated_sums(utility.data(), support.data(), sums.data(), m);
        for (std::size_t i = 0; i < m; ++i) riu[i] = k == 0 ? sums[i] : riu[i] + sums[i];
    }
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t b = bins_with_items[i];
        const auto at = static_cast<std::size_t>(desc.bin_item[b] - 1);
        stats.support[at] = total[i];
        stats.riu[at] = riu[i];
        for (std::size_t c = 0; c < C; ++c) {
            std::int64_t count = 0;
            for (std::size_t k = 0; k < blocks; ++k)
                count += counts[k * per_block + b * width + c + 1];
            stats.hist[at * C + c] = count;
        }
    }
}

// Rows per block of the matrix fill.
constexpr std::size_t kMatrixRowsPerBlock = 16384;
// Widest pattern bitmap of a row the matrix fill uses (1024 patterns).
constexpr std::size_t kBitmapWordsPerRow = 16;
// One-byte positions: this value marks "no pattern", so a fit keeps its
// positions in one byte when it has fewer patterns.
constexpr std::size_t kNoNarrowPosition = 255;
// Most read columns whose rows the fill sorts by a sorting network.
constexpr std::size_t kLargestNetwork = 64;

// The columns the matrix fill reads (those holding a selected item) and, per
// read column, each bin's pattern position (-1: none).
struct FillColumns {
    std::vector<const L1ColDesc*> read;
    std::vector<std::vector<std::int32_t>> bin_position;
    // Per read column kept in one-byte codes, the position of each byte.
    std::vector<std::array<std::int32_t, 256>> byte_position;
    const ColumnInput* columns = nullptr;
};

FillColumns fill_columns(const std::vector<L1ColDesc>& descs,
                         const std::vector<PatternEntry>& patterns, std::size_t n_items,
                         const ColumnInput& columns) {
    const std::vector<std::int32_t> position = item_positions(patterns, n_items);
    FillColumns fill;
    fill.columns = &columns;
    for (const L1ColDesc& desc : descs) {
        bool any = false;
        std::vector<std::int32_t> positions = bin_positions(desc, position, any);
        if (!any) continue;
        std::array<std::int32_t, 256> of_byte;
        for (std::size_t v = 0; v < 256; ++v) {
            const auto b = static_cast<std::int32_t>(static_cast<std::int8_t>(v));
            of_byte[v] = b >= 0 && b < desc.n_bins && static_cast<std::size_t>(b) < positions.size()
                             ? positions[static_cast<std::size_t>(b)]
                             : -1;
        }
        fill.read.push_back(&desc);
        fill.bin_position.push_back(std::move(positions));
        fill.byte_position.push_back(of_byte);
    }
    return fill;
}

// The pattern positions of rows [r0, r1) in read column a, written to
// out[r - r0]; `none` for a row without one.
template <class P>
void decode_positions(const FillColumns& fill, std::size_t a, std::size_t r0, std::size_t r1,
                      P none, P* out) {
    const L1ColDesc& desc = *fill.read[a];
    if (!desc.small_codes.empty()) {
        const std::int32_t* of_byte = fill.byte_position[a].data();
        const std::int8_t* codes = desc.small_codes.data();
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t t = of_byte[static_cast<std::uint8_t>(codes[r])];
            out[r - r0] = t >= 0 ? static_cast<P>(t) : none;
        }
        return;
    }
    std::int32_t bins[kL1RowsPerChunk];
    bins_of_rows(*fill.read[a], *fill.columns, r0, r1, bins);
    const std::vector<std::int32_t>& of_bin = fill.bin_position[a];
    const auto n_bins = static_cast<std::int32_t>(of_bin.size());
    for (std::size_t r = 0; r < r1 - r0; ++r) {
        const std::int32_t b = bins[r];
        const std::int32_t t = b >= 0 && b < n_bins ? of_bin[static_cast<std::size_t>(b)] : -1;
        out[r] = t >= 0 ? static_cast<P>(t) : none;
    }
}

// Calls body(r0, r1) for the chunks of rows of each block, blocks in
// parallel under `loop`.
template <class Body>
void for_each_chunk(std::size_t n, std::int64_t n_blocks, const LoopOptions& loop, Body&& body) {
    parallel_for(n_blocks, loop, [&](std::int64_t block, int) {
        const auto begin = static_cast<std::size_t>(block) * kMatrixRowsPerBlock;
        const std::size_t end = std::min(n, begin + kMatrixRowsPerBlock);
        for (std::size_t r0 = begin; r0 < end; r0 += kL1RowsPerChunk)
            body(r0, std::min(end, r0 + kL1RowsPerChunk));
    });
}

// indptr[r + 1] = the number of selected patterns row r holds.
void count_row_entries(const FillColumns& fill, std::size_t n, std::int64_t n_blocks,
                       const LoopOptions& loop, std::int64_t* indptr) {
    // Per one-byte column, whether each byte value has a position.
    std::vector<std::array<std::uint8_t, 256>> has_position(fill.read.size());
    for (std::size_t a = 0; a < fill.read.size(); ++a)
        for (std::size_t v = 0; v < 256; ++v)
            has_position[a][v] = fill.byte_position[a][v] >= 0 ? 1 : 0;
    for_each_chunk(n, n_blocks, loop, [&](std::size_t r0, std::size_t r1) {
        std::int32_t positions[kL1RowsPerChunk];
        std::int64_t* const count = indptr + r0 + 1;
        for (std::size_t a = 0; a < fill.read.size(); ++a) {
            const L1ColDesc& desc = *fill.read[a];
            if (!desc.small_codes.empty()) {
                const std::uint8_t* has = has_position[a].data();
                const std::int8_t* codes = desc.small_codes.data() + r0;
                for (std::size_t r = 0; r < r1 - r0; ++r)
                    count[r] += has[static_cast<std::uint8_t>(codes[r])];
                continue;
            }
            decode_positions(fill, a, r0, r1, std::int32_t{-1}, positions);
            for (std::size_t r = 0; r < r1 - r0; ++r) count[r] += positions[r] >= 0 ? 1 : 0;
        }
    });
}

// Each row's positions in order, from a bitmap over the patterns when it is
// small, else by sorting them.
template <class P>
void write_rows_in_order(const FillColumns& fill, std::size_t n_patterns, std::size_t n,
                         std::int64_t n_blocks, const LoopOptions& loop, const std::int64_t* indptr,
                         P* indices) {
    const std::size_t A = fill.read.size();
    const std::size_t words = (n_patterns + 63) / 64;
    for_each_chunk(n, n_blocks, loop, [&](std::size_t r0, std::size_t r1) {
        std::vector<std::int32_t> chunk(A * kL1RowsPerChunk);
        for (std::size_t a = 0; a < A; ++a)
            decode_positions(fill, a, r0, r1, std::int32_t{-1}, chunk.data() + a * kL1RowsPerChunk);
        std::uint64_t bits[kBitmapWordsPerRow];
        for (std::size_t r = r0; r < r1; ++r) {
            P* const row = indices + indptr[r];
            std::size_t m = 0;
            if (words > kBitmapWordsPerRow) {
                for (std::size_t a = 0; a < A; ++a) {
                    const std::int32_t t = chunk[a * kL1RowsPerChunk + r - r0];
                    if (t >= 0) row[m++] = static_cast<P>(t);
                }
                std::sort(row, row + m);
                continue;
            }
            std::fill(bits, bits + words, std::uint64_t{0});
            for (std::size_t a = 0; a < A; ++a) {
                const std::int32_t t = chunk[a * kL1RowsPerChunk + r - r0];
                if (t >= 0) bits[t >> 6] |= std::uint64_t{1} << (t & 63);
            }
            for (std::size_t w = 0; w < words; ++w)
                for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
                    row[m++] =
                        static_cast<P>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
        }
    });
}

// The compare-exchanges of Batcher's odd-even merge sort of the next power
// of two at or above `width` values, leaving out those whose upper lane is at
// or beyond `width`: those lanes hold the largest value, "none", and keep it.
std::vector<std::pair<std::size_t, std::size_t>> merge_network(std::size_t width) {
    std::size_t lanes = 1;
    while (lanes < width) lanes *= 2;
    std::vector<std::pair<std::size_t, std::size_t>> network;
    for (std::size_t p = 1; p < lanes; p *= 2)
        for (std::size_t k = p; k >= 1; k /= 2)
            for (std::size_t j = k % p; j + k < lanes; j += 2 * k)
                for (std::size_t i = 0; i < k && i + j + k < lanes; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < width)
                        network.emplace_back(i + j, i + j + k);
    return network;
}

// x[r], y[r] = min, max of the two, for r < rows.
void compare_exchange(std::uint8_t* x, std::uint8_t* y, std::size_t rows) {
    std::size_t r = 0;
#if defined(__SSE2__)
    for (; r + 16 <= rows; r += 16) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + r), _mm_min_epu8(u, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + r), _mm_max_epu8(u, v));
    }
#endif
    for (; r < rows; ++r) {
        const std::uint8_t u = x[r], v = y[r];
        x[r] = std::min(u, v);
        y[r] = std::max(u, v);
    }
}

// One-byte positions, each chunk's rows sorted at once: lane a of a row holds
// its position in read column a ("none", 255, when it has none); a sorting
// network orders every row's lanes with branch-free minima and maxima over
// the chunk's rows, and a row's entries are then its first lanes.
void write_rows_by_network(const FillColumns& fill, std::size_t n, std::int64_t n_blocks,
                           const LoopOptions& loop, const std::int64_t* indptr,
                           std::uint8_t* indices) {
    const std::size_t A = fill.read.size();
    const auto network = merge_network(A);
    constexpr auto kNone = static_cast<std::uint8_t>(kNoNarrowPosition);
    for_each_chunk(n, n_blocks, loop, [&](std::size_t r0, std::size_t r1) {
        std::uint8_t lanes[kLargestNetwork][kL1RowsPerChunk];
        const std::size_t rows = r1 - r0;
        for (std::size_t a = 0; a < A; ++a) decode_positions(fill, a, r0, r1, kNone, lanes[a]);
        for (const auto& [lo, hi] : network) compare_exchange(lanes[lo], lanes[hi], rows);
        for (std::size_t r = r0; r < r1; ++r) {
            std::uint8_t* const row = indices + indptr[r];
            const auto m = static_cast<std::size_t>(indptr[r + 1] - indptr[r]);
            for (std::size_t k = 0; k < m; ++k) row[k] = lanes[k][r - r0];
        }
    });
}

}  // namespace

void bin_numeric_column(const double* working, std::size_t n, const LabelFacts& labels, int B,
                        NumericScratch& scratch) {
    NumericBins& out = scratch.bins;
    choose_and_kbins_cpp(working, labels.ranks.data(), n, static_cast<int>(labels.classes.size()),
                         B, scratch.binning, out.binned);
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
    std::vector<std::uint32_t> class_slot(options.n);
    for (std::size_t r = 0; r < options.n; ++r)
        class_slot[r] = static_cast<std::uint32_t>(labels.ranks[r] + 1);
    const auto n_descs = static_cast<std::int64_t>(descs.size());
    parallel_for(n_descs, LoopOptions{n_descs > 1, Schedule::dynamic, 1}, [&](std::int64_t d, int) {
        count_column(descs[static_cast<std::size_t>(d)], class_slot, C, columns, deadline, options,
                     stats);
    });
    return stats;
}

void fill_training_matrix(L1FitResult& result, const std::vector<L1ColDesc>& descs,
                          std::size_t n_items, const ColumnInput& columns, std::size_t n,
                          bool parallel, CooOrder order) {
    result.coo_order = order;
    result.matrix_indptr.assign(n + 1, 0);
    const FillColumns fill = fill_columns(descs, result.patterns, n_items, columns);
    if (fill.read.empty()) return;
    const auto n_blocks =
        static_cast<std::int64_t>((n + kMatrixRowsPerBlock - 1) / kMatrixRowsPerBlock);
    const LoopOptions loop{parallel && n_blocks > 1, Schedule::static_blocks, 1};
    count_row_entries(fill, n, n_blocks, loop, result.matrix_indptr.data());
    std::int64_t* const indptr = result.matrix_indptr.data();
    for (std::size_t r = 0; r < n; ++r) indptr[r + 1] += indptr[r];
    const auto nnz = static_cast<std::size_t>(indptr[n]);
    result.narrow = result.patterns.size() < kNoNarrowPosition;
    if (result.narrow) {
        result.narrow_indices.resize(nnz);
        if (fill.read.size() <= kLargestNetwork)
            write_rows_by_network(fill, n, n_blocks, loop, indptr, result.narrow_indices.data());
        else
            write_rows_in_order(fill, result.patterns.size(), n, n_blocks, loop, indptr,
                                result.narrow_indices.data());
    } else {
        result.matrix_indices.resize(nnz);
        write_rows_in_order(fill, result.patterns.size(), n, n_blocks, loop, indptr,
                            result.matrix_indices.data());
    }
}

}  // namespace vormik
