#include "core/deadline.hpp"

#include "core/parallel.hpp"

namespace vormik {

namespace {

// Interrupts are polled this often at most.
constexpr std::chrono::milliseconds kInterruptPollEvery{200};

struct InterruptState {
    const InterruptPoll* poll = nullptr;
    bool reported = false;
    SteadyTime next_poll{};
};

// One per thread: only the thread that installed a poll ever polls.
thread_local InterruptState interrupt_state;

}  // namespace

const InterruptPoll* install_interrupt_poll(const InterruptPoll* poll) noexcept {
    const InterruptPoll* previous = interrupt_state.poll;
    interrupt_state = InterruptState{poll, false, SteadyTime{}};
    return previous;
}

bool interrupt_reported() noexcept { return interrupt_state.reported; }

bool interrupt_requested() {
    InterruptState& state = interrupt_state;
    if (state.poll == nullptr || state.reported) return state.reported;
    if (inside_parallel_region()) return false;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now < state.next_poll) return false;
    state.next_poll = now + kInterruptPollEvery;
    state.reported = state.poll->pending(state.poll->context);
    return state.reported;
}

void throw_timeout(const std::string& label) {
    throw std::runtime_error("vormik_timeout: " + label + " exceeded timeout_s");
}

void check_timeout_deadline(bool enabled, const SteadyTime& deadline, const std::string& label) {
    if (enabled && std::chrono::steady_clock::now() >= deadline) throw_timeout(label);
}

Deadline deadline_after_seconds(double timeout_s) {
    // Without a budget the deadline never passes by the clock, but a thread
    // with an interrupt poll still arms it, for its checkpoints to poll.
    Deadline deadline;
    if (interrupt_state.poll != nullptr) {
        deadline.armed = true;
        deadline.at = SteadyTime::max();
    }
    if (!(timeout_s > 0.0)) return deadline;  // 0, negative and NaN: no limit
    const double ns = timeout_s * 1e9;
    // 2^63 is exactly representable; anything at or above it cannot be an
    // int64 nanosecond count.
    if (!(ns < 9223372036854775808.0)) return deadline;
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const auto budget_ns = static_cast<std::int64_t>(ns);
    std::int64_t at_ns = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(now_ns), budget_ns, &at_ns))
        return deadline;
    deadline.armed = true;
    deadline.at = SteadyTime(
        std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(at_ns)));
    return deadline;
}

}  // namespace vormik
