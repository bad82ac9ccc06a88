#include "core/parallel.hpp"

#include "core/env_config.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vormik {

// The functions of one copy of this library that hold its thread state. A
// copy that adopts another's calls these instead of its own; the layout
// version and size let it refuse a runtime laid out otherwise.
struct ThreadRuntime {
    int layout;
    std::size_t size;
    int (*thread_setting)() noexcept;
    void (*store_thread_setting)(int n) noexcept;
    int (*calling_thread_count)() noexcept;
    void (*store_calling_thread_count)(int n) noexcept;
    bool (*in_forked_child)() noexcept;
    bool (*inside_parallel_region)() noexcept;
    void (*run_chunked_loop)(const detail::ChunkedLoop& loop) noexcept;
    int (*pool_worker_count)() noexcept;
    void (*release_workers_beyond)(int threads) noexcept;
};

namespace {

// Raised whenever ThreadRuntime or detail::ChunkedLoop changes.
constexpr int kThreadRuntimeLayout = 1;

std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

int clamp_thread_count(std::int64_t n) noexcept {
    return n < 1 ? 1 : (n > kMaxThreadCount ? kMaxThreadCount : static_cast<int>(n));
}

// The count a threading runtime would start with: OMP_NUM_THREADS when it
// names one, else the processors this process may run on.
int default_thread_count() {
    if (const auto text = env_value("OMP_NUM_THREADS"))
        if (const auto count = parse_first_count(*text)) return clamp_thread_count(*count);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        return clamp_thread_count(CPU_COUNT(&allowed));
    return clamp_thread_count(std::thread::hardware_concurrency());
}

// The setting, created on first use. The fork handler is installed at the
// same moment, before any region has run.
std::atomic<int>& setting() {
    static std::atomic<int> value = [] {
        pthread_atfork(nullptr, nullptr, &mark_forked_child);
        return default_thread_count();
    }();
    return value;
}

// The calling thread's own count (0: the setting).
thread_local int calling_threads = 0;

// The stack size of the pool's workers: OMP_STACKSIZE (or GOMP_STACKSIZE),
// as threading runtimes read it, so that a program that needs deep stacks in
// parallel code sets it in one place. 0 when neither is set or readable: the
// workers then get the system's default thread stack.
std::size_t worker_stack_size() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const auto text = env_value(name);
        if (!text) continue;
        if (const auto size = parse_byte_size(*text)) return static_cast<std::size_t>(*size);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The worker pool.
//
// One region runs at a time: the caller publishes its loop, wakes the
// workers that sleep, and claims chunks itself at once. A worker joins when
// it runs (as thread number w, its own index), claims chunks until none is
// left and leaves. The caller never waits for a worker that has not claimed
// a chunk: when the operating system has descheduled one, the caller (or
// another worker) takes its share, so a busy core costs the region at most
// the chunk that a descheduled worker holds. The caller then sleeps rather
// than spins, so that the worker can finish that chunk on the freed core.

thread_local int region_depth = 0;  // > 0 while this thread runs part of a region

// Loops of at most this many chunks wake sleeping workers at once.
constexpr std::int64_t kFewChunks = 64;

// How long the caller of a long loop of small iterations works alone before
// it wakes sleeping workers: below it, one thread is faster. Measured on the
// development machine (2 cores, shared with other builds, so roughly) with a
// loop of multiply-adds, median of 301 regions per size: with the workers
// polling, two threads broke even with one at about 15 us of one-thread work;
// with the workers asleep before each region, regions below about 50 us ran
// slower on two threads than on one (a woken worker joins tens of
// microseconds later, and the wake-up can take the caller's core).
constexpr std::chrono::microseconds kWakeAfter{20};

// Of a worker's poll, the first part spins on the processor's pause
// instruction; the rest yields the core at every look.
constexpr std::chrono::nanoseconds kSpinTime{std::chrono::microseconds(5)};

// How long a worker that has finished a region keeps polling for the next
// one before it sleeps. Regions of a call often follow each other within
// tens of microseconds, and a polling worker joins the next one at once,
// where a sleeping one costs the caller a wake-up call (a few microseconds)
// and joins some 30-60 microseconds later. A longer poll would take that
// time from other processes (and from the caller's own serial work) on a
// busy machine. OMP_WAIT_POLICY=passive sets no poll, =active a long one.
std::chrono::nanoseconds worker_poll_time() {
    static const std::chrono::nanoseconds poll = [] {
        std::string policy = env_value("OMP_WAIT_POLICY").value_or("");
        for (char& c : policy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (policy == "passive") return std::chrono::nanoseconds(0);
        if (policy == "active") return std::chrono::nanoseconds(std::chrono::milliseconds(20));
        return std::chrono::nanoseconds(std::chrono::microseconds(50));
    }();
    return poll;
}

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

class WorkerPool {
public:
    void run(const detail::ChunkedLoop& loop) noexcept {
        std::unique_lock<std::mutex> region(region_mutex_, std::try_to_lock);
        // Another thread's region holds the pool: this one runs on its own
        // thread (the cores are busy with the other region anyway).
        if (!region.owns_lock()) return run_alone(loop);
        const int threads = std::min(loop.threads, start_workers(loop.threads - 1) + 1);
        if (threads <= 1) return run_alone(loop);

        job_ = &loop;
        job_threads_ = threads;
        next_.store(0, std::memory_order_relaxed);
        open_.store(true);
        generation_.fetch_add(1);
        // Workers still polling join at once. Sleeping ones are woken at once
        // for loops of few chunks (each a large share, split so by the caller
        // because the work is large), and for long loops of small iterations
        // only once the caller has worked alone for kWakeAfter: a shorter
        // loop ends before a woken worker could help, and on a busy machine
        // the wake-up itself can take the caller's core.
        const bool wake_later = loop.chunk == 0 && loop.n > kFewChunks;
        bool woken = false;
        const auto wake = [&] {
            woken = true;
            if (sleepers_.load() == 0) return;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
            }
            wake_.notify_all();
        };
        if (!wake_later || sleepers_.load() == 0) wake();

        ++region_depth;
        const auto start = std::chrono::steady_clock::now();
        std::int64_t begin = 0, end = 0;
        while (claim(loop, begin, end, woken)) {
            loop.run(loop.context, begin, end, 0);
            if (!woken && std::chrono::steady_clock::now() - start >= kWakeAfter) wake();
        }
        --region_depth;
        open_.store(false);
        wait_for_workers();
    }

    // Ends the workers a region of `threads` threads would not use, once no
    // region runs, and returns when they have left the pool.
    void release_beyond(int threads) noexcept {
        const std::lock_guard<std::mutex> region(region_mutex_);
        const int keep = std::max(threads, 1) - 1;
        if (started_ <= keep) return;
        std::unique_lock<std::mutex> lock(mutex_);
        keep_.store(keep);
        wake_.notify_all();
        ended_.wait(lock, [&] { return live_.load() == keep; });
        keep_.store(kMaxThreadCount);
        started_ = keep;
    }

    int worker_count() const noexcept { return live_.load(); }

private:
    static void run_alone(const detail::ChunkedLoop& loop) noexcept {
        ++region_depth;
        loop.run(loop.context, 0, loop.n, 0);
        --region_depth;
    }

    // Claims the next chunk: false when every iteration has been claimed.
    // Shrinking chunks are at most 1/32 of the loop until the sleeping
    // workers have been woken, so that the caller looks at the clock often.
    bool claim(const detail::ChunkedLoop& loop, std::int64_t& begin, std::int64_t& end,
               bool woken = true) noexcept {
        if (loop.chunk > 0) {
            begin = next_.fetch_add(loop.chunk, std::memory_order_relaxed);
            if (begin >= loop.n) return false;
            end = loop.n - begin > loop.chunk ? begin + loop.chunk : loop.n;
            return true;
        }
        const std::int64_t threads = job_threads_.load(std::memory_order_relaxed);
        const std::int64_t cap = woken ? loop.n : std::max<std::int64_t>(1, loop.n / 32);
        std::int64_t current = next_.load(std::memory_order_relaxed);
        while (current < loop.n) {
            const std::int64_t size =
                std::min(cap, std::max<std::int64_t>(1, (loop.n - current) / (4 * threads)));
            if (next_.compare_exchange_weak(current, current + size, std::memory_order_relaxed)) {
                begin = current;
                end = current + size;
                return true;
            }
        }
        return false;
    }

    void work(const detail::ChunkedLoop& loop, int thread) noexcept {
        ++region_depth;
        std::int64_t begin = 0, end = 0;
        while (claim(loop, begin, end)) loop.run(loop.context, begin, end, thread);
        --region_depth;
    }

    // Returns once no worker runs part of the region: a short poll (the
    // last chunks end about together), then sleep until the last one leaves.
    void wait_for_workers() noexcept {
        for (int spin = 0; spin < 256; ++spin) {
            if (active_.load() == 0) return;
            cpu_pause();
        }
        caller_waiting_.store(true);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return active_.load() == 0; });
        caller_waiting_.store(false);
    }

    // Workers 1..count exist (as many as could be started): returns how many.
    // The workers already started count, so a region asks the system only for
    // the ones it lacks.
    int start_workers(int count) noexcept {
        while (started_ < count) {
            auto* start = new (std::nothrow) std::pair<WorkerPool*, int>(this, started_ + 1);
            live_.fetch_add(1);
            if (start == nullptr || !start_thread(start)) {
                live_.fetch_sub(1);
                delete start;
                break;
            }
            ++started_;
        }
        return std::min(started_, count);
    }

    static bool start_thread(std::pair<WorkerPool*, int>* start) noexcept {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        if (const std::size_t stack = worker_stack_size(); stack != 0)
            (void)pthread_attr_setstacksize(&attr, stack);
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attr, &worker_main, start) == 0;
        pthread_attr_destroy(&attr);
        return started;
    }

    static void* worker_main(void* arg) {
        auto* start = static_cast<std::pair<WorkerPool*, int>*>(arg);
        WorkerPool* pool = start->first;
        const int index = start->second;
        delete start;
        pool->serve(index);
        return nullptr;
    }

    // Worker `index`: joins every region that wants it until it is told to
    // end (release_beyond).
    void serve(int index) noexcept {
        std::uint64_t seen = 0;
        for (;;) {
            seen = next_region(index, seen);
            if (index > keep_.load()) break;
            active_.fetch_add(1);
            // Past this check the caller waits for this worker before it
            // returns, so the loop it reads stays alive.
            if (open_.load() && index < job_threads_) work(*job_, index);
            if (active_.fetch_sub(1) == 1 && caller_waiting_.load()) {
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                }
                done_.notify_one();
            }
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        live_.fetch_sub(1);
        ended_.notify_all();
    }

    // Waits (polls, then sleeps) for a region after `seen` that wants worker
    // `index`, or for the order to end; returns the generation it saw.
    std::uint64_t next_region(int index, std::uint64_t seen) noexcept {
        const auto wanted = [&] {
            return (generation_.load() != seen && index < job_threads_.load()) ||
                   index > keep_.load();
        };
        // Spinning for the first few microseconds, then polling that yields
        // the core to any thread waiting for it (the caller among them, on a
        // busy machine), until the poll time is up.
        const std::chrono::nanoseconds poll = worker_poll_time();
        if (poll.count() > 0) {
            const auto now = [] { return std::chrono::steady_clock::now(); };
            const auto until = now() + poll;
            const auto spin_until = now() + std::min(poll, kSpinTime);
            bool yielding = false;
            for (unsigned spin = 1;; ++spin) {
                if (wanted()) return generation_.load();
                if (yielding) {
                    std::this_thread::yield();
                    if (now() >= until) break;
                } else {
                    cpu_pause();
                    if (spin % 16 == 0 && now() >= spin_until) yielding = true;
                }
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, wanted);
        sleepers_.fetch_sub(1);
        return generation_.load();
    }

    std::mutex region_mutex_;  // held by the caller of the running region
    int started_ = 0;          // workers 1..started_ exist (under region_mutex_)
    // Workers numbered above keep_ end; lowered only while region_mutex_ is
    // held and no region runs.
    std::atomic<int> keep_{kMaxThreadCount};
    std::atomic<int> live_{0};  // workers started and not ended

    // The running region, written by its caller while no worker is active.
    const detail::ChunkedLoop* job_ = nullptr;
    std::atomic<int> job_threads_{0};
    std::atomic<std::int64_t> next_{0};  // first iteration not claimed yet
    std::atomic<bool> open_{false};      // false once the caller has run out of chunks
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> active_{0};  // workers past the region check

    std::mutex mutex_;
    std::condition_variable wake_;   // workers, for a new region
    std::condition_variable done_;   // the caller, for the last worker to leave
    std::condition_variable ended_;  // release_beyond, for the workers it ended
    std::atomic<int> sleepers_{0};
    std::atomic<bool> caller_waiting_{false};
};

