/*
 * Tests the thread-pool runtime. parallel_for and parallel_blocks must run each iteration exactly
 * once with thread numbers in range, rethrow a region's first exception, run nested loops on the
 * caller, and complete when several threads start loops at once. Thread counts come from a global
 * setting, which a scoped CallingThreadCount can override for one calling thread. RAII helpers
 * restore each setting, so cases do not leak counts into one another. Later cases check worker
 * reuse and release, runtime adoption, and parsing of size and count texts.
 */
#include <doctest/doctest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/env_config.hpp"
#include "core/parallel.hpp"

using namespace vormik;

namespace {

// Sets the thread count for the scope and puts the previous one back.
struct ThreadCount {
    // Saves the current setting before applying n; the destructor puts it back even if a check
    // throws.
    explicit ThreadCount(int n) : before(thread_setting()) { set_thread_setting(n); }
    ~ThreadCount() { set_thread_setting(before); }
    int before;
};

// Runs a loop of n iterations and checks that each ran once, on a thread
// number below the loop's count, and that per-thread sums merge to the total.
void check_loop(std::int64_t n, const LoopOptions& options) {
    const int threads = loop_thread_count(options);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
    // sums is plain, one slot per thread number, so the total only comes out right if no two
    // workers share a thread number at the same time.
    std::vector<std::int64_t> sums(static_cast<std::size_t>(threads), 0);
    std::atomic<bool> thread_in_range{true};
    parallel_for(n, options, [&](std::int64_t i, int thread) {
        // Records an out-of-range thread number and returns before it is used as an index into
        // sums.
        if (thread < 0 || thread >= threads) {
            thread_in_range = false;
            return;
        }
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        sums[static_cast<std::size_t>(thread)] += i;
    });
    CHECK(thread_in_range);
    std::int64_t total = 0;
    for (const std::int64_t s : sums) total += s;
    // Iterations 0 to n - 1 sum to n(n - 1)/2; for example, n = 7 gives 21.
    CHECK(total == n * (n - 1) / 2);
    for (std::int64_t i = 0; i < n; ++i) REQUIRE(runs[static_cast<std::size_t>(i)].load() == 1);
}

}  // namespace

TEST_CASE("every iteration runs once, on a thread number below the loop's count") {
    for (const int threads : {1, 2, 3, 8}) {
        const ThreadCount count(threads);
        for (const std::int64_t n : {0, 1, 2, 7, 1000, 100000}) {
            CAPTURE(threads);
            CAPTURE(n);
            check_loop(n, LoopOptions{true, Schedule::static_blocks, 1});
            check_loop(n, LoopOptions{true, Schedule::dynamic, 1});
            check_loop(n, LoopOptions{true, Schedule::dynamic, 7, threads});
            check_loop(n, LoopOptions{true, Schedule::dynamic, 3, 2});  // at most two threads
            check_loop(n, LoopOptions{false, Schedule::dynamic, 1});
        }
        std::vector<std::atomic<int>> blocks(5);
        // Each block gets its index and the block count; every index must run exactly once.
        parallel_blocks(5, [&](int block, int n_blocks) {
            CHECK(n_blocks == 5);
            blocks[static_cast<std::size_t>(block)].fetch_add(1);
        });
        for (const auto& b : blocks) CHECK(b.load() == 1);
    }
}

TEST_CASE("the first exception of a region is rethrown after it, and the pool runs on") {
    const ThreadCount count(2);
    std::atomic<std::int64_t> after_failure{0};
    std::string message;
    try {
        // Dynamic scheduling with chunks of 1, so iteration 10 fails early in the range.
        parallel_for(100000, LoopOptions{true, Schedule::dynamic, 1}, [&](std::int64_t i, int) {
            if (i == 10) throw std::runtime_error("iteration 10 failed");
            if (i > 1000) after_failure.fetch_add(1);
        });
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    CHECK(message == "iteration 10 failed");
    CHECK(after_failure.load() < 99000);  // later iterations were skipped
    // The same pool must still run a full loop correctly after the failure.
    check_loop(1000, LoopOptions{true, Schedule::dynamic, 1});
}

TEST_CASE("a loop started inside a region runs on the thread that started it") {
    const ThreadCount count(2);
    // The test thread itself starts outside any region.
    CHECK_FALSE(inside_parallel_region());
    std::atomic<int> inner_threads_nonzero{0};
    std::atomic<int> outside_region{0};
    std::atomic<std::int64_t> inner_runs{0};
    parallel_for(64, LoopOptions{true, Schedule::dynamic, 1}, [&](std::int64_t, int) {
        if (!inside_parallel_region()) outside_region.fetch_add(1);
        // The inner loop runs every one of its iterations as thread 0 of the outer iteration's
        // thread, and 64 × 50 runs complete in all.
        parallel_for(50, LoopOptions{true, Schedule::static_blocks, 1},
                     [&](std::int64_t, int thread) {
                         if (thread != 0) inner_threads_nonzero.fetch_add(1);
                         inner_runs.fetch_add(1);
                     });
    });
    CHECK(outside_region.load() == 0);
    CHECK(inner_threads_nonzero.load() == 0);
    CHECK(inner_runs.load() == 64 * 50);
    CHECK_FALSE(inside_parallel_region());
}

TEST_CASE("loops started from several threads at once all complete") {
    const ThreadCount count(2);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&wrong] {
            for (int round = 0; round < 200; ++round) {
                std::atomic<std::int64_t> sum{0};
                // Four threads run 200 loops each at once. Each loop must sum 0 to 499 to 124750.
                parallel_for(500, LoopOptions{true, Schedule::static_blocks, 1},
                             [&](std::int64_t i, int) { sum.fetch_add(i); });
                if (sum.load() != 500 * 499 / 2) wrong.fetch_add(1);
            }
        });
    for (std::thread& caller : callers) caller.join();
    CHECK(wrong.load() == 0);
}

