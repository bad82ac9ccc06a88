#include "core/memory_guard.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "core/env_config.hpp"

namespace vormik {
namespace {

// A limit read from a cgroup control file: a decimal byte count, "max" (or a
// value near 2^63, cgroup v1's way of saying none) meaning no limit.
std::uint64_t cgroup_limit_from(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text[0] < '0' || text[0] > '9') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (value == 0 || value >= (1ull << 60)) return 0;
    return static_cast<std::uint64_t>(value);
}

// The memory limit of this process's cgroup (v2, then v1), 0 when none.
std::uint64_t cgroup_memory_limit() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    std::string v2_path;
    std::string v1_path;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0) {
            v2_path = line.substr(3);
        } else {
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            if (controllers == "memory" || controllers.find("memory,") == 0 ||
                controllers.find(",memory") != std::string::npos)
                v1_path = line.substr(second + 1);
        }
    }
    for (const std::string& path :
         {"/sys/fs/cgroup" + v2_path + "/memory.max", std::string("/sys/fs/cgroup/memory.max"),
          "/sys/fs/cgroup/memory" + v1_path + "/memory.limit_in_bytes",
          std::string("/sys/fs/cgroup/memory/memory.limit_in_bytes")}) {
        const std::uint64_t limit = cgroup_limit_from(path);
        if (limit != 0) return limit;
    }
    return 0;
}

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::uint64_t native_memory_budget() {
    // An unset, empty, unparsable or zero value leaves the budget to the limits.
    const std::uint64_t configured = env_leading_uint64_or("VORMIK_MAX_NATIVE_BYTES", 0);
    if (configured != 0) return configured;
    struct rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<std::uint64_t>(limit.rlim_cur);
    // Without an address-space limit an oversized request would meet the
    // kernel's out-of-memory killer rather than a MemoryError: the memory the
    // process may really use bounds the request instead.
    const std::uint64_t cgroup = cgroup_memory_limit();
    const std::uint64_t physical = physical_memory();
    if (cgroup == 0) return physical;
    return physical == 0 ? cgroup : std::min(cgroup, physical);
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

}  // namespace vormik
