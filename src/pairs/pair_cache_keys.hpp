// Request keys of the augmented pair cache: the arguments' shapes, a byte
// digest of both arrays, the scalar arguments and the column names, as one
// exact string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vormik {

// What the digest reads of an array: its buffer, item size and shape.
struct ArrayBytes {
    const void* data = nullptr;
    std::int64_t itemsize = 0;
    std::vector<std::int64_t> shape;
};

// "null" without data, else "ndim=..;itemsize=..;shape=a,b,;nbytes=..;
// digest_a=..;digest_b=..": an FNV-1a digest and a golden-ratio mixing
// digest of the nbytes bytes in memory order.
std::string array_digest_key(const ArrayBytes& array);

// For each name: its byte length, ':', the name, '|'.
std::string join_col_key(const std::vector<std::string>& names);

// The key parts shared by both requests.
struct PairRequestArrays {
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;
    std::int64_t y_size = 0;
    std::string x_digest;
    std::string y_digest;
    std::string col_key;
};

// partner_limit_text is the decimal value or "none".
std::string select_request_key(const PairRequestArrays& arrays, std::int64_t aug_feature_size,
                               const std::string& partner_limit_text);
std::string score_request_key(const PairRequestArrays& arrays, std::int64_t top_k);

// Counters of one cached method.
struct PairCacheCounters {
    std::int64_t requests = 0;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
};

}  // namespace vormik