// The pool is never destroyed: its workers sleep in it until the process
// ends or release_beyond ends them.
WorkerPool& worker_pool() {
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

// This copy's runtime.
namespace local {

int get_setting() noexcept { return setting().load(std::memory_order_relaxed); }
void store_setting(int n) noexcept { setting().store(n, std::memory_order_relaxed); }
int get_calling() noexcept { return calling_threads; }
void store_calling(int n) noexcept { calling_threads = n; }
bool forked() noexcept {
    (void)setting();  // installs the fork handler
    return forked_child.load(std::memory_order_relaxed);
}
bool inside_region() noexcept { return region_depth > 0; }
void run_loop(const detail::ChunkedLoop& loop) noexcept { worker_pool().run(loop); }
// In a forked child the workers of the pool did not survive the fork.
int worker_count() noexcept { return forked() ? 0 : worker_pool().worker_count(); }
void release(int threads) noexcept {
    if (!forked() && !inside_region()) worker_pool().release_beyond(threads);
}

constexpr ThreadRuntime runtime{kThreadRuntimeLayout,
                                sizeof(ThreadRuntime),
                                &get_setting,
                                &store_setting,
                                &get_calling,
                                &store_calling,
                                &forked,
                                &inside_region,
                                &run_loop,
                                &worker_count,
                                &release};

}  // namespace local

std::atomic<const ThreadRuntime*> active_runtime{&local::runtime};

const ThreadRuntime& rt() noexcept { return *active_runtime.load(std::memory_order_acquire); }

void check_thread_count(int n, int lowest, const char* what) {
    if (n < lowest)
        throw std::invalid_argument(std::string(what) + " must be >= " + std::to_string(lowest) +
                                    ", got " + std::to_string(n));
    if (n > kMaxThreadCount)
        throw std::invalid_argument(std::string(what) + " must be <= " +
                                    std::to_string(kMaxThreadCount) + ", got " + std::to_string(n));
}

}  // namespace

