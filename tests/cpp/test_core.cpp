/*
 * Unit tests for the core helpers: argument validators, checked size arithmetic, the native memory
 * budget and guard, and timeout deadlines. Each case pins the exception type and, where given, the
 * exact message. The memory cases set VORMIK_MAX_NATIVE_BYTES through a ScopedEnv that lasts for
 * its enclosing scope, so every budget reading depends on which ScopedEnv is live at that point.
 * The fallback case reads getrlimit and sysconf itself and compares the budget against those
 * values.
 */
#include <doctest/doctest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/memory_guard.hpp"
#include "core/validation.hpp"
#include "env_guard.hpp"

using namespace vormik;

namespace {

// Runs the call and returns what() of any std::exception it throws, or the "<no exception>" text
// if it returns normally, so a whole message can be compared with ==. Exceptions not derived from
// std::exception propagate out of the test.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no exception>";
}

// Builds the ArrayDims the validators take. It defaults to contiguous, so only the contiguity
// cases need to pass false.
ArrayDims dims(std::int64_t ndim, std::int64_t rows, std::int64_t cols, bool contiguous = true) {
    return ArrayDims{ndim, rows, cols, contiguous};
}

}  // namespace

// The bound is one below INT32_MAX: 2147483646 comes back unchanged and 2147483647 overflows. A
// negative value is an invalid_argument, not an overflow.
TEST_CASE("checked_native_dimension accepts up to 2^31 - 2") {
    CHECK(checked_native_dimension(0, "row count") == 0);
    CHECK(checked_native_dimension(2147483646, "row count") == 2147483646);
    CHECK_THROWS_WITH_AS(checked_native_dimension(2147483647, "row count"),
                         "row count exceeds the native mining index range", std::overflow_error);
    CHECK_THROWS_WITH_AS(checked_native_dimension(-1, "row count"), "row count must be nonnegative",
                         std::invalid_argument);
}

