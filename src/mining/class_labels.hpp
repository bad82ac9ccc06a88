// Label vectors as the miners use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vormik {

// Throws std::invalid_argument when fewer labels than rows are given (the
// miners index the labels by row); more labels than rows are accepted.
void check_labels_cover_rows(std::size_t n_labels, std::size_t n_rows);

// Labels re-coded so that class histograms need no more slots than there are
// classes actually present: the classes in [0, n_cls) that occur keep their
// relative order, labels outside that range stay outside the new range.
// Entropies and information gains are unchanged, since empty classes add
// nothing and the non-empty ones are visited in the same order.
struct CompactLabels {
    std::vector<std::int32_t> labels;
    std::int32_t n_cls = 1;
};

CompactLabels compact_class_labels(const std::vector<std::int32_t>& labels, std::int32_t n_cls);

}  // namespace vormik
