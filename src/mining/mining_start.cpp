/*
 * Builds the MiningStart each miner runs from. Both entry points first reject label vectors
 * shorter than the row count, then share fill_start. fill_start orders the promising items,
 * re-codes the labels and takes their class histogram. start_mining also derives the threshold
 * from td.riu_thresh(K) and the deadline from timeout_s.
 */
#include "mining/mining_start.hpp"

#include <utility>

#include "mining/class_labels.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

// The start once the labels are known to cover the rows.
MiningStart fill_start(const std::vector<double>& item_twu, const std::vector<std::int32_t>& labels,
                       std::int32_t n_cls, double threshold, const std::vector<bool>* also_admitted,
                       const Deadline& deadline) {
    MiningStart start;
    start.deadline = deadline;
    start.threshold = threshold;
    start.promising = order_promising_items(item_twu, threshold, also_admitted);
    CompactLabels classes = compact_class_labels(labels, n_cls);
    start.labels = std::move(classes.labels);
    start.n_cls = classes.n_cls;
    // Reads start.labels after the move above, so the histogram counts the compacted class codes,
    // indexed by start.n_cls rather than the caller's n_cls.
    start.class_totals = class_histogram_of_all(start.labels, start.n_cls);
    // Counts every label given, which can exceed the row count, since only shorter label vectors
    // are rejected.
    start.n_labels = static_cast<std::int32_t>(start.labels.size());
    return start;
}

}  // namespace

MiningStart start_from_parts(std::size_t n_rows, const std::vector<double>& item_twu,
                             const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                             double threshold, const std::vector<bool>* also_admitted,
                             const Deadline& deadline) {
    check_labels_cover_rows(labels.size(), n_rows);
    return fill_start(item_twu, labels, n_cls, threshold, also_admitted, deadline);
}

MiningStart start_mining(const TransactionDataCpp& td, const std::vector<std::int32_t>& labels,
                         std::int32_t n_cls, std::int32_t K, double timeout_s,
                         const std::vector<bool>* also_admitted) {
    check_labels_cover_rows(labels.size(), td.transactions.size());
    const Deadline deadline = deadline_after_seconds(timeout_s);
    return fill_start(td.item_twu, labels, n_cls, td.riu_thresh(K), also_admitted, deadline);
}

}  // namespace vormik