TEST_CASE("counts outside 1..kMaxThreadCount are refused and change nothing") {
    const int before = thread_setting();
    for (const int n : {0, -1, kMaxThreadCount + 1}) {
        CAPTURE(n);
        CHECK_THROWS_AS(set_thread_setting(n), std::invalid_argument);
        CHECK(thread_setting() == before);
    }
    // 0 is not among the refused values, since 0 is the calling count read when no override is in
    // force.
    for (const int n : {-1, kMaxThreadCount + 1}) {
        CAPTURE(n);
        CHECK_THROWS_AS(set_calling_thread_count(n), std::invalid_argument);
        CHECK(calling_thread_count() == 0);
    }
}

TEST_CASE("a calling thread's count applies to its own regions only") {
    const ThreadCount count(2);
    {
        const CallingThreadCount mine(3);
        CHECK(region_thread_count() == 3);
        // With the argument false the count is 1, even under the override.
        CHECK(region_thread_count(false) == 1);
        int other = 0;
        // Another thread does not see this thread's override and reads the global 2.
        std::thread([&other] { other = region_thread_count(); }).join();
        CHECK(other == 2);
        {
            // Overrides nest; leaving the inner scope restores 3.
            const CallingThreadCount inner(1);
            CHECK(region_thread_count() == 1);
        }
        CHECK(region_thread_count() == 3);
        check_loop(10000, LoopOptions{true, Schedule::dynamic, 1});
    }
    CHECK(calling_thread_count() == 0);
    CHECK(region_thread_count() == 2);
}

TEST_CASE("the pool reuses its workers and ends the idle ones the setting does not need") {
    const ThreadCount count(2);
    const auto wide_loop = [] {
        // Blocks that wait for one another until all have started, so that
        // every worker of the region is started and joins it.
        std::atomic<int> arrived{0};
        // Each block spins until all six have arrived, so a region of six needs the caller plus
        // five workers running at once.
        parallel_blocks(6, [&](int, int) {
            arrived.fetch_add(1);
            while (arrived.load() < 6) std::this_thread::yield();
        });
    };
    {
        // Six threads for this caller means five pool workers beside it.
        const CallingThreadCount wide(6);
        wide_loop();
        CHECK(pool_worker_count() == 5);
        wide_loop();  // the five workers are reused, none started beside them
        CHECK(pool_worker_count() == 5);
    }
    CHECK(pool_worker_count() <= 1);  // the outermost scope's end released the rest
    {
        const CallingThreadCount wide(6);
        wide_loop();
        CHECK(pool_worker_count() == 5);
        set_thread_setting(3);  // lowering the setting keeps what this thread's count uses
        CHECK(pool_worker_count() == 5);
    }
    // The setting of 3 needs at most the caller plus two workers.
    CHECK(pool_worker_count() <= 2);
    // A setting of 1 leaves no workers at all.
    set_thread_setting(1);
    CHECK(pool_worker_count() == 0);
    check_loop(1000, LoopOptions{true, Schedule::dynamic, 1});
}

TEST_CASE("the runtime adopts only a runtime of its own layout") {
    // A null runtime is refused.
    CHECK_FALSE(adopt_thread_runtime(nullptr));
    CHECK(adopt_thread_runtime(local_thread_runtime()));  // adopting its own changes nothing
    check_loop(1000, LoopOptions{true, Schedule::dynamic, 1});
}

TEST_CASE("thread variables parse as threading runtimes read them") {
    struct SizeCase {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    // A bare number means kilobytes, so "16" is 16 << 10. Suffixes B, k, M and g are read in
    // either case, with spaces around them. Zero, empty, a bare suffix, T, negatives and
    // overflowing sizes give no value.
    for (const SizeCase& c :
         {SizeCase{"16", 16u << 10}, SizeCase{" 4 M ", 4u << 20}, SizeCase{"2g", 2ull << 30},
          SizeCase{"512B", 512u}, SizeCase{"1k", 1024u}, SizeCase{"0", std::nullopt},
          SizeCase{"", std::nullopt}, SizeCase{"M", std::nullopt}, SizeCase{"8T", std::nullopt},
          SizeCase{"-4", std::nullopt}, SizeCase{"99999999999999999999", std::nullopt},
          SizeCase{"17179869184G", std::nullopt}}) {
        CAPTURE(c.text);
        CHECK(parse_byte_size(c.text) == c.bytes);
    }
    struct CountCase {
        const char* text;
        std::optional<std::int64_t> count;
    };
    // Only the first comma-separated entry counts, and it must be a positive whole number; ",3"
    // has an empty first entry.
    for (const CountCase& c : {CountCase{"3", 3}, CountCase{" 4 ,2", 4}, CountCase{"8,1", 8},
                               CountCase{"0", std::nullopt}, CountCase{"-2", std::nullopt},
                               CountCase{"two", std::nullopt}, CountCase{"", std::nullopt},
                               CountCase{",3", std::nullopt}}) {
        CAPTURE(c.text);
        CHECK(parse_first_count(c.text) == c.count);
    }
}
