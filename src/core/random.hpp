// Reproducible random draws: the uniform integer draw with rejection and the
// front-to-back shuffle that row and column samples are cut from. Written
// out rather than taken from <random>'s distributions, whose streams differ
// between standard libraries; the engines themselves (mt19937, mt19937_64)
// are fully specified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vormik {

// Uniform integer in [0, d] from the engine: with R = d + 1, the engine's
// outputs masked to the fewest bits that cover R (those of R - 1 when R is a
// power of two), rejected until one falls below R. R = 1 draws nothing.
template <class Engine>
std::uint64_t uniform_draw(Engine& engine, std::uint64_t d) {
    const std::uint64_t range = d + 1;  // d is a count, far below 2^64 - 1
    if (range == 1) return 0;
    const bool power_of_two = (range & (range - 1)) == 0;
    const std::uint64_t cover = power_of_two ? range - 1 : range;
    const int bits = 64 - __builtin_clzll(cover);
    const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    for (;;) {
        const std::uint64_t u = static_cast<std::uint64_t>(engine()) & mask;
        if (u < range) return u;
    }
}

// Shuffles items[0..count) front to back: for position i = 0 .. count - 2,
// u = draw(count - 1 - i) (uniform in [0, count - 1 - i]) and, when u != 0,
// items i and i + u swap. A sample is the shuffled list's first entries.
template <class T, class Draw>
void shuffle_front_to_back(T* items, std::size_t count, Draw&& draw) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::uint64_t u = draw(static_cast<std::uint64_t>(count - 1 - i));
        if (u != 0) std::swap(items[i], items[i + static_cast<std::size_t>(u)]);
    }
}

// The shuffle with uniform_draw on `engine`.
template <class T, class Engine>
void shuffle_with_engine(T* items, std::size_t count, Engine& engine) {
    shuffle_front_to_back(items, count, [&](std::uint64_t d) { return uniform_draw(engine, d); });
}

}  // namespace vormik
