#include "core/deadline.hpp"

namespace vormik {

void throw_timeout(const std::string& label) {
    throw std::runtime_error("vormik_timeout: " + label + " exceeded timeout_s");
}

void check_timeout_deadline(bool enabled, const SteadyTime& deadline, const std::string& label) {
    if (enabled && std::chrono::steady_clock::now() >= deadline) throw_timeout(label);
}

Deadline deadline_after_seconds(double timeout_s) {
    Deadline deadline;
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
    deadline.at = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::nanoseconds(at_ns)));
    return deadline;
}

}  // namespace vormik
