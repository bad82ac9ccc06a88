// The per-dataset cache of pair selection and pair scoring results. It holds
// the very Python objects the first call returned, so it lives on the binding
// side; its keys come from pairs/pair_cache_keys.hpp. Its maps and counters
// are touched only while the interpreter lock is held.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

#include "pairs/pair_cache_keys.hpp"

namespace vormik {

struct AugmentedPairCache {
    std::map<std::string, pybind11::object> select_cache;
    std::map<std::string, pybind11::object> score_cache;
    PairCacheCounters select;
    PairCacheCounters score;
};

}  // namespace vormik
