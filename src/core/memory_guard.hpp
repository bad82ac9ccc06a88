// The native memory guard (wall-clock deadlines, the other guard, are in
// core/deadline.hpp, included here for the callers that use both).
//
// Heavy entry points estimate their large buffers and ask the guard before
// allocating them, so that an oversized request fails early with a message
// that says what to change instead of deep inside the allocator.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/deadline.hpp"

namespace vormik {

// Raised when a request exceeds the budget or a size computation overflows.
class NativeMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fraction of the budget a single request may take.
constexpr double kNativeMemoryFraction = 0.9;

// The byte budget: VORMIK_MAX_NATIVE_BYTES when set to a non-zero number,
// else the soft address-space limit, else the cgroup memory limit, else the
// physical memory (0 only when none of them can be read). Read afresh at
// every call.
std::uint64_t native_memory_budget();

// Throws NativeMemoryError when bytes > floor(fraction * budget); returns the
// budget otherwise. Zero bytes and an unknown budget never refuse.
std::uint64_t ensure_native_memory_available(std::uint64_t bytes, const std::string& label,
                                             double fraction = kNativeMemoryFraction);

// True when `bytes` fits in half of the budget (or no budget is known).
bool fits_half_native_budget(std::uint64_t bytes);

}  // namespace vormik
