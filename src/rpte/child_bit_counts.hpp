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
        pending_.assign(static_cast<std::size_t>(n_groups), 0);
        set_.assign(cells, 0);
        small_.assign(cells, 0);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t group = group_of(i);
            if (group < 0) continue;
            const auto g = static_cast<std::size_t>(group);
            ++group_rows_[g];
            add_row(small_.data() + group * p, child_bits + i * p, p);
            if (++pending_[g] == kSmallRows) flush(group);
        }
        for (std::int64_t group = 0; group < n_groups; ++group)
            if (pending_[static_cast<std::size_t>(group)] != 0) flush(group);
    }

    std::int64_t group_rows(std::int64_t group) const {
        return group_rows_[static_cast<std::size_t>(group)];
    }
    // Rows of `group` whose bit in `column` is set.
    std::int64_t set_bits(std::int64_t group, std::int64_t column) const {
        return set_[static_cast<std::size_t>(group * p_ + column)];
    }
    // Rows of `group` whose bit in `column` is set (bit 1) or clear (bit 0).
    double rows_with_bit(std::int64_t group, std::int64_t column, bool bit) const {
        const std::int64_t set = set_bits(group, column);
        return static_cast<double>(bit ? set : group_rows(group) - set);
    }

private:
    // Each group counts in bytes (sixteen or more columns per vector add) and
    // moves its counts into the 64-bit totals before a byte can wrap.
    static constexpr std::uint32_t kSmallRows = 255;

    static void add_row(std::uint8_t* __restrict counters, const std::uint8_t* __restrict bits,
                        std::int64_t p) {
        for (std::int64_t j = 0; j < p; ++j)
            counters[j] = static_cast<std::uint8_t>(counters[j] + (bits[j] != 0 ? 1 : 0));
    }

    void flush(std::int64_t group) {
        std::uint8_t* __restrict small = small_.data() + group * p_;
        std::int64_t* __restrict totals = set_.data() + group * p_;
        for (std::int64_t j = 0; j < p_; ++j) {
            totals[j] += small[j];
            small[j] = 0;
        }
        pending_[static_cast<std::size_t>(group)] = 0;
    }

    std::int64_t p_ = 0;
    std::vector<std::int64_t> group_rows_;
    std::vector<std::uint32_t> pending_;  // rows counted in bytes since the group's last flush
    std::vector<std::int64_t> set_;
    std::vector<std::uint8_t> small_;
};

// Scores of the 4-cell (root bit x child bit) partitions for every column of
// `child_bits`, written to `scores` (resized to p). `counts` is scratch that
// callers scoring many roots keep between calls. The lookahead's loops use
// NestedRootCounts (kept_gains.hpp) instead, which gives the same scores to
// the columns they keep.
void score_children_under_root(const std::uint8_t* root_bit, const std::uint8_t* child_bits,
                               std::int64_t n, std::int64_t p, const std::int8_t* y,
                               std::int64_t min_samples_leaf, ChildBitCounts& counts,
                               std::vector<double>& scores);

}  // namespace vormik::rpte_core
