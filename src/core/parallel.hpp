// Parallel loops and the process-wide thread setting.
//
// The module keeps its own thread count rather than relying on a threading
// runtime's per-thread value, which a call from another Python thread would
// not see. Every parallel region of the library goes through parallel_for
// below: it asks for the calling thread's count, runs serially in a child
// made by fork() (worker threads do not survive a fork, and a region there
// would wait for them for ever), and carries the first exception thrown by
// any iteration out of the region, to be rethrown on the calling thread once
// every thread has left it.
//
// Regions run on the module's own worker pool (parallel.cpp), built for
// machines where another process holds a core. A region split into fixed
// halves waits for the thread the operating system descheduled, and a
// runtime whose workers spin at the barrier takes the core the late thread
// needs: on a shared two-core machine two threads then ran up to 2.4 times
// slower than one. Here the calling thread claims work from the same counter
// as the workers (in chunks, as work-stealing schedulers hand out work), so a
// worker that has not started yet takes nothing; the caller waits only for
// chunks already begun, asleep so that their thread gets the core; workers
// poll for the next region for a bounded time (50 us, as throttled spinning
// runtimes do when oversubscribed) and then sleep.
//
// One process holds one setting, one pool and one fork flag, even when
// several extension modules link their own copy of this library: a module
// that finds another copy's runtime already published (see
// local_thread_runtime) routes every call below to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace vormik {

// Largest thread count the setting and the calling-thread count accept: far
// above any core count this library is run on, and a bound for the
// per-thread outputs that are sized before the count is known.
constexpr int kMaxThreadCount = 1024;

// The process-wide thread count; initially OMP_NUM_THREADS (its first
// entry) when set to a count, else the processors this process may run on,
// capped at kMaxThreadCount.
int thread_setting() noexcept;

// Sets the process-wide thread count. std::invalid_argument when n < 1 or
// n > kMaxThreadCount; nothing changes then. No thread is started here: a
// region starts the workers it needs and runs on fewer when the process
// cannot start more. Lowering the count ends idle workers beyond it.
void set_thread_setting(int n);

// The thread count of the regions the calling thread starts, for the calls
// it makes, in place of the process-wide setting (0: the setting). Other
// threads keep theirs. std::invalid_argument when n < 0 or
// n > kMaxThreadCount.
int calling_thread_count() noexcept;
void set_calling_thread_count(int n);

// The calling thread's count for a scope; the previous one is put back when
// it ends, and an outermost scope then ends the idle workers that the
// process-wide setting does not need.
class CallingThreadCount {
public:
    explicit CallingThreadCount(int n);
    ~CallingThreadCount();
    CallingThreadCount(const CallingThreadCount&) = delete;
    CallingThreadCount& operator=(const CallingThreadCount&) = delete;

private:
    int previous_;
};

// Workers the pool holds now (started and not ended).
int pool_worker_count() noexcept;

// Ends the idle workers a region of `threads` threads would not use; waits
// for any running region first. Workers are started again when needed.
void release_workers_beyond(int threads) noexcept;

// True in a process made by fork() from one that had loaded this library.
bool in_forked_child() noexcept;

// True on a thread that runs inside a parallel region.
bool inside_parallel_region() noexcept;

// Threads a region would run with: 1 when `parallel` is false or in a forked
// child, else the calling thread's count or, when it has none, the setting.
int region_thread_count(bool parallel = true) noexcept;

// The runtime behind the functions above: the setting, the pool and the fork
// flag of one copy of this library. Opaque; shared between copies by address.
struct ThreadRuntime;

// This copy's runtime, to be published for other copies in the process.
const ThreadRuntime* local_thread_runtime() noexcept;

// Routes this copy's thread functions to `runtime` (another copy's, from
// local_thread_runtime). Call before this copy runs any region. False, and
// nothing changes, when `runtime` was built with another layout.
bool adopt_thread_runtime(const ThreadRuntime* runtime) noexcept;

// Keeps the first exception thrown by any thread of a region. Iterations that
// start after a failure are skipped.
class FirstFailure {
public:
    template <class Work>
    void run(Work&& work) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            std::forward<Work>(work)();
        } catch (...) {
            record(std::current_exception());
        }
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    // Rethrows the recorded exception, if any, on the calling thread.
    void rethrow_if_failed();

private:
    void record(std::exception_ptr error) noexcept;

    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
};

