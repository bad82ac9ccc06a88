// Counting pass shared by the partition kernels: for every group of rows and
// every column of a child-bit matrix, how many rows of the group have the
// bit set. One pass over the rows; each row adds its p bits to the p adjacent
// counters of its group, which the compiler turns into vector adds.
//
// The tree kernels describe their counts as a table of doubles with one cell
// per (group, child bit, class); these integer counts give every such cell
// exactly (set bits, or group rows minus set bits), and the kernels convert
// them to doubles before any arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vormik::rpte_core {

class ChildBitCounts {
public:
    // Counts the rows 0 .. n - 1 of the n x p matrix `child_bits`; row i goes
    // to group group_of(i) in [0, n_groups), or is skipped when that is < 0.
    template <class GroupOf>
    void count(const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
               std::int64_t n_groups, GroupOf&& group_of) {
        p_ = p;
        const std::size_t cells = static_cast<std::size_t>(n_groups) * static_cast<std::size_t>(p);
        group_rows_.assign(static_cast<std::size_t>(n_groups), 0);
        set_.assign(cells, 0);
        block_.resize(cells);
        for (std::int64_t start = 0; start < n; start += kBlockRows) {
            const std::int64_t end = std::min(n, start + kBlockRows);
            std::fill(block_.begin(), block_.end(), 0U);
            std::uint32_t* const block = block_.data();
            for (std::int64_t i = start; i < end; ++i) {
                const std::int64_t group = group_of(i);
                if (group < 0) continue;
                ++group_rows_[static_cast<std::size_t>(group)];
                add_row(block + group * p, child_bits + i * p, p);
            }
            for (std::size_t k = 0; k < cells; ++k) set_[k] += block_[k];
        }
    }

    std::int64_t group_rows(std::int64_t group) const {
        return group_rows_[static_cast<std::size_t>(group)];
    }
    // Rows of `group` whose bit in `column` is set (bit 1) or clear (bit 0).
    double rows_with_bit(std::int64_t group, std::int64_t column, bool bit) const {
        const std::int64_t set = set_[static_cast<std::size_t>(group * p_ + column)];
        return static_cast<double>(bit ? set : group_rows(group) - set);
    }

private:
    // 32-bit counters are flushed into the 64-bit totals often enough that
    // they cannot wrap.
    static constexpr std::int64_t kBlockRows = std::int64_t{1} << 31;

    static void add_row(std::uint32_t* __restrict counters, const std::uint8_t* __restrict bits,
                        std::int64_t p) {
        for (std::int64_t j = 0; j < p; ++j) counters[j] += bits[j] != 0 ? 1U : 0U;
    }

    std::int64_t p_ = 0;
    std::vector<std::int64_t> group_rows_;
    std::vector<std::int64_t> set_;
    std::vector<std::uint32_t> block_;
};

// Scores of the 4-cell (root bit x child bit) partitions for every column of
// `child_bits`, written to `scores` (resized to p). `counts` is scratch that
// callers scoring many roots keep between calls.
void score_children_under_root(const std::uint8_t* root_bit, const std::uint8_t* child_bits,
                               std::int64_t n, std::int64_t p, const std::int8_t* y,
                               std::int64_t min_samples_leaf, ChildBitCounts& counts,
                               std::vector<double>& scores);

}  // namespace vormik::rpte_core
