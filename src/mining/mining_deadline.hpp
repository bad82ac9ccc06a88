// How a mining run notices its deadline.
//
// Miners count checkpoints (a row scanned, a candidate tried) and read the
// clock only at every 256th, so that checking costs nothing measurable. A
// serial miner ends by throwing MiningTimeout, which its owner catches and
// answers with the patterns found so far; parallel phases set a shared flag
// instead, since an exception cannot leave a region early.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "core/memory_guard.hpp"

namespace vormik {

// Thrown when a mining deadline passes. The pools of the miner stay valid.
class MiningTimeout : public std::runtime_error {
public:
    MiningTimeout() : std::runtime_error("mining_timeout") {}
};

constexpr std::uint32_t kDeadlineClockEvery = 256;

// A deadline with its checkpoint counter.
struct DeadlineTicker {
    Deadline deadline;
    std::uint32_t tick = 0;

    // Counts one checkpoint; true when the clock was read and the deadline
    // has passed.
    bool expired_at_checkpoint() {
        if (!deadline.armed) return false;
        ++tick;
        return tick % kDeadlineClockEvery == 0 && deadline.passed();
    }

    // Counts one checkpoint; throws MiningTimeout when the deadline passed.
    void checkpoint() {
        if (expired_at_checkpoint()) throw MiningTimeout();
    }
};

// The flag a parallel phase shares: set by whichever thread sees the deadline
// pass first, read by all (a late reader stops one iteration later).
class TimedOutFlag {
public:
    bool is_set() const { return set_.load(std::memory_order_relaxed); }
    void set() { set_.store(true, std::memory_order_relaxed); }

    // Reads the clock (when a deadline is armed) and sets the flag when it has
    // passed; returns the flag.
    bool check(const Deadline& deadline) {
        if (deadline.armed && !is_set() && deadline.passed()) set();
        return is_set();
    }

private:
    std::atomic<bool> set_{false};
};

}  // namespace vormik