enum class Schedule {
    static_blocks,  // contiguous, equal blocks of iterations per thread
    dynamic,        // chunks of `chunk` iterations handed out on demand
};

struct LoopOptions {
    bool parallel = true;  // false runs the loop on the calling thread
    Schedule schedule = Schedule::static_blocks;
    std::int64_t chunk = 1;  // dynamic schedule only
    // When per-thread outputs were sized before the loop, the count they were
    // sized for: the loop never runs on more threads, even if another thread
    // raises the setting in between. 0: no per-thread outputs.
    int max_threads = 0;
};

// The threads a loop with these options runs on (at most max_threads).
inline int loop_thread_count(const LoopOptions& options) noexcept {
    const int threads = region_thread_count(options.parallel);
    return options.max_threads > 0 && options.max_threads < threads ? options.max_threads : threads;
}

namespace detail {

// A loop handed to the worker pool: iterations [0, n) are claimed in chunks
// by whichever threads of the region are running, the calling thread first.
struct ChunkedLoop {
    std::int64_t n = 0;
    // Iterations per claim; 0 claims shrinking chunks (a quarter of the
    // remaining iterations per thread, at least one), for loops whose
    // iterations are independent and cost about the same.
    std::int64_t chunk = 0;
    int threads = 1;  // the calling thread and at most threads - 1 workers
    void* context = nullptr;
    // Runs iterations [begin, end) as thread number `thread`; never throws.
    void (*run)(void* context, std::int64_t begin, std::int64_t end, int thread) noexcept = nullptr;
};

// Runs the loop to its end on the calling thread and the workers that join
// it; returns once no thread runs any of its iterations any more.
void run_chunked_loop(const ChunkedLoop& loop) noexcept;

}  // namespace detail

// Calls body(i, thread) for every i in [0, n), where thread is the number
// (0-based, below loop_thread_count(options)) of the thread that runs the
// iteration: per-thread outputs are indexed by it and merged in thread order
// after the loop. Size them with `threads = region_thread_count(parallel)`
// and pass the same `threads` as options.max_threads. The first exception of any iteration is
// rethrown here after the region; later iterations are skipped.
//
// Which thread runs which iteration depends on timing (the calling thread
// takes every chunk that no other thread has claimed yet), so a loop whose
// per-thread outputs depend on the split must merge them in a way the split
// cannot change. static_blocks loops are claimed in shrinking contiguous
// chunks, dynamic loops in chunks of options.chunk. Inside a region (a loop
// body that starts another loop) the inner loop runs on its own thread.
template <class Body>
void parallel_for(std::int64_t n, const LoopOptions& options, Body&& body) {
    if (n <= 0) return;
    const int threads = loop_thread_count(options);
    if (threads <= 1 || n == 1 || inside_parallel_region()) {
        for (std::int64_t i = 0; i < n; ++i) body(i, 0);
        return;
    }
    struct Context {
        FirstFailure failure;
        Body& body;
    } context{{}, body};
    detail::ChunkedLoop loop;
    loop.n = n;
    loop.chunk =
        options.schedule == Schedule::dynamic ? (options.chunk < 1 ? 1 : options.chunk) : 0;
    loop.threads = threads;
    loop.context = &context;
    loop.run = [](void* raw, std::int64_t begin, std::int64_t end, int thread) noexcept {
        auto& c = *static_cast<Context*>(raw);
        for (std::int64_t i = begin; i < end && !c.failure.failed(); ++i)
            c.failure.run([&] { c.body(i, thread); });
    };
    detail::run_chunked_loop(loop);
    context.failure.rethrow_if_failed();
}

// Calls body(block, n_blocks) for every block in [0, n_blocks), in parallel
// on at most n_blocks threads: work split into blocks beforehand (one per
// thread, usually) whose outputs were sized for exactly n_blocks.
template <class Body>
void parallel_blocks(int n_blocks, Body&& body) {
    parallel_for(n_blocks, LoopOptions{n_blocks > 1, Schedule::static_blocks, 1, n_blocks},
                 [&](std::int64_t block, int) { body(static_cast<int>(block), n_blocks); });
}

// Calls body(thread, n_threads) once for each of region_thread_count(parallel)
// blocks, for work that splits itself by thread.
template <class Body>
void parallel_region(bool parallel, Body&& body) {
    parallel_blocks(region_thread_count(parallel), std::forward<Body>(body));
}

}  // namespace vormik
