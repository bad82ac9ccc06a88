// Bit helpers shared by the row bitsets of the miner and the matrix builder.
#pragma once

#include <cstdint>
#include <cstring>

namespace vormik {

// Set bits of a word. Written out (SWAR) because the portable build targets no
// particular instruction set, and the compiler's fallback for the builtin is a
// library call in hot loops.
inline std::uint32_t popcount64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// The bit pattern of a double, as a hash key: equal sums over the same terms
// in the same order have equal patterns.
inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace vormik
