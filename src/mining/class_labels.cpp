/*
 * Checks that a label vector covers every row, and re-codes class labels so that a class histogram
 * needs only as many slots as there are classes actually present. compact_class_labels first finds
 * the largest label inside [0, n_cls). When that dense range is no larger than 256 or the label
 * count, it returns the labels unchanged. Otherwise it maps each present class to its rank among
 * the sorted distinct present labels, and every out-of-range label to -1.
 */
#include "mining/class_labels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vormik {

void check_labels_cover_rows(std::size_t n_labels, std::size_t n_rows) {
    if (n_labels < n_rows)
        throw std::invalid_argument("ytrain length " + std::to_string(n_labels) +
                                    " is shorter than the transaction count " +
                                    std::to_string(n_rows));
}

CompactLabels compact_class_labels(const std::vector<std::int32_t>& labels, std::int32_t n_cls) {
    CompactLabels out;
    std::int32_t max_label = -1;
    for (const std::int32_t label : labels)
        if (label >= 0 && label < n_cls && label > max_label) max_label = label;
    // The histogram width identity coding would need, for example 6 when the largest in-range
    // label is 5; it is 0 when no label is in range.
    const std::int64_t dense = static_cast<std::int64_t>(max_label) + 1;
    // Identity coding while the histogram stays within a small multiple of
    // the row count; the classes above the largest present one are empty.
    if (dense <= std::max<std::int64_t>(256, static_cast<std::int64_t>(labels.size()))) {
        out.labels = labels;
        // At least one class even when no label is in range; labels at or above n_cls are left as
        // given, so they stay outside the new range.
        out.n_cls = std::max<std::int32_t>(static_cast<std::int32_t>(dense), 1);
        return out;
    }
    std::vector<std::int32_t> present;
    for (const std::int32_t label : labels)
        if (label >= 0 && label < n_cls) present.push_back(label);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    out.labels.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t label = labels[i];
        if (label >= 0 && label < n_cls)
            out.labels[i] = static_cast<std::int32_t>(
                std::lower_bound(present.begin(), present.end(), label) - present.begin());
        else
            out.labels[i] = -1;
    }
    out.n_cls = static_cast<std::int32_t>(present.size());
    return out;
}

}  // namespace vormik