namespace detail {

void run_chunked_loop(const ChunkedLoop& loop) noexcept { rt().run_chunked_loop(loop); }

}  // namespace detail

const ThreadRuntime* local_thread_runtime() noexcept { return &local::runtime; }

bool adopt_thread_runtime(const ThreadRuntime* runtime) noexcept {
    if (runtime == nullptr || runtime->layout != kThreadRuntimeLayout ||
        runtime->size != sizeof(ThreadRuntime))
        return false;
    active_runtime.store(runtime, std::memory_order_release);
    return true;
}

int thread_setting() noexcept { return rt().thread_setting(); }

void set_thread_setting(int n) {
    check_thread_count(n, 1, "Thread count");
    const ThreadRuntime& runtime = rt();
    runtime.store_thread_setting(n);
    runtime.release_workers_beyond(std::max(n, runtime.calling_thread_count()));
}

int calling_thread_count() noexcept { return rt().calling_thread_count(); }

void set_calling_thread_count(int n) {
    check_thread_count(n, 0, "Calling thread count");
    rt().store_calling_thread_count(n);
}

CallingThreadCount::CallingThreadCount(int n) : previous_(calling_thread_count()) {
    set_calling_thread_count(n);
}

CallingThreadCount::~CallingThreadCount() {
    const ThreadRuntime& runtime = rt();
    runtime.store_calling_thread_count(previous_);
    if (previous_ == 0) runtime.release_workers_beyond(runtime.thread_setting());
}

int pool_worker_count() noexcept { return rt().pool_worker_count(); }

void release_workers_beyond(int threads) noexcept { rt().release_workers_beyond(threads); }

bool inside_parallel_region() noexcept { return rt().inside_parallel_region(); }

bool in_forked_child() noexcept { return rt().in_forked_child(); }

int region_thread_count(bool parallel) noexcept {
    const ThreadRuntime& runtime = rt();
    if (!parallel || runtime.in_forked_child()) return 1;
    const int calling = runtime.calling_thread_count();
    return calling > 0 ? calling : runtime.thread_setting();
}

void FirstFailure::rethrow_if_failed() {
    if (!failed()) return;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = first_;
    }
    std::rethrow_exception(error);
}

void FirstFailure::record(std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
}

}  // namespace vormik
