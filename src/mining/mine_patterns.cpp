#include "mining/mine_patterns.hpp"

#include <stdexcept>
#include <utility>

#include "core/memory_guard.hpp"
#include "mining/class_labels.hpp"

namespace vormik {

void run_thuisl_on(THUIsl& miner, const TransactionDataCpp& td,
                   const std::vector<std::int32_t>& labels, std::int32_t n_cls) {
    check_labels_cover_rows(labels.size(), td.transactions.size());
    const CompactLabels classes = compact_class_labels(labels, n_cls);
    try {
        miner.mine(td.transactions, td.item_twu, classes.labels, classes.n_cls, &td.item_col,
                   &td.item_iu, &td.transaction_utilities);
    } catch (const MiningTimeout&) {
        // The pools hold what was found before the deadline.
    }
}

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& labels,
                                                    std::int32_t n_cls, std::int32_t K,
                                                    std::int32_t L, double G, double timeout_s) {
    THUIsl miner;
    miner.K = K;
    miner.L = L;
    miner.G = G;
    miner.min_util = td.riu_thresh(K);
    miner.clock.deadline = deadline_after_seconds(timeout_s);
    run_thuisl_on(miner, td, labels, n_cls);
    return std::move(miner.top);
}

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td,
                                            const std::vector<std::int32_t>& labels,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                            double G, double timeout_s) {
    if (L == 1) return mine_patterns_l1_cpp(td, labels, n_cls, K, G, timeout_s);
    if (L == 2) return mine_patterns_l2_cpp(td, labels, n_cls, K, G, timeout_s);
    if (L == 3) return mine_patterns_l3_cpp(td, labels, n_cls, K, G, timeout_s);
    return mine_patterns_generic_cpp(td, labels, n_cls, K, L, G, timeout_s);
}

}  // namespace vormik
