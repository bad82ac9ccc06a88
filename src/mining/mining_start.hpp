// What every miner starts from, built once per call: the labels as the
// miners read them, the class totals, the starting utility threshold, the
// promising items in processing order and the deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/deadline.hpp"
#include "mining/promising_items.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

struct MiningStart {
    // The labels re-coded by compact_class_labels and their class count.
    std::vector<std::int32_t> labels;
    std::int32_t n_cls = 1;
    // Histogram of every label, and the number of labels: the parent side of
    // an IG judged against all rows.
    std::vector<std::int32_t> class_totals;
    std::int32_t n_labels = 0;
    // The utility threshold every pool starts from.
    double threshold = 0.0;
    PromisingItems promising;
    Deadline deadline;
};

// The start of a run over `n_rows` rows with the given item TWUs: throws
// std::invalid_argument when fewer labels than rows are given (the miners
// index the labels by row; check_labels_cover_rows' message). Items pass
// with a TWU reaching `threshold` or, when `also_admitted` is given, their
// flag set (order_promising_items).
MiningStart start_from_parts(std::size_t n_rows, const std::vector<double>& item_twu,
                             const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                             double threshold, const std::vector<bool>* also_admitted,
                             const Deadline& deadline);

// The start of a top-K run over `td`: the threshold is td.riu_thresh(K) and
// the deadline timeout_s from now (0: none).
MiningStart start_mining(const TransactionDataCpp& td, const std::vector<std::int32_t>& labels,
                         std::int32_t n_cls, std::int32_t K, double timeout_s,
                         const std::vector<bool>* also_admitted = nullptr);

}  // namespace vormik
