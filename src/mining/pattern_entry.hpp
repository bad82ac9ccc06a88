// One mined pattern: its utility, its item ids in the miner's order, and its
// information gain about the class label (nats; may be NaN).
#pragma once

#include <cstdint>
#include <vector>

namespace vormik {

struct PatternEntry {
    double utility = 0.0;
    std::vector<std::int32_t> items;
    double ig = 0.0;
};

}  // namespace vormik
