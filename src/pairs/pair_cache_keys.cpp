/*
 * Builds exact string keys for cached select and score requests. array_digest_key turns an array's
 * shape, item size and bytes into one key part, and join_col_key encodes the column names. Both
 * request keys wrap a shared part of the row, column and label sizes and both array digests with
 * their own scalar arguments. Any difference in a field gives a different string, so two requests
 * share a key only when every encoded part matches.
 */
#include "pairs/pair_cache_keys.hpp"

#include <algorithm>
#include <cstddef>

namespace vormik {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr std::uint64_t kDigestASeed = 0x14650FB0739D0383ULL;
constexpr std::uint64_t kDigestBSeed = 0x9E3778B97F4A7DA6ULL;
constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

}  // namespace

std::string array_digest_key(const ArrayBytes& array) {
    // A null buffer gives the fixed key "null" whatever its shape, so every null array shares one
    // key.
    if (array.data == nullptr) return "null";
    // Product of the extents times the item size; 0 when an extent is
    // negative.
    std::uint64_t nbytes = static_cast<std::uint64_t>(std::max<std::int64_t>(array.itemsize, 0));
    std::string shape;
    for (const std::int64_t extent : array.shape) {
        // The comma after each extent keeps shapes apart whose digits would run together: {1,23}
        // gives "1,23," and {12,3} gives "12,3,".
        shape += std::to_string(extent) + ",";
        // For example, item size 8 and shape {3,4} give 96 bytes to digest.
        nbytes *= static_cast<std::uint64_t>(std::max<std::int64_t>(extent, 0));
    }
    std::uint64_t a = kDigestASeed;
    std::uint64_t b = kDigestBSeed;
    const auto* bytes = static_cast<const unsigned char*>(array.data);
    // Both digests step over the same bytes in memory order, so the buffer must hold at least
    // nbytes contiguous readable bytes.
    for (std::uint64_t i = 0; i < nbytes; ++i) {
        const std::uint64_t c = bytes[i];
        a = (a ^ c) * kFnvPrime;
        // b mixes shifted copies of its own state into each byte, so it differs from a, and the
        // key carries both.
        b = (b ^ ((b << 6) + (b >> 2) + kGoldenRatio + c)) * kFnvPrime;
    }
    return "ndim=" + std::to_string(array.shape.size()) +
           ";itemsize=" + std::to_string(array.itemsize) + ";shape=" + shape +
           ";nbytes=" + std::to_string(nbytes) + ";digest_a=" + std::to_string(a) +
           ";digest_b=" + std::to_string(b);
}

std::string join_col_key(const std::vector<std::string>& names) {
    std::string key;
    // The length prefix keeps names that contain ':' or '|' unambiguous: {"a|b"} gives "3:a|b|",
    // while {"a","b"} gives "1:a|1:b|".
    for (const std::string& name : names) key += std::to_string(name.size()) + ":" + name + "|";
    return key;
}

namespace {

std::string shared_key_part(const PairRequestArrays& arrays) {
    return "|n=" + std::to_string(arrays.n_rows) + "|p=" + std::to_string(arrays.n_cols) +
           "|ysize=" + std::to_string(arrays.y_size) + "|xbytes=" + arrays.x_digest +
           "|ybytes=" + arrays.y_digest;
}

}  // namespace

std::string select_request_key(const PairRequestArrays& arrays, std::int64_t aug_feature_size,
                               const std::string& partner_limit_text) {
    // The leading request word keeps select and score keys from ever matching each other, even
    // when their other fields are equal.
    return "select" + shared_key_part(arrays) + "|aug=" + std::to_string(aug_feature_size) +
           "|partner=" + partner_limit_text + "|cols=" + arrays.col_key;
}

std::string score_request_key(const PairRequestArrays& arrays, std::int64_t top_k) {
    return "score" + shared_key_part(arrays) + "|top=" + std::to_string(top_k) +
           "|cols=" + arrays.col_key;
}

}  // namespace vormik