// The checks run in a fixed order. dims(2, 0, 5, false) is both empty and non-contiguous, yet it
// reports the row count. A rank-3 array fails on rank before its sizes are looked at.
TEST_CASE("array validators test rank, size, rows and contiguity in order") {
    CHECK_THROWS_WITH_AS(validate_2d_array(dims(3, 2, 2), "X_num"), "X_num must be 2-D, got 3-D",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(validate_2d_array(dims(2, 0, 5, false), "X_num"), "X_num has 0 rows",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(validate_2d_array(dims(2, 2147483647, 5), "X_num"),
                         "row count exceeds the native mining index range", std::overflow_error);
    CHECK_THROWS_WITH_AS(validate_2d_array(dims(2, 3, 2147483647), "X_num"),
                         "feature count exceeds the native mining index range",
                         std::overflow_error);
    CHECK_THROWS_WITH_AS(validate_2d_array(dims(2, 3, 2, false), "X_raw"),
                         "X_raw must be C-contiguous", std::invalid_argument);
    // A 2-D array with zero columns passes, so only the row count must be positive.
    CHECK_NOTHROW(validate_2d_array(dims(2, 5, 0), "X_num"));
    // validate_2d_shape accepts a non-contiguous array, so it stops before the contiguity step.
    CHECK_NOTHROW(validate_2d_shape(dims(2, 3, 2, false), "X_num"));

    CHECK_THROWS_WITH_AS(validate_1d_array(dims(2, 3, 1), "y", 3), "y must be 1-D, got 2-D",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(validate_1d_array(dims(1, 9, 0), "y", 10),
                         "y length 9 does not match expected 10", std::invalid_argument);
    // An expected length of -1 turns the length check off: 9 rows pass where 10 were required just
    // above.
    CHECK_NOTHROW(validate_1d_array(dims(1, 9, 0), "ytrain", -1));

    // The message names the first label with the first size (4), then the second label with the
    // second size (3).
    CHECK_THROWS_WITH_AS(validate_same_size(4, 3, "X.shape[0]", "y.shape[0]"),
                         "X.shape[0] and y.shape[0] size mismatch: 4 vs 3", std::invalid_argument);
    CHECK_NOTHROW(validate_same_size(7, 7, "a", "b"));
}

// 2^32 * 2^32 is 2^64, one past the largest 64-bit size_t, so it is refused. A zero factor never
// overflows, even against the maximum. The label is appended verbatim to the message.
TEST_CASE("checked_mul_size_t refuses 64-bit overflow with NativeMemoryError") {
    CHECK(checked_mul_size_t(3, 5, "x") == 15);
    CHECK(checked_mul_size_t(0, std::numeric_limits<std::size_t>::max(), "x") == 0);
    const std::size_t half = std::size_t{1} << 32;
    CHECK_THROWS_WITH_AS(checked_mul_size_t(half, half, "prepare_transactions stripe_codes"),
                         "VORMIK native memory request overflows size_t in "
                         "prepare_transactions stripe_codes",
                         NativeMemoryError);
}

TEST_CASE("the budget comes from VORMIK_MAX_NATIVE_BYTES, parsed like strtoull") {
    SUBCASE("plain number") {
        ScopedEnv env("VORMIK_MAX_NATIVE_BYTES", "1000000");
        CHECK(native_memory_budget() == 1000000);
    }
    SUBCASE("leading blanks and trailing letters") {
        // As with strtoull, leading blanks are skipped and parsing stops at the first non-digit,
        // so "  500000000abc" reads as 500000000.
        ScopedEnv env("VORMIK_MAX_NATIVE_BYTES", "  500000000abc");
        CHECK(native_memory_budget() == 500000000);
    }
    SUBCASE("zero, empty and unparsable values fall back to the process's limits") {
        struct rlimit limit{};
        REQUIRE(getrlimit(RLIMIT_AS, &limit) == 0);
        const auto physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                              static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
        // All four values take the same fallback, the null pointer included. The fallback is the
        // RLIMIT_AS soft limit when it is finite. Otherwise it is only known to be positive and at
        // most the page count times the page size.
        for (const char* value : std::initializer_list<const char*>{"0", "", "lots", nullptr}) {
            ScopedEnv env("VORMIK_MAX_NATIVE_BYTES", value);
            if (limit.rlim_cur != RLIM_INFINITY) {
                CHECK(native_memory_budget() == static_cast<std::uint64_t>(limit.rlim_cur));
            } else {
                // The cgroup limit, else the physical memory: never unlimited.
                CHECK(native_memory_budget() > 0);
                CHECK(native_memory_budget() <= physical);
            }
        }
    }
}

// 90 percent of 1000000 is 900000. A request of exactly that passes and returns the budget, zero
// also passes, and 900001 is refused. The message shows MiB rounded down, so 900001 bytes and the
// 1000000-byte budget both print as 0 MiB.
TEST_CASE("the guard refuses exactly above 90 percent of the budget") {
    ScopedEnv env("VORMIK_MAX_NATIVE_BYTES", "1000000");
    CHECK(ensure_native_memory_available(900000, "label") == 1000000);
    CHECK(ensure_native_memory_available(0, "label") == 1000000);
    CHECK(message_of(
              [] { ensure_native_memory_available(900001, "build_matrix bitmap/COO buffers"); }) ==
          "VORMIK native OOM guard: refusing allocation/request of 0 MiB for build_matrix "
          "bitmap/COO buffers because current RSS is 0 MiB and the configured address-space "
          "budget is 0 MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise "
          "VORMIK_MAX_NATIVE_BYTES / the process memory limit.");
    CHECK_THROWS_AS(ensure_native_memory_available(900001, "x"), NativeMemoryError);

    // 10485760000 / 1048576 = 10000 MiB of budget. A request of 2^40 bytes is 2^20 = 1048576 MiB,
    // far above 90 percent of that budget, so it is refused with those two numbers in the text.
    ScopedEnv big("VORMIK_MAX_NATIVE_BYTES", "10485760000");  // 10000 MiB
    const std::string text =
        message_of([] { ensure_native_memory_available(std::uint64_t{1} << 40, "L"); });
    CHECK(text.find("request of 1048576 MiB for L because") != std::string::npos);
    CHECK(text.find("budget is 10000 MiB.") != std::string::npos);
}

// With a budget of 1001 bytes, 500 fits and 501 does not, so a request may be at most half the
// budget.
TEST_CASE("fits_half_native_budget compares with half the budget") {
    ScopedEnv env("VORMIK_MAX_NATIVE_BYTES", "1001");
    CHECK(fits_half_native_budget(0));
    CHECK(fits_half_native_budget(500));
    CHECK_FALSE(fits_half_native_budget(501));
}

// A disabled check ignores even a deadline five seconds in the past. An enabled one throws
// runtime_error with the label embedded in the message.
TEST_CASE("check_timeout_deadline throws only when enabled and due") {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    CHECK_NOTHROW(check_timeout_deadline(false, past, "x"));
    CHECK_THROWS_WITH_AS(check_timeout_deadline(true, past, "prepare_and_mine_l1 setup"),
                         "vormik_timeout: prepare_and_mine_l1 setup exceeded timeout_s",
                         std::runtime_error);
    const auto now = std::chrono::steady_clock::now();
    CHECK_THROWS(check_timeout_deadline(true, now, "x"));  // now >= deadline
    const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
    CHECK_NOTHROW(check_timeout_deadline(true, future, "x"));
}

// Zero, negative, NaN and infinite budgets leave the deadline unarmed, and so do the very large
// finite values 1e300 and 9.3e9.
TEST_CASE("deadline_after_seconds arms only for finite positive budgets") {
    for (double no_limit : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e300, 9.3e9}) {
        CAPTURE(no_limit);
        CHECK_FALSE(deadline_after_seconds(no_limit).armed);
    }
    // A one-microsecond budget followed by a 2 ms sleep must already have passed. An hour-long
    // budget must not have.
    const Deadline soon = deadline_after_seconds(1e-6);
    CHECK(soon.armed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CHECK(soon.passed());
    const Deadline later = deadline_after_seconds(3600.0);
    CHECK(later.armed);
    CHECK_FALSE(later.passed());
}
