// Wall-clock deadlines: a timeout_s budget turned into a steady-clock
// deadline, the one way an entry point gives up when it passes (a
// "vormik_timeout: <label> exceeded timeout_s" runtime_error), and the
// miners' checkpoint counter over the same deadline.
//
// Miners count checkpoints (a row scanned, a candidate tried) and read the
// clock only at every 256th, so that checking costs nothing measurable. A
// serial miner ends by throwing MiningTimeout, which its owner catches and
// answers with the patterns found so far (a timeout there is not an error);
// parallel phases set a shared flag instead, since an exception cannot leave
// a region early.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vormik {

using SteadyTime = std::chrono::steady_clock::time_point;

// Throws std::runtime_error "vormik_timeout: <label> exceeded timeout_s".
[[noreturn]] void throw_timeout(const std::string& label);

// Throws as throw_timeout when `enabled` and the steady clock has reached
// `deadline`.
void check_timeout_deadline(bool enabled, const SteadyTime& deadline, const std::string& label);

// A user interrupt (Ctrl-C) asked for while native work runs. A binding
// installs a poll for the thread that makes the call (the coordinating
// thread); deadlines made on that thread are armed even without a budget and
// consult the poll at their clock checkpoints, at most every 0.2 s and never
// inside a parallel region. Once the poll reports an interrupt, the deadline
// counts as passed for the rest of the call, so the work ends as it does at a
// timeout and the binding raises the interrupt instead of returning.
struct InterruptPoll {
    bool (*pending)(void* context) = nullptr;
    void* context = nullptr;
};

// Installs `poll` for the current thread (nullptr removes it) and forgets any
// earlier report; returns the poll that was installed before.
const InterruptPoll* install_interrupt_poll(const InterruptPoll* poll) noexcept;

// Polls (rate-limited, outside parallel regions) and returns whether the
// installed poll has reported an interrupt.
bool interrupt_requested();

// Whether the installed poll has reported an interrupt, without polling.
bool interrupt_reported() noexcept;

// A wall-clock budget turned into a steady-clock deadline.
struct Deadline {
    bool armed = false;
    SteadyTime at{};

    bool passed() const {
        return armed && (std::chrono::steady_clock::now() >= at || interrupt_requested());
    }

    // Throws as throw_timeout when the deadline has passed.
    void check(const char* label) const {
        if (passed()) throw_timeout(label);
    }
};

// timeout_s > 0 arms a deadline of now + timeout_s (nanoseconds, truncated).
// Zero, negative and NaN budgets mean no limit, and so does a budget too large
// to express on the clock (for example +infinity).
Deadline deadline_after_seconds(double timeout_s);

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
