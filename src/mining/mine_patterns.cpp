/*
 * Wires the native mining entry points together: each builds a MiningStart once through
 * start_mining, then either takes a fixed-length hot path chosen by L or configures a THUIsl miner
 * and returns its top pool. A deadline during generic mining ends it without an error.
 */
#include "mining/mine_patterns.hpp"

#include <stdexcept>
#include <utility>

#include "core/memory_guard.hpp"

namespace vormik {

void run_thuisl_on(THUIsl& miner, const TransactionDataCpp& td, const MiningStart& start) {
    try {
        // The item count passed is the size of td.item_twu. Only MiningTimeout is caught, so the
        // miner's pools stay readable.
        miner.mine(td.transactions, td.item_twu.size(), start, &td.item_col, &td.item_iu,
                   &td.transaction_utilities);
    } catch (const MiningTimeout&) {
        // The pools hold what was found before the deadline.
    }
}

std::vector<PatternEntry> mine_generic(const TransactionDataCpp& td, const MiningStart& start,
                                       std::int32_t K, std::int32_t L, double G) {
    THUIsl miner;
    miner.K = K;
    miner.L = L;
    miner.G = G;
    run_thuisl_on(miner, td, start);
    return miner.top.release();
}

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& labels,
                                                    std::int32_t n_cls, std::int32_t K,
                                                    std::int32_t L, double G, double timeout_s) {
    // Unlike mine_patterns_cpp, this always uses the generic miner, even for L from 1 to 3.
    return mine_generic(td, start_mining(td, labels, n_cls, K, timeout_s), K, L, G);
}

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td,
                                            const std::vector<std::int32_t>& labels,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                            double G, double timeout_s) {
    const MiningStart start = start_mining(td, labels, n_cls, K, timeout_s);
    // Any other L, including -1 for unlimited, goes to the generic miner; for example, L = 4
    // reaches mine_generic.
    if (L == 1) return mine_l1(td, start, K, G);
    if (L == 2) return mine_l2(td, start, K, G, PairMethod::automatic);
    if (L == 3) return mine_l3(td, start, K, G, PairMethod::automatic);
    return mine_generic(td, start, K, L, G);
}

}  // namespace vormik
