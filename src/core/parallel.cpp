#include "core/parallel.hpp"

#include <omp.h>
#include <pthread.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vormik {
namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// The setting, created on first use from the runtime's default. The fork
// handler is installed at the same moment, before any region has run.
std::atomic<int>& setting() {
    static std::atomic<int> value = [] {
        pthread_atfork(nullptr, nullptr, &mark_forked_child);
        const int initial = omp_get_max_threads();
        return initial < 1 ? 1 : (initial > kMaxThreadCount ? kMaxThreadCount : initial);
    }();
    return value;
}

// The stack size the OpenMP runtime gives its worker threads when
// OMP_STACKSIZE (or GOMP_STACKSIZE) sets one: a number with an optional unit
// B, K, M or G (K when none). 0 when neither is set or readable: the workers
// then get the system's default thread stack, as the probe below does.
std::size_t worker_stack_size() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text == nullptr) continue;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end == text) continue;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        unsigned shift = 10;
        switch (std::toupper(static_cast<unsigned char>(*end))) {
            case 'B': shift = 0; break;
            case 'K': case '\0': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            default: continue;
        }
        if (value == 0 || value > (~0ULL >> shift)) continue;
        return static_cast<std::size_t>(value << shift);
    }
    return 0;
}

// Threads of the probe wait here until all have started, so that they hold
// their stacks at the same time, as a team's workers do.
struct ProbeGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void* wait_at_gate(void* arg) {
    auto* gate = static_cast<ProbeGate*>(arg);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
}

// How many of `extra` further threads, with the workers' stack size, this
// process can run at once right now (all of them when it returns `extra`).
// The OpenMP runtime ends the process when it cannot start a team's thread,
// so a count is tried here, where a failure can still be reported.
int startable_threads(int extra) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (const std::size_t stack = worker_stack_size(); stack != 0)
        (void)pthread_attr_setstacksize(&attr, stack);
    ProbeGate gate;
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, &wait_at_gate, &gate) != 0) break;
        started.push_back(thread);
    }
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (const pthread_t thread : started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return static_cast<int>(started.size());
}

}  // namespace

int thread_setting() noexcept { return setting().load(std::memory_order_relaxed); }

void set_thread_setting(int n) {
    if (n <= 0) throw std::invalid_argument("Thread count must be >= 1, got " + std::to_string(n));
    if (n > kMaxThreadCount)
        throw std::invalid_argument("Thread count must be <= " + std::to_string(kMaxThreadCount) +
                                    ", got " + std::to_string(n));
    // A team of n is the calling thread and n - 1 workers. In a forked child
    // regions run on one thread, so nothing needs to start there.
    if (n > 1 && !in_forked_child()) {
        const int started = startable_threads(n - 1);
        if (started < n - 1)
            throw std::invalid_argument("Thread count " + std::to_string(n) +
                                        " cannot be started: the process could start only " +
                                        std::to_string(started) + " more threads");
    }
    setting().store(n, std::memory_order_relaxed);
}

bool inside_parallel_region() noexcept { return omp_in_parallel() != 0; }

bool in_forked_child() noexcept {
    (void)setting();  // installs the fork handler
    return forked_child.load(std::memory_order_relaxed);
}

int region_thread_count(bool parallel) noexcept {
    if (!parallel || in_forked_child()) return 1;
    return thread_setting();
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
