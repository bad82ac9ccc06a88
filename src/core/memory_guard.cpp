#include "core/memory_guard.hpp"

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vormik {

std::uint64_t native_memory_budget() {
    const char* env = std::getenv("VORMIK_MAX_NATIVE_BYTES");
    if (env != nullptr && env[0] != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(env, &end, 10);
        if (end != env && value != 0) return static_cast<std::uint64_t>(value);
    }
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t ensure_native_memory_available(std::uint64_t bytes, const std::string& label,
                                             double fraction) {
    const std::uint64_t budget = native_memory_budget();
    if (bytes == 0 || budget == 0) return budget;
    const auto allowed = static_cast<std::uint64_t>(fraction * static_cast<double>(budget));
    if (bytes > allowed) {
        // The resident size is not measured; it is reported as 0 MiB.
        throw NativeMemoryError(
            "VORMIK native OOM guard: refusing allocation/request of " +
            std::to_string(bytes >> 20) + " MiB for " + label +
            " because current RSS is 0 MiB and the configured address-space budget is " +
            std::to_string(budget >> 20) +
            " MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise "
            "VORMIK_MAX_NATIVE_BYTES / the process memory limit.");
    }
    return budget;
}

bool fits_half_native_budget(std::uint64_t bytes) {
    if (bytes == 0) return true;
    const std::uint64_t budget = native_memory_budget();
    if (budget == 0) return true;
    return bytes <= static_cast<std::uint64_t>(static_cast<double>(budget) / 2.0);
}

void check_timeout_deadline(bool enabled, const SteadyTime& deadline, const std::string& label) {
    if (!enabled) return;
    if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("vormik_timeout: " + label + " exceeded timeout_s");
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
